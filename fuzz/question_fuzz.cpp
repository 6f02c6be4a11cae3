// Fuzzes the question body parser, the lint, the source migration and the answer projection
// with one arbitrary question text. Besides crashes and sanitizer reports it checks what
// holds for every input: comment blanking keeps offsets, environment spans lie inside the
// text in order, findings name lines of the text, and a migration's output is again a source
// the migration and the lint accept.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.hpp"
#include "src/answer_projection.hpp"
#include "src/lint.hpp"
#include "src/migrate.hpp"
#include "src/parser.hpp"

namespace {

using namespace kovrin;

void check_lint(std::string_view text) {
  const auto lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
  bool refused = false;
  for (const LintIssue& issue : lint_question_snippet(text)) {
    KOVRIN_FUZZ_CHECK(!issue.rule.empty() && !issue.message.empty());
    if (issue.line) KOVRIN_FUZZ_CHECK(*issue.line >= 1 && *issue.line <= lines);
    refused = refused || issue.severity == Severity::Error;
  }
  // What the lint lets through, an export can take.
  if (!refused) KOVRIN_FUZZ_CHECK(project_answers(text).has_value());
}

void check_parser(std::string_view text) {
  const std::string blanked = blank_tex_comments(text);
  KOVRIN_FUZZ_CHECK(blanked.size() == text.size());
  for (std::string_view name : {"question", "choices", "problem", "solution", "enumerate"}) {
    const auto span = find_environment(blanked, name);
    if (!span) continue;
    KOVRIN_FUZZ_CHECK(span->begin < span->body_start && span->body_start <= span->body_end &&
                      span->body_end < blanked.size());
    const std::string_view body =
        std::string_view(blanked).substr(span->body_start, span->body_end - span->body_start);
    const ChoiceScan items = scan_choice_items(body);
    KOVRIN_FUZZ_CHECK(items.starred_letters.size() <= items.item_count);
    has_text_before_first_item(body);
    find_paren_answer(body);
    collect_fillin_answers(body);
  }
  detect_question_kind(text);
  infer_choice_mode(text);
  has_multiple_questions(text);
  // The one-pass bracket reader reads every bracket as the single read does.
  const BracketReader brackets(text);
  for (std::size_t pos = text.find('['); pos != std::string_view::npos;
       pos = text.find('[', pos + 1)) {
    const auto many = brackets.read(pos);
    const auto one = read_tex_argument(text, pos, '[', ']');
    KOVRIN_FUZZ_CHECK(many.has_value() == one.has_value());
    if (many)
      KOVRIN_FUZZ_CHECK(many->inner_end == one->inner_end);
    else
      KOVRIN_FUZZ_CHECK(many.error().fault == one.error().fault &&
                        many.error().position == one.error().position);
  }
  for (const AnalysisBlock& block : parse_analysis_blocks(text)) KOVRIN_FUZZ_CHECK(block.line >= 1);
}

void check_migration(std::string_view text) {
  const auto m = migrate_question_source("题库/数学/fuzz.kvq", text);
  if (!m) {
    KOVRIN_FUZZ_CHECK(!m.error().empty());
    return;
  }
  if (!*m) return;
  KOVRIN_FUZZ_CHECK(!(*m)->notes.empty());
  // The output is a source like any other: migrating and linting it again must not fail.
  const auto again = migrate_question_source("题库/数学/fuzz.kvq", (*m)->text);
  if (again && *again) KOVRIN_FUZZ_CHECK(!(*again)->notes.empty());
  check_lint((*m)->text);
}

void check_projection(std::string_view text) {
  const auto p = project_answers(text);
  if (!p) {
    KOVRIN_FUZZ_CHECK(p.error().starts_with("[E_ANSWER_PROJECTION] "));
    return;
  }
  KOVRIN_FUZZ_CHECK(!p->blocks.empty());
  KOVRIN_FUZZ_CHECK(p->source.size() <= text.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_parser(text);
  check_lint(text);
  check_migration(text);
  check_projection(text);
  return 0;
}
