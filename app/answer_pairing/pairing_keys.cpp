/*
 * Reduces a text to a comparison key and scores two keys by shared character pairs. The key is
 * made in a fixed order: LaTeX commands go first, then a leading number, then the text is
 * normalised, and last the characters are filtered and capped. Each step sees the result of the
 * one before, so "\section 3. x" loses its number as well, while in "\textbf{注意} 1. 计算" the brace
 * hides the number and the key is "注意1计算".
 */
#include "app/answer_pairing/pairing_keys.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "base/text.hpp"
#include "src/dedup.hpp"

namespace kovrin::app {

namespace {

bool keeps(char32_t c) {
  const auto cp = static_cast<UChar32>(c);
  const auto type = u_charType(cp);
  return u_hasBinaryProperty(cp, UCHAR_ALPHABETIC) || type == U_DECIMAL_DIGIT_NUMBER ||
         type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

std::vector<char32_t> code_points(std::string_view s) {
  std::vector<char32_t> out;
  for (std::size_t pos = 0; pos < s.size();) out.push_back(decode_utf8(s, pos));
  return out;
}

}  // namespace

const ImportPattern& latex_command_regex() {
  static const ImportPattern p(R"(\\[A-Za-z]+\*?)", "固定 LaTeX 命令正则");
  return p;
}

const ImportPattern& numbered_line_regex() {
  static const ImportPattern p(R"(^(\d{1,3})\s*([.．、])\s*)", "固定题号正则");
  return p;
}

// Copies the stretches between commands; `copied` marks the end of the last match, and the tail
// after it is appended once no further match is found.
std::string pairing_text_key(std::string_view text) {
  std::string stripped;
  std::size_t copied = 0;
  for (;;) {
    const std::optional<ImportPattern::Match> m = latex_command_regex().find(text, copied);
    if (!m) break;
    stripped.append(text.substr(copied, m->begin() - copied));
    copied = m->end();
  }
  stripped.append(text.substr(copied));
  std::string_view rest = trim_start(stripped);
  // Must run before normalisation and filtering, which remove the punctuation that tells a number
  // from content. "1234. x" has four digits, so it does not match and keeps them.
  if (auto m = numbered_line_regex().find(rest); m && m->begin() == 0) rest.remove_prefix(m->end());
  const std::string normal = normalize_dedup_text(rest);

  std::string key;
  std::size_t kept = 0;
  // The cap counts kept characters, so skipped punctuation does not use it up.
  for (std::size_t pos = 0; pos < normal.size() && kept < kPairingKeyChars;) {
    char32_t c = decode_utf8(normal, pos);
    if (!keeps(c)) continue;
    if (c >= U'A' && c <= U'Z') c = c - U'A' + U'a';
    append_utf8(key, c);
    ++kept;
  }
  return key;
}

double bigram_similarity(std::string_view a, std::string_view b) {
  if (a.empty() || b.empty()) return 0.0;
  std::vector<char32_t> ca = code_points(a);
  std::vector<char32_t> cb = code_points(b);
  const std::size_t n = std::min(ca.size(), cb.size());
  // The prefix test takes the full keys, not the cut ones: "abc" against "abcdef" gives 1.0, "abd"
  // gives 0.0.
  if (n <= 5) return a.starts_with(b) || b.starts_with(a) ? 1.0 : 0.0;
  auto bigram = [](const std::vector<char32_t>& v, std::size_t i) {
    return (static_cast<std::uint64_t>(v[i]) << 32) | v[i + 1];
  };
  std::unordered_map<std::uint64_t, std::size_t> counts;
  for (std::size_t i = 0; i + 1 < n; ++i) ++counts[bigram(ca, i)];
  std::size_t common = 0;
  for (std::size_t i = 0; i + 1 < n; ++i) {
    auto it = counts.find(bigram(cb, i));
    if (it != counts.end() && it->second > 0) {
      // Each bigram of `a` can be matched once only. "aaaaaa" holds five "aa" and "aaaaab" four
      // plus "ab", so 4 are common and the result is 8 / 10.
      --it->second;
      ++common;
    }
  }
  return 2.0 * static_cast<double>(common) / static_cast<double>(2 * n - 2);
}

}  // namespace kovrin::app
