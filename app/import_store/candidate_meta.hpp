// The META text operations of imported questions: the header block an import writes at the
// top of a new candidate, line-level edits of a source's META block (one field, the `tags`
// list, the review tag `needs_review`), reading `ocr_import_key`, and a few small helpers of the
// candidate builders.
//
//   CandidateMetaFields f;
//   f.id = new_question_id(); f.type = "单选题"; f.subject = "数学";
//   std::string tex = kovrin::app::render_candidate_meta_block(f) + body;
//   auto tagged = kovrin::app::add_needs_review_tag(tex);   // or "E-CMD-OCR-LINT: …"
//
// The editing operations fail with texts that begin "E-CMD-OCR-LINT: " and never change their
// input; everything else cannot fail. All are pure except read_question_import_key (reads one
// file) and append_candidate_note (changes the candidate it is given). No locks, no writes.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/import/candidate_records.hpp"
#include "app/import_store/pattern.hpp"
#include "src/meta_scalar.hpp"

namespace kovrin::app {

// What an import knows of a new question when it writes its META block.
struct CandidateMetaFields {
  std::string id;
  std::string type;
  std::string subject;
  std::vector<std::string> tags;
  std::vector<std::string> media;
  std::optional<std::string> answer;
  std::optional<std::string> source;
  std::optional<std::uint8_t> difficulty;
};

// The block, every line ending in a line feed: "%%KOVRIN-META v=0.1", then `id`, `type`,
// `subject`, `answer` (when present), `difficulty` (when present, decimal), `source` (when
// present), `tags` and `media` (when not empty, as "[a, b]" with each item through
// quote_meta_scalar), and "%%END-META". Values are written as they are, except that a carriage
// return or line feed inside any value becomes a space: such values come from outside text (an
// AI's reply, a workbook cell) and a line break there would end the field early or add fields.
std::string render_candidate_meta_block(const CandidateMetaFields& fields);

// Sets one field of the first META block: replaces the first line of `name` (keeping whether
// it ended in a line feed; a CR before it is dropped) or inserts "%% name: value" before the
// END line. Fails with "E-CMD-OCR-LINT: META 字段名/值不能包含换行：<name>" when name or value
// holds CR or LF, and with "E-CMD-OCR-LINT: META 块未闭合" when there is no place for the field
// (no header, or neither the field nor an END line after it). Lines after the block are never
// touched.
std::expected<std::string, std::string> upsert_meta_field(std::string_view source,
                                                          std::string_view name,
                                                          std::string_view value);

// The items of the `tags` list (none when absent or not a list). Fails with
// "E-CMD-OCR-LINT: META 块未闭合" when the source has no closed META block.
std::expected<std::vector<std::string>, std::string> read_meta_tags(std::string_view source);

// Sets `tags` to "[a, b]" (each item through quote_meta_scalar; "[]" for none).
std::expected<std::string, std::string> write_meta_tags(std::string_view source,
                                                        const std::vector<std::string>& tags);

// Appends the tag "needs_review" unless present (then the source comes back byte for byte).
std::expected<std::string, std::string> add_needs_review_tag(std::string_view source);

// Removes every "needs_review" tag (the `tags` line stays, "[]" when emptied); a source without
// it comes back unchanged.
std::expected<std::string, std::string> remove_needs_review_tag(std::string_view source);

// The text of the META field `ocr_import_key` (a list gives none); the block need not be
// closed.
std::optional<std::string> meta_ocr_import_key(std::string_view source);

// meta_ocr_import_key of the file `root / relative_path`; none when it cannot be read.
std::optional<std::string> read_question_import_key(const std::filesystem::path& root,
                                                    const std::filesystem::path& relative_path);

// Trimmed, trailing ")" "." "、" "。" "）" removed, ASCII letters upper-cased: " a、) " → "A".
std::string normalize_choice_answer(std::string_view answer);

// Sets the note to `text` when it is absent or blank, else appends a line feed and `text`.
void append_candidate_note(CandidateQuestion& candidate, std::string_view text);

// "!\[[^\]]*\]\(([^)]+)\)": a Markdown image; group 1 is the target.
const ImportPattern& markdown_image_regex();

// "(?:\\_){2,}|_{3,}": a fill-in blank of escaped or plain underscores.
const ImportPattern& blank_underscore_regex();

// A META value as display text: a list as "[a, b]" (items as they are, "[]" when empty), any
// other value as meta_scalar_text gives it.
std::string meta_value_text(const MetaScalar& value);

}  // namespace kovrin::app
