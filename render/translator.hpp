// The question translator: question-language text to Typst markup, as pure functions (text in,
// markup or a TranslateError out; no file read, no state, safe on any thread).
//
//   auto q = kovrin::render::translate_question_to_typst(file_text, /*allow_assets=*/false);
//   if (!q) return fail(kovrin::render::fmt_translate_error(q.error()));
//   use(q->typst, q->answer_letters);
//
// A whole question becomes its labelled stem ("题目：", or "材料：" and "第 n 问：" for the
// sub-questions of a material question) and a two-column grid of its choices; the solution is
// never shown. Every input is first prepared: TeX comments disappear, except inside raw Typst
// blocks, where "%" is Typst code. Running text is translated by translate_text.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "render/translate_error.hpp"
#include "render/translate_text.hpp"
#include "src/answer_projection.hpp"

namespace kovrin::render {

struct TranslatedQuestion {
  std::string kind{};   // "material", "choice", "judge", "fill", "solve" or "unknown"
  std::string typst{};  // the question's markup
  // The letters of the choices written "\item*", choice environment after choice environment
  // in source order; the 27th choice is "A" again.
  std::vector<std::string> answer_letters{};
  // The choices the markup lists, lettered A, B, … in order; 0 for a question without a
  // choice list of its own (a material question's sub-questions keep theirs).
  std::size_t choice_count = 0;
};

// A whole question file (META block included). `allow_assets` decides whether
// \includegraphics is accepted; with `pictures` its references are placed by the caller (see
// PictureResolver). Fails with missing_question, missing_choices, invalid_choices,
// malformed_environment "problem", or any error of translate_text.
std::expected<TranslatedQuestion, TranslateError> translate_question_to_typst(
    std::string_view source, bool allow_assets, const PictureResolver* pictures = nullptr);

// The answer blocks shown after a question, each as a labelled block (label escaped, then
// "："), separated by "\n#v(8pt)\n"; blocks whose body translates to nothing are left out.
// Image references are accepted only where the caller places them (`pictures`).
std::expected<std::string, TranslateError> translate_labelled_blocks(
    const std::vector<AnswerBlock>& blocks, const PictureResolver* pictures = nullptr);

// A short piece of question-language text (a rich block, an exam header or group text),
// prepared and trimmed. Image references are never accepted here.
std::expected<std::string, TranslateError> translate_fragment_to_typst(std::string_view text);

}  // namespace kovrin::render
