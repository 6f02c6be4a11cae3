// The import patterns as PCRE2's own test program reads them, with the same options: a
// wrapper that dropped UTF, Unicode classes or the end-only `$` would disagree on these
// subjects (full-width digits, CJK punctuation, a final line feed).
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "app/import_extract/ai_windows.hpp"
#include "app/import_store/candidate_meta.hpp"
#include "app/import_store/pattern.hpp"
#include "base/testing/temp_dir.hpp"
#include "base/text.hpp"

namespace kovrin::app {
namespace {

std::vector<char32_t> code_points(std::string_view text) {
  std::vector<char32_t> out;
  for (std::size_t pos = 0; pos < text.size();) out.push_back(decode_utf8(text, pos));
  return out;
}

struct Case {
  const ImportPattern* pattern;
  std::string source;  // the pattern's text, as the code compiles it
  std::vector<std::string> subjects;
};

// A text as pcre2test writes a match: printable ASCII as it is, every other code point as
// \x{hex}.
std::string shown(std::string_view text) {
  std::string out;
  for (char32_t c : code_points(text)) {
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
std::string escaped(std::string_view text) {
  std::string out;
  for (char32_t c : code_points(text)) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "\\x{%x}", static_cast<unsigned>(c));
    out += buf;
  }
  return out;
}

TEST(ImportPatterns, AgreeWithPcre2test) {
  const std::vector<Case> cases = {
      {&question_number_line_regex(),
       "(?m)^[\\t ]*\\p{Nd}+[.)、．）]",
       {"１．选择题", "3、下列", "\t5) 题", "  4）题", "第1题", "(1) 题", "甲\n12. 乙",
        "٣. 阿拉伯数字"}},
      {&markdown_image_regex(),
       R"(!\[[^\]]*\]\(([^)]+)\))",
       {"见图 ![图1](images/a.png) 所示", "![](b c.jpg)", "![x](", "无图"}},
      {&blank_underscore_regex(),
       R"((?:\\_){2,}|_{3,})",
       {"答案 ___ 处", R"(\_\_ 与 \_)", "a__b", "____\n"}},
  };
  kovrin::testing::TempDir dir;
  const auto input = dir.path() / "patterns.txt";
  {
    std::ofstream f(input, std::ios::binary);
    for (const Case& c : cases) {
      const bool multiline = c.source.starts_with("(?m)");
      f << '/' << c.source << "/utf,ucp" << (multiline ? "" : ",dollar_endonly") << '\n';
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
  for (const Case& c : cases) {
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

}  // namespace
}  // namespace kovrin::app
