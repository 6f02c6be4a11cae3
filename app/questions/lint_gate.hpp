// The question store's one lint gate: the error findings of a text that is about to become a
// question file, in the text form the refusing front door has always shown.
//
//   std::string refused = kovrin::app::lint_gate_refusal(text, {.form = LintForm::compact,
//                                                               .file = "items/q-1.q/source.kvq"});
//   if (!refused.empty()) return fail("校验失败，拒绝写入：" + refused);
//
// Warnings and notes never refuse. The texts keep the order of the lint's findings.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kovrin::app {

// How a refusal lists the error findings.
enum class LintForm {
  // "{rule}（第 {line} 行）：{message}" each, line 0 for a finding without one, joined by "；".
  numbered_lines,
  // format_lint_findings each ("{rule}（文件级）：{message}" for a finding without a line),
  // joined by "；".
  findings,
  // format_lint_lines each, "{rule} L{line}: {message}", joined by "; ".
  compact,
};

struct LintGate {
  LintForm form = LintForm::numbered_lines;
  // The library-relative name the whole file is linted under, with the per-file checks on;
  // without one the text is linted as a snippet (lint_question_snippet).
  std::optional<std::string> file = std::nullopt;
};

// The error findings of `text` under `gate`, joined in its form; empty when the text passes.
std::string lint_gate_refusal(std::string_view text, const LintGate& gate = {});

}  // namespace kovrin::app
