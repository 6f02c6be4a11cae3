// Handout plans: the validated handout record and the checks it must pass.
//
//   if (auto ok = kovrin::validate_handout_plan(plan); !ok)
//     report(join(ok.error(), "; "));
//
// The validation is a pure function of the plan.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <variant>
#include <vector>

namespace kovrin {

// Where the renderer puts the answers; not read by the validation.
enum class AnswerDisplay { Hidden, Inline, Appendix };

struct HandoutCover {
  std::optional<std::string> subtitle;
};
struct HandoutHeading {
  std::string text;
  std::uint8_t level = 1;
};
struct HandoutKnowledgeSummary {
  std::string text;
};
struct HandoutExample {
  std::string qid;
  std::vector<std::string> variation_qids;
};
struct HandoutPractice {
  std::vector<std::string> qids;
};
struct HandoutPageBreak {};

// One block, in the kind order cover, heading, knowledge summary, example, practice, page break.
using HandoutBlock = std::variant<HandoutCover, HandoutHeading, HandoutKnowledgeSummary,
                                  HandoutExample, HandoutPractice, HandoutPageBreak>;

struct HandoutPlan {
  std::string title;
  std::string subject;
  std::vector<HandoutBlock> blocks;
  std::optional<std::string> document_id;
  AnswerDisplay answer_display = AnswerDisplay::Hidden;
  bool show_source = false;
  bool show_difficulty = false;
};

// Checks a plan. Success, or every problem in check order as "[E_CMD_PARSE] …" messages:
// title, subject, document id, number of blocks, each block in order, then the cover count
// and the total of question references (at most 300).
std::expected<void, std::vector<std::string>> validate_handout_plan(const HandoutPlan& plan);

namespace internal {

// Appends the NUL message, then the blank-or-too-long message (required) or the too-long
// message (optional) for one text field. Lengths count Unicode scalar values of the whole text.
void check_handout_text_field(std::string_view label, std::string_view text, bool required,
                              std::size_t limit, std::vector<std::string>& errs);

// Appends the qid-rule and repetition messages for one question reference, records the qid in
// `seen` and counts the reference.
void check_handout_qid(std::string_view qid, std::unordered_set<std::string>& seen,
                       std::size_t& references, std::vector<std::string>& errs);

}  // namespace internal

}  // namespace kovrin
