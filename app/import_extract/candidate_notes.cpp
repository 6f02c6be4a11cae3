/*
 * Adds review information to a staged candidate and converts lint findings to the app's records.
 * Marking a candidate passes the old note through the joining helper and the cause through the
 * truncation helper, then stamps the time. The candidate is taken and returned by value, so
 * callers must keep the result.
 */
#include "app/import_extract/candidate_notes.hpp"

#include <utility>

#include "app/import_extract/answer_words.hpp"
#include "app/import_store/import_events.hpp"
#include "base/text.hpp"
#include "src/lint.hpp"

namespace kovrin::app {
namespace {

constexpr std::string_view kTikzReviewLine = "TikZ 自动生成未完成，原题已保留，请人工审核或重试。";
constexpr std::size_t kCauseLimit = 4000;  // characters, not bytes

// The first `limit` code points of `text`, cut at a character boundary.
std::string_view first_chars(std::string_view text, std::size_t limit) {
  std::size_t chars = 0;
  for (std::size_t at = 0; at < text.size(); ++at) {
    // A byte of the form 10xxxxxx continues a UTF-8 character, so only lead bytes are counted and
    // can be cut points.
    if ((static_cast<unsigned char>(text[at]) >> 6) == 2) continue;
    if (chars == limit) return text.substr(0, at);
    ++chars;
  }
  return text;
}

}  // namespace

std::string tikz_compile_failed_message() { return "TikZ 编译失败"; }

std::string join_note_line(const std::optional<std::string>& note, std::string_view line) {
  if (note && !trim(*note).empty()) return *note + "\n" + std::string(line);
  return std::string(line);
}

CandidateQuestion mark_candidate_tikz_unfinished(CandidateQuestion candidate,
                                                 std::string_view cause, std::uint32_t attempts) {
  // The note grows with each marking, while the error below replaces the previous one.
  candidate.note = join_note_line(candidate.note, kTikzReviewLine);
  candidate.error = InboxError{.code = "E-CMD-IMPORT-TIKZ",
                               .message = std::string(first_chars(cause, kCauseLimit)),
                               .retryable = true,
                               .attempts = attempts};
  candidate.updated_at = now_iso8601_utc();
  return candidate;
}

std::vector<LintItem> lint_snippet(std::string_view text) {
  std::vector<LintItem> items;
  for (const LintIssue& issue : lint_question_snippet(text)) {
    // This is the linter's own type; its fields are copied into the app's LintItem of the same
    // name.
    const kovrin::LintItem item = to_lint_item(issue);
    items.push_back(LintItem{
        .rule = item.rule, .severity = item.severity, .line = item.line, .message = item.message});
  }
  return items;
}

}  // namespace kovrin::app
