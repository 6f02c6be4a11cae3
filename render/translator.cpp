/*
 * Turns question source into Typst markup by cutting one prepared text into pieces and translating
 * each on its own. The main entry detects the kind, strips the META block, blanks comments and
 * takes the body of the question environment. A material body is then split at its problem
 * environments, and each of these goes through the same body translation as an ordinary question.
 * The pieces are views and offsets into the prepared string, which must outlive them. The first
 * error ends the whole translation, so no partial markup is returned.
 */
#include "render/translator.hpp"

#include <algorithm>

#include "base/text.hpp"
#include "render/translate_internal.hpp"
#include "render/translate_text.hpp"
#include "src/meta_scalar.hpp"
#include "src/parser.hpp"

namespace kovrin::render {

namespace {

using internal::is_ascii_letter;
using internal::kRawBegin;
using internal::kRawEnd;

constexpr std::string_view kProblemBegin = "\\begin{problem}";
constexpr std::string_view kFullWidthColon = "：";

// The choices of a choices body: the content after each "\item" (or "\item*") up to the next.
std::vector<std::string_view> split_choices(std::string_view body) {
  std::vector<std::string_view> contents;
  std::size_t content_start = std::string_view::npos;
  std::size_t pos = 0;
  while (pos < body.size()) {
    if (body[pos] != '\\') {
      ++pos;
      continue;
    }
    // The whole run of letters is read before comparing, so "\itemize" is not taken for "\item".
    std::size_t end = pos + 1;
    while (end < body.size() && is_ascii_letter(body[end])) ++end;
    if (end == pos + 1) {
      ++pos;
      continue;
    }
    if (body.substr(pos + 1, end - pos - 1) == "item") {
      if (content_start != std::string_view::npos)
        contents.push_back(body.substr(content_start, pos - content_start));
      content_start = end < body.size() && body[end] == '*' ? end + 1 : end;
    }
    pos = end;
  }
  // The last choice has no "\item" after it to close it. Without any "\item" the result stays
  // empty, which translate_question_body reports as an error.
  if (content_start != std::string_view::npos) contents.push_back(body.substr(content_start));
  return contents;
}

}  // namespace

namespace internal {

// `begin` and `end` are offsets into `text` that take in both markers, so a caller can cut out the
// whole environment; for "choices" the end marker adds 6 + 7 = 13.
std::optional<FoundEnvironment> find_environment_body(std::string_view text,
                                                      std::string_view name) {
  const auto span = find_environment(text, name);
  if (!span) return std::nullopt;
  const std::size_t end_marker = 6 + name.size();  // "\end{" + name + "}"
  return FoundEnvironment{text.substr(span->body_start, span->body_end - span->body_start),
                          span->begin, span->body_end + end_marker};
}

// Offsets found in the blanked copy are used on the original and back again, so this relies on
// blank_tex_comments keeping the length of the text.
std::string blank_comments_outside_kvqtypst(std::string_view text) {
  std::string blanked = blank_tex_comments(text);
  if (text.find(kRawBegin) == std::string_view::npos) return blanked;
  std::string out;
  out.reserve(text.size());
  const std::string_view b = blanked;
  std::size_t pos = 0;
  while (true) {
    // Searching the blanked copy keeps a begin marker inside a TeX comment from opening a raw
    // block.
    const std::size_t begin = b.find(kRawBegin, pos);
    if (begin == std::string_view::npos) {
      out.append(b.substr(pos));
      return out;
    }
    out.append(b.substr(pos, begin - pos));
    // The end marker is looked for in the original text: inside the block "%" is Typst code,
    // so blanking would hide a marker standing after a "%" on its line.
    const std::size_t end = text.find(kRawEnd, begin + kRawBegin.size());
    // An unclosed raw block runs to the end of the text and is copied as written.
    if (end == std::string_view::npos) {
      out.append(text.substr(begin));
      return out;
    }
    pos = end + kRawEnd.size();
    out.append(text.substr(begin, pos - begin));
  }
}

// Both arguments are pasted in as they stand, so they must already be valid Typst markup.
std::string labelled_block(std::string_view label, std::string_view body) {
  std::string out;
  // The fixed pieces take 16 + 2 + 2 = 20 bytes.
  out.reserve(label.size() + body.size() + 20);
  out += "#block[\n#strong[";
  out += label;
  out += "] ";
  out += body;
  out += "\n]";
  return out;
}

std::expected<TranslatedBody, TranslateError> translate_question_body(
    std::string_view body, std::string_view label, bool is_choice, bool allow_assets,
    const PictureResolver* pictures) {
  const auto choices = find_environment_body(body, "choices");
  const auto solution = find_environment_body(body, "solution");
  // Choices are required only for a choice question, but any other body that has them gets the
  // grid too.
  if (is_choice && !choices) return std::unexpected(missing_choices_error());

  // The stem: the body without the two environments (an environment inside the other one goes
  // with it).
  std::vector<std::pair<std::size_t, std::size_t>> cuts;
  if (choices) cuts.emplace_back(choices->begin, choices->end);
  if (solution) cuts.emplace_back(solution->begin, solution->end);
  // The two environments may stand in either order, while the loop below needs them by position.
  std::sort(cuts.begin(), cuts.end());
  std::string stem;
  std::size_t kept = 0;
  for (const auto& [begin, end] : cuts) {
    if (begin > kept) stem.append(body.substr(kept, begin - kept));
    // The maximum matters when one environment lies inside the other: with cuts 10–50 and 20–30,
    // `kept` stays 50, where a plain assignment would go back to 30 and let the outer
    // environment's tail into the stem.
    kept = std::max(kept, end);
  }
  if (kept < body.size()) stem.append(body.substr(kept));

  auto stem_markup = translate_text(trim(stem), allow_assets, pictures);
  if (!stem_markup) return std::unexpected(stem_markup.error());
  TranslatedBody result;
  result.typst = labelled_block(label, *stem_markup);
  if (!choices) return result;

  const std::vector<std::string_view> contents = split_choices(choices->body);
  if (contents.empty()) return std::unexpected(invalid_choices_error());
  for (std::string_view c : contents)
    if (is_blank(c)) return std::unexpected(invalid_choices_error());
  // The letters come from a second scan of the same body, so both scans must agree on what starts
  // a choice, or the letters would point at the wrong cells.
  result.answer_letters = scan_choice_items(choices->body).starred_letters;
  result.choice_count = contents.size();

  result.typst += "\n#grid(\n  columns: (1fr, 1fr),\n  gutter: 8pt,\n";
  for (std::size_t i = 0; i < contents.size(); ++i) {
    auto markup = translate_text(trim(contents[i]), allow_assets, pictures);
    if (!markup) return std::unexpected(markup.error());
    result.typst += "  [#strong[";
    result.typst += static_cast<char>('A' + i % 26);
    result.typst += ". ]";
    result.typst += *markup;
    result.typst += "],\n";
  }
  result.typst += ")";
  return result;
}

}  // namespace internal

std::expected<TranslatedQuestion, TranslateError> translate_question_to_typst(
    std::string_view source, bool allow_assets, const PictureResolver* pictures) {
  TranslatedQuestion result;
  // The kind is read from the untouched source, before the META block and comments are removed.
  result.kind = std::string(question_kind_name(detect_question_kind(source)));
  const std::string prepared = internal::blank_comments_outside_kvqtypst(strip_meta_block(source));
  const auto question = internal::find_environment_body(prepared, "question");
  if (!question) return std::unexpected(missing_question_error());
  const std::string_view body = question->body;

  if (result.kind != "material") {
    auto translated = internal::translate_question_body(body, "题目：", result.kind == "choice",
                                                        allow_assets, pictures);
    if (!translated) return std::unexpected(translated.error());
    result.typst = std::move(translated->typst);
    result.answer_letters = std::move(translated->answer_letters);
    result.choice_count = translated->choice_count;
    return result;
  }

  std::vector<internal::FoundEnvironment> problems;
  std::size_t pos = 0;
  while ((pos = body.find(kProblemBegin, pos)) != std::string_view::npos) {
    auto problem = internal::find_environment_body(body.substr(pos), "problem");
    if (!problem) return std::unexpected(malformed_environment_error("problem"));
    // The search ran on a substring, so its offsets are shifted back to `body`: with `pos` 40, an
    // end of 30 becomes 70, and the next search starts there, past anything nested in this
    // problem.
    problem->begin += pos;
    problem->end += pos;
    pos = problem->end;
    problems.push_back(*problem);
  }
  if (problems.empty()) return std::unexpected(malformed_environment_error("problem"));

  auto stem = translate_text(trim(body.substr(0, problems.front().begin)), allow_assets, pictures);
  if (!stem) return std::unexpected(stem.error());
  result.typst = internal::labelled_block("材料：", *stem);
  for (std::size_t n = 0; n < problems.size(); ++n) {
    const std::string label = "第 " + std::to_string(n + 1) + " 问：";
    auto translated =
        internal::translate_question_body(problems[n].body, label, false, allow_assets, pictures);
    if (!translated) return std::unexpected(translated.error());
    result.typst += "\n\n#v(8pt)\n";
    result.typst += translated->typst;
    for (std::string& letter : translated->answer_letters)
      result.answer_letters.push_back(std::move(letter));
  }
  return result;
}

std::expected<std::string, TranslateError> translate_labelled_blocks(
    const std::vector<AnswerBlock>& blocks, const PictureResolver* pictures) {
  std::string out;
  for (const AnswerBlock& block : blocks) {
    const std::string prepared = internal::blank_comments_outside_kvqtypst(block.body);
    auto markup = translate_text(trim(prepared), false, pictures);
    if (!markup) return std::unexpected(markup.error());
    // Skipping before the separator is added keeps spacing strictly between blocks that are shown.
    if (markup->empty()) continue;
    if (!out.empty()) out += "\n#v(8pt)\n";
    std::string label;
    for (char c : block.label) escape_typst_char(label, c);
    label += kFullWidthColon;
    out += internal::labelled_block(label, *markup);
  }
  return out;
}

std::expected<std::string, TranslateError> translate_fragment_to_typst(std::string_view text) {
  const std::string prepared = internal::blank_comments_outside_kvqtypst(text);
  // Trimming comes after blanking, so that blanks left by a comment at either end go as well.
  return translate_text(trim(prepared), false);
}

}  // namespace kovrin::render
