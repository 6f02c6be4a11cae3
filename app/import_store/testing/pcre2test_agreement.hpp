// Test helper: an import pattern against PCRE2's own test program, compiled with the options
// ImportPattern uses (UTF, Unicode classes, `$` at the very end only unless the pattern asks
// for `(?m)`). Each subject's whole match, or its absence, must be the same in both.
//
//   kovrin::app::testing::expect_agrees_with_pcre2test(
//       {{&toc_line_regex(), R"(…|\.{3,}|·{3,}|(?:\s\d{1,3})$)", {"目录……12", "附录 12"}}});
//
// The pattern's text is written out again by the test, so a pattern changed in the code but
// not in its test shows up as a disagreement.
#pragma once

#include <gtest/gtest.h>
#include <stdio.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "app/import_store/pattern.hpp"
#include "base/testing/temp_dir.hpp"
#include "base/text.hpp"

namespace kovrin::app::testing {

struct PatternCase {
  const ImportPattern* pattern;
  std::string source;  // the pattern's text, as the code compiles it
  std::vector<std::string> subjects;
};

namespace pcre2test_detail {

// As pcre2test prints a match: printable ASCII as it is, any other code point as \x{hex}.
inline std::string shown(std::string_view text) {
  std::string out;
  for (std::size_t pos = 0; pos < text.size();) {
    const char32_t c = decode_utf8(text, pos);
    if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\x{%02x}", static_cast<unsigned>(c));
      out += buf;
    }
  }
  return out;
}

// A subject line pcre2test reads back byte for byte: every code point escaped.
inline std::string escaped(std::string_view text) {
  std::string out;
  for (std::size_t pos = 0; pos < text.size();) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "\\x{%x}", static_cast<unsigned>(decode_utf8(text, pos)));
    out += buf;
  }
  return out;
}

}  // namespace pcre2test_detail

inline void expect_agrees_with_pcre2test(const std::vector<PatternCase>& cases) {
  using pcre2test_detail::escaped;
  using pcre2test_detail::shown;
  kovrin::testing::TempDir dir;
  const auto input = dir.path() / "patterns.txt";
  {
    std::ofstream f(input, std::ios::binary);
    for (const PatternCase& c : cases) {
      std::string delimited;
      for (char ch : c.source) {
        if (ch == '/') delimited += '\\';
        delimited += ch;
      }
      const bool multiline = c.source.find("(?m)") != std::string::npos;
      f << '/' << delimited << "/utf,ucp" << (multiline ? "" : ",dollar_endonly") << '\n';
      for (const std::string& s : c.subjects) f << "    " << escaped(s) << '\n';
      f << '\n';
    }
  }
  const std::string cmd = "pcre2test '" + input.string() + "' 2>&1";
  std::FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::vector<std::string> results;  // the first line after each subject
  std::string line;
  bool after_subject = false;
  for (int ch; (ch = std::fgetc(p)) != EOF;) {
    if (ch != '\n') {
      line += static_cast<char>(ch);
      continue;
    }
    if (after_subject) results.push_back(line);
    after_subject = line.starts_with("    \\x{");
    line.clear();
  }
  ASSERT_EQ(::pclose(p), 0);

  std::size_t at = 0;
  for (const PatternCase& c : cases) {
    for (const std::string& s : c.subjects) {
      ASSERT_LT(at, results.size()) << "pcre2test gave fewer answers than subjects";
      const auto m = c.pattern->find(s);
      const std::string ours =
          m ? " 0: " + shown(std::string_view(s).substr(m->begin(), m->end() - m->begin()))
            : "No match";
      EXPECT_EQ(ours, results[at]) << c.source << " on " << s;
      ++at;
    }
  }
  EXPECT_EQ(at, results.size());
}

}  // namespace kovrin::app::testing
