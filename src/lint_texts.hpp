// Short texts for lint findings, as shown when a write is refused because the source fails
// lint: a Chinese form with the location in words and a compact "L<line>" form.
//
//   std::vector<std::string> t = kovrin::format_lint_findings(issues);
//   // "V-ID（第 3 行）：id 仅允许 [a-z0-9-]：`A`", "V-ENC（文件级）：…"
//
// Both keep the order of the findings given; choosing which findings to pass is the caller's.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "src/meta_scalar.hpp"

namespace kovrin {

// One text per finding: "{rule}（第 {line} 行）：{message}", or "{rule}（文件级）：{message}"
// for a finding without a line.
std::vector<std::string> format_lint_findings(std::span<const LintIssue> issues);

// One text per finding: "{rule} L{line}: {message}", line 0 when the finding has none.
std::vector<std::string> format_lint_lines(std::span<const LintIssue* const> issues);

}  // namespace kovrin
