#include "app/library/lint_command.hpp"

#include "src/lint.hpp"

namespace kovrin::app {

json::Value lint_text(std::string_view text) {
  json::Array items;
  for (const LintIssue& issue : lint_question_snippet(text)) {
    LintItem item = to_lint_item(issue);
    items.push_back(json::Object{
        {"rule", std::move(item.rule)},
        {"severity", std::move(item.severity)},
        {"line", static_cast<std::uint64_t>(item.line)},
        {"message", std::move(item.message)},
    });
  }
  return items;
}

}  // namespace kovrin::app
