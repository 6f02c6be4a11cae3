// Review notes and the lint of staged candidates: appending a note line, marking a candidate
// whose TikZ figure generation did not finish, and the question lint of a source fragment.
//
//   c = kovrin::app::mark_candidate_tikz_unfinished(std::move(c), "TikZ 生成结果为空", 2);
//   c.lint = kovrin::app::lint_snippet(c.tex);
//
// Pure apart from the clock read by the marking; no failure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/import/candidate_records.hpp"

namespace kovrin::app {

// "TikZ 编译失败".
std::string tikz_compile_failed_message();

// `note`, a line feed and `line` when the note holds more than white space; else `line`.
std::string join_note_line(const std::optional<std::string>& note, std::string_view line);

// Adds the review line to the note, records the error "E-CMD-IMPORT-TIKZ" (the first 4000
// characters of `cause`, `attempts`, retryable) and stamps `updated_at`; `tex` is untouched.
CandidateQuestion mark_candidate_tikz_unfinished(CandidateQuestion candidate,
                                                 std::string_view cause, std::uint32_t attempts);

// The question lint of `text` under the name "<snippet>", every finding in order with its
// severity word "error", "warning" or "info".
std::vector<LintItem> lint_snippet(std::string_view text);

}  // namespace kovrin::app
