/*
 * Lints a text, keeps the findings of Error severity and joins their lines into one string in the
 * form the gate asks for.
 */
#include "app/questions/lint_gate.hpp"

#include <fmt/format.h>

#include <vector>

#include "src/lint.hpp"
#include "src/lint_texts.hpp"

namespace kovrin::app {

std::string lint_gate_refusal(std::string_view text, const LintGate& gate) {
  std::vector<LintIssue> errors;
  std::vector<LintIssue> findings;
  if (gate.file) {
    // Fresh for each call, so ids from an earlier text play no part.
    SeenIds seen;
    findings = lint_question_source(*gate.file, text, seen, true, false).issues;
  } else {
    findings = lint_question_snippet(text);
  }
  for (LintIssue& f : findings)
    if (f.severity == Severity::Error) errors.push_back(std::move(f));

  std::vector<std::string> lines;
  std::string_view separator = "；";
  switch (gate.form) {
    case LintForm::numbered_lines:
      for (const LintIssue& f : errors)
        lines.push_back(fmt::format("{}（第 {} 行）：{}", f.rule, f.line.value_or(0), f.message));
      break;
    case LintForm::findings:
      lines = format_lint_findings(errors);
      break;
    case LintForm::compact: {
      // These point into errors, which must not change until the lines are made.
      std::vector<const LintIssue*> pointers;
      for (const LintIssue& f : errors) pointers.push_back(&f);
      lines = format_lint_lines(pointers);
      separator = "; ";
      break;
    }
  }
  std::string joined;
  for (const std::string& line : lines) {
    // The separator goes in only once there is text before it, so one finding stands alone and two
    // have one separator between them.
    if (!joined.empty()) joined += separator;
    joined += line;
  }
  return joined;
}

}  // namespace kovrin::app
