/*
 * Renders lint findings as display strings, one per input and in input order; the two functions
 * differ in wording and in how they show a finding without a line.
 */
#include "src/lint_texts.hpp"

#include <fmt/format.h>

namespace kovrin {

std::vector<std::string> format_lint_findings(std::span<const LintIssue> issues) {
  std::vector<std::string> out;
  out.reserve(issues.size());
  for (const LintIssue& i : issues) {
    if (i.line.value_or(0) != 0)  // a line of 0 stands for no line
      out.push_back(fmt::format("{}（第 {} 行）：{}", i.rule, *i.line, i.message));
    else
      out.push_back(fmt::format("{}（文件级）：{}", i.rule, i.message));
  }
  return out;
}

std::vector<std::string> format_lint_lines(std::span<const LintIssue* const> issues) {
  std::vector<std::string> out;
  out.reserve(issues.size());
  // Pointers are dereferenced unchecked, so the span must hold no null.
  for (const LintIssue* i : issues)
    out.push_back(fmt::format("{} L{}: {}", i->rule, i->line.value_or(0), i->message));
  return out;
}

}  // namespace kovrin
