/*
 * Turns the answer text of a question into tokens and matches them to its choices.
 * split_answer_tokens strips the heading and cuts at separators; expand_answer_token then breaks
 * up a run of labels written together. Both the expansion and the lookup compare labels through
 * normalize_choice_answer, so they agree on what counts as a match. Judge answers take a separate
 * path, a fixed word list.
 */
#include "app/import_extract/answer_words.hpp"

#include <algorithm>
#include <array>

#include "app/import_store/candidate_meta.hpp"
#include "base/text.hpp"

namespace kovrin::app {
namespace {

// The code point at `at` and its length in bytes (U+FFFD and 1 for a byte that starts none).
std::pair<char32_t, std::size_t> decode(std::string_view s, std::size_t at) noexcept {
  std::size_t next = at;
  const char32_t c = decode_utf8(s, next);
  return {c, next - at};
}

bool is_separator(char32_t c) noexcept {
  return is_white_space(c) || c == U',' || c == U';' || c == U'，' || c == U'；' || c == U'、' ||
         c == U'和';
}

bool matches_some_label(std::string_view text, const std::vector<SplitChoice>& choices) {
  return choice_position_of_token(text, choices).has_value();
}

}  // namespace

std::vector<std::string> split_answer_tokens(std::string_view answer) {
  std::string_view s = trim(answer);
  while (s.starts_with("答案")) s.remove_prefix(std::string_view("答案").size());
  // Runs until neither colon form is at the front, so a mix such as "：:" is removed completely.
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
    // Neighbouring separators leave empty pieces, which are dropped here: "答案：A、B 和 C" gives A, B
    // and C.
    const std::string_view t = trim(s.substr(piece, end - piece));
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
  // The last token has no separator after it, so it is flushed here.
  flush(s.size());
  return tokens;
}

bool is_judge_type(std::string_view type) {
  // A type such as "True/False" matches after lowering its ASCII letters.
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
  // The whole trimmed answer must equal a listed word; a longer phrase that contains one stays
  // undetermined.
  const std::string word = ascii_lower(trim(answer));
  if (word.empty()) return JudgeAnswer::Undetermined;
  if (std::ranges::find(kTrue, word) != kTrue.end()) return JudgeAnswer::True;
  if (std::ranges::find(kFalse, word) != kFalse.end()) return JudgeAnswer::False;
  return JudgeAnswer::Undetermined;
}

std::vector<std::string> expand_answer_token(std::string_view token,
                                             const std::vector<SplitChoice>& choices) {
  // The whole token is tried first, so a choice actually labelled "AB" is not broken into A and B.
  if (matches_some_label(token, choices)) return {std::string(token)};
  std::vector<std::string> letters;
  for (std::size_t at = 0; at < token.size();) {
    const auto [c, len] = decode(token, at);
    if (!is_white_space(c)) letters.emplace_back(token.substr(at, len));
    at += len;
  }
  // Splits only if all characters are labels: with choices A to D, "AC" becomes A and C, while
  // "AE" comes back unchanged.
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
    // The first match wins, so with duplicate labels the earlier choice is returned.
    if (normalize_choice_answer(choices[i].label) == key) return i;
  }
  return std::nullopt;
}

}  // namespace kovrin::app
