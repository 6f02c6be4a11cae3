// The META text operations of imported questions: the header block an import writes at the
// top of a new candidate, reading `ocr_import_key`, and a few small helpers of the candidate
// builders. Edits of a source's META block are the format library's (src/meta_edit.hpp).
//
//   CandidateMetaFields f;
//   f.id = new_question_id(); f.type = "单选题"; f.subject = "数学";
//   std::string tex = kovrin::app::render_candidate_meta_block(f) + body;
//
// Nothing here fails. All are pure except read_question_import_key (reads one file) and
// append_candidate_note (changes the candidate it is given). No locks, no writes.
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
