/*
 * Checks a whole plan in one pass and gathers every problem, so a caller can show them all
 * together. The validator hands one error list to two helpers, one for text fields and one for
 * question references. The set of seen qids and the reference count live across the block loop,
 * which is how repeats and the total are judged over the whole plan.
 */
#include "src/handout_plan.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "src/exam_plan.hpp"

namespace kovrin {

namespace internal {

// The NUL test and the length test are independent, so one text can add two messages, NUL first.
void check_handout_text_field(std::string_view label, std::string_view text, bool required,
                              std::size_t limit, std::vector<std::string>& errs) {
  if (text.find('\0') != std::string_view::npos)
    errs.push_back(fmt::format("[E_CMD_PARSE] {} 不能包含 NUL", label));
  // Characters are counted, not bytes: 200 three-byte characters fill 600 bytes and still meet a
  // limit of 200.
  const std::size_t n = utf8_char_count(text);
  if (required) {
    if (is_blank(text) || n > limit)
      errs.push_back(fmt::format("[E_CMD_PARSE] {} 必须非空且最多 {} 字符", label, limit));
  } else if (n > limit) {
    errs.push_back(fmt::format("[E_CMD_PARSE] {} 且最多 {} 字符", label, limit));
  }
}

// No step stops the next: a malformed qid is still recorded and counted, so using it twice gives
// two character-set messages and one repeat message.
void check_handout_qid(std::string_view qid, std::unordered_set<std::string>& seen,
                       std::size_t& references, std::vector<std::string>& errs) {
  if (!is_plan_id(qid))
    errs.push_back(fmt::format("[E_CMD_PARSE] handout qid {} 非法字符集", quote_plan_value(qid)));
  // The set owns a string copy, so the view need not outlive the call.
  if (!seen.emplace(qid).second)
    errs.push_back(fmt::format("[E_CMD_PARSE] handout qid {} 重复引用", quote_plan_value(qid)));
  ++references;
}

}  // namespace internal

namespace {

// The overloaded-lambda idiom for std::visit.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

// There is no early return, so the returned list is never empty on failure.
std::expected<void, std::vector<std::string>> validate_handout_plan(const HandoutPlan& plan) {
  using internal::check_handout_qid;
  using internal::check_handout_text_field;
  std::vector<std::string> errs;
  check_handout_text_field("title", plan.title, true, 200, errs);
  check_handout_text_field("subject", plan.subject, true, 100, errs);
  // An absent id is accepted, while a present but empty one is rejected.
  if (plan.document_id && !is_plan_id(*plan.document_id))
    errs.push_back(fmt::format("[E_CMD_PARSE] document_id {} 非法，允许 [a-z0-9-] 长度 1..=64",
                               quote_plan_value(*plan.document_id)));
  if (plan.blocks.empty() || plan.blocks.size() > 100)
    errs.push_back("[E_CMD_PARSE] handout.blocks 数量必须在 1..=100 之间");

  std::unordered_set<std::string> seen;
  std::size_t references = 0;
  std::size_t covers = 0;
  for (std::size_t pos = 0; pos < plan.blocks.size(); ++pos) {
    // Each block kind needs its own lambda here; a new alternative in HandoutBlock won't compile
    // until one is added.
    std::visit(
        Overloaded{
            [&](const HandoutCover& b) {
              if (pos != 0) errs.push_back("[E_CMD_PARSE] cover 只能作为第一块");
              ++covers;
              if (b.subtitle)
                check_handout_text_field("cover.subtitle", *b.subtitle, false, 8000, errs);
            },
            [&](const HandoutHeading& b) {
              check_handout_text_field("heading.text", b.text, true, 8000, errs);
              if (b.level != 1 && b.level != 2)
                errs.push_back(fmt::format("[E_CMD_PARSE] heading.level 必须为 1 或 2，实际为 {}",
                                           static_cast<unsigned>(b.level)));
            },
            [&](const HandoutKnowledgeSummary& b) {
              check_handout_text_field("knowledgeSummary.text", b.text, true, 8000, errs);
            },
            [&](const HandoutExample& b) {
              check_handout_qid(b.qid, seen, references, errs);
              // Exceeding the limit doesn't skip the loop below, so surplus variations still get
              // their own messages.
              if (b.variation_qids.size() > 30)
                errs.push_back("[E_CMD_PARSE] example.variationQids 最多 30 题");
              for (const std::string& q : b.variation_qids)
                check_handout_qid(q, seen, references, errs);
            },
            [&](const HandoutPractice& b) {
              if (b.qids.empty() || b.qids.size() > 100)
                errs.push_back("[E_CMD_PARSE] practice.qids 数量必须在 1..=100 之间");
              for (const std::string& q : b.qids) check_handout_qid(q, seen, references, errs);
            },
            [&](const HandoutPageBreak&) {
              if (pos == 0) errs.push_back("[E_CMD_PARSE] pageBreak 不能作为第一块");
            },
        },
        plan.blocks[pos]);
  }
  // Position and count are separate rules: covers at 0 and 3 give one message of each.
  if (covers > 1) errs.push_back("[E_CMD_PARSE] handout 最多包含一个 cover 块");
  if (references > 300) errs.push_back("[E_CMD_PARSE] handout 引用题目总数不能超过 300");

  if (errs.empty()) return {};
  return std::unexpected(std::move(errs));
}

}  // namespace kovrin
