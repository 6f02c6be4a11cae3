#include "app/import_extract/answer_words.hpp"

#include <algorithm>
#include <array>

#include "app/import_store/candidate_meta.hpp"

namespace kovrin::app {
namespace {

// Decodes the code point at `at` and its length; a broken sequence reads as one byte U+FFFD.
std::pair<char32_t, std::size_t> decode(std::string_view s, std::size_t at) noexcept {
  const auto b = static_cast<unsigned char>(s[at]);
  std::size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  if (len == 0 || at + len > s.size()) return {0xFFFD, 1};
  if (len == 1) return {b, 1};
  char32_t c = b & (0x7F >> len);
  for (std::size_t i = 1; i < len; ++i) {
    const auto n = static_cast<unsigned char>(s[at + i]);
    if ((n >> 6) != 2) return {0xFFFD, 1};
    c = (c << 6) | (n & 0x3F);
  }
  return {c, len};
}

// Length of the code point that ends at `end`.
std::size_t last_length(std::string_view s, std::size_t end) noexcept {
  std::size_t start = end - 1;
  while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) >> 6) == 2) --start;
  const auto [c, len] = decode(s, start);
  (void)c;
  return start + len == end ? len : 1;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_separator(char32_t c) noexcept {
  return is_unicode_space(c) || c == U',' || c == U';' || c == U'，' || c == U'；' || c == U'、' ||
         c == U'和';
}

bool matches_some_label(std::string_view text, const std::vector<SplitChoice>& choices) {
  return choice_position_of_token(text, choices).has_value();
}

}  // namespace

bool is_unicode_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_unicode(std::string_view text) noexcept {
  while (!text.empty()) {
    const auto [c, len] = decode(text, 0);
    if (!is_unicode_space(c)) break;
    text.remove_prefix(len);
  }
  while (!text.empty()) {
    const std::size_t len = last_length(text, text.size());
    if (!is_unicode_space(decode(text, text.size() - len).first)) break;
    text.remove_suffix(len);
  }
  return text;
}

std::vector<std::string> split_answer_tokens(std::string_view answer) {
  std::string_view s = trim_unicode(answer);
  while (s.starts_with("答案")) s.remove_prefix(std::string_view("答案").size());
  for (bool cut = true; cut;) {
    cut = false;
    if (s.starts_with(":")) {
      s.remove_prefix(1);
      cut = true;
    } else if (s.starts_with("：")) {
      s.remove_prefix(std::string_view("：").size());
      cut = true;
    }
  }
  std::vector<std::string> tokens;
  std::size_t piece = 0;
  auto flush = [&](std::size_t end) {
    const std::string_view t = trim_unicode(s.substr(piece, end - piece));
    if (!t.empty()) tokens.emplace_back(t);
  };
  for (std::size_t at = 0; at < s.size();) {
    const auto [c, len] = decode(s, at);
    if (is_separator(c)) {
      flush(at);
      piece = at + len;
    }
    at += len;
  }
  flush(s.size());
  return tokens;
}

bool is_judge_type(std::string_view type) {
  return type.find("判断") != std::string_view::npos ||
         ascii_lower(type).find("true") != std::string::npos;
}

bool is_fill_type(std::string_view type) {
  return type.find("填空") != std::string_view::npos ||
         ascii_lower(type).find("fill") != std::string::npos;
}

JudgeAnswer parse_judge_answer(std::string_view answer) {
  static constexpr std::array<std::string_view, 8> kTrue = {"t", "true", "对", "是",
                                                            "√", "✓",    "✔",  "正确"};
  static constexpr std::array<std::string_view, 8> kFalse = {"f", "false", "错", "否",
                                                             "×", "✗",     "✘",  "错误"};
  const std::string word = ascii_lower(trim_unicode(answer));
  if (word.empty()) return JudgeAnswer::Undetermined;
  if (std::ranges::find(kTrue, word) != kTrue.end()) return JudgeAnswer::True;
  if (std::ranges::find(kFalse, word) != kFalse.end()) return JudgeAnswer::False;
  return JudgeAnswer::Undetermined;
}

std::vector<std::string> expand_answer_token(std::string_view token,
                                             const std::vector<SplitChoice>& choices) {
  if (matches_some_label(token, choices)) return {std::string(token)};
  std::vector<std::string> letters;
  for (std::size_t at = 0; at < token.size();) {
    const auto [c, len] = decode(token, at);
    if (!is_unicode_space(c)) letters.emplace_back(token.substr(at, len));
    at += len;
  }
  if (letters.size() >= 2 && std::ranges::all_of(letters, [&](const std::string& l) {
        return matches_some_label(l, choices);
      })) {
    return letters;
  }
  return {std::string(token)};
}

std::optional<std::size_t> choice_position_of_token(std::string_view text,
                                                    const std::vector<SplitChoice>& choices) {
  const std::string key = normalize_choice_answer(text);
  for (std::size_t i = 0; i < choices.size(); ++i) {
    if (normalize_choice_answer(choices[i].label) == key) return i;
  }
  return std::nullopt;
}

}  // namespace kovrin::app
