// An import text already written in the question language becomes one candidate without any
// AI request. The old header-comment format ("% !KV key: value" lines, answer letters in the
// stem's \paren, empty section environments) is converted to the current one first.
//
//   auto staged = kovrin::app::parse_structured_import_text(text, "a.txt");
//   if (!staged) return fail(staged.error());   // "E-CMD-IMPORT-PARSE: …"
//
// Pure apart from a new question id and the clock; safe on any thread.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/error/app_error.hpp"
#include "app/import/candidate_records.hpp"

namespace kovrin::app {

// Walks the old-format header lines of a text, stopping for good at the first line that
// holds "\begin{question}".
struct LegacyHeaderReader {
  std::string_view text;
  std::size_t position = 0;
  bool ended = false;
};

// The next "% !KV key: value" pair (split at the first ASCII colon, both parts trimmed).
std::optional<std::pair<std::string, std::string>> next_legacy_header_field(
    LegacyHeaderReader& reader);

// Exactly one candidate with `source_type` "text-direct"; fails with the "E-CMD-IMPORT-PARSE"
// error "未找到可识别的题目结构" when the text holds neither a question environment nor a META
// header, or with the error the message of a failed META update reads as.
std::expected<std::vector<CandidateQuestion>, AppError> parse_structured_import_text(
    std::string_view text, std::string_view source_name);

}  // namespace kovrin::app
