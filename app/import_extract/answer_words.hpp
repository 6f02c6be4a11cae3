// Readers of the free-form type and answer texts of an AI split reply: answer tokens, whether a
// type names a true/false or fill-in question, the truth value of a true/false answer word,
// and matching tokens against a question's choice labels.
//
//   auto tokens = kovrin::app::split_answer_tokens("答案：A、C");   // {"A", "C"}
//   if (kovrin::app::is_judge_type(type)) kovrin::app::parse_judge_answer("对");
//
// All pure and safe on any thread. White space is the Unicode set (ASCII blanks, U+0085,
// U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/ocr/ocr_records.hpp"

namespace kovrin::app {

enum class JudgeAnswer { True, False, Undetermined };

// Tokens of an answer text in text order: leading "答案" (repeated) and then leading ":"/"："
// removed, cut at white space , ; ， ； 、 和, each piece trimmed, empty ones dropped.
std::vector<std::string> split_answer_tokens(std::string_view answer);

// Contains "判断", or "true" after ASCII lower-casing.
bool is_judge_type(std::string_view type);

// Contains "填空", or "fill" after ASCII lower-casing.
bool is_fill_type(std::string_view type);

// The whole trimmed, ASCII lower-cased text against the two word lists.
JudgeAnswer parse_judge_answer(std::string_view answer);

// The token itself when it matches a label; else its non-blank characters one by one when
// there are at least two and each matches some label ("BD" -> "B", "D"); else the token.
std::vector<std::string> expand_answer_token(std::string_view token,
                                             const std::vector<SplitChoice>& choices);

// Position of the first choice whose label matches `text` (normalize_choice_answer on both).
std::optional<std::size_t> choice_position_of_token(std::string_view text,
                                                    const std::vector<SplitChoice>& choices);

}  // namespace kovrin::app
