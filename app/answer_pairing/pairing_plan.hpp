// The answer pairing plan of one import: every numbered question of the source's exercise
// sections with its comparison key and page, the printed answer paired onto it from the
// answer section (by heading, chapter and number), the keys of all printed answers and the
// pages that lie in answer sections.
//
//   const AnswerPairingPlan plan = build_answer_pairing_plan({{.text = text, .page = 0}});
//   for (const QuestionRecord& q : plan.questions) if (q.answer) use(q.answer->text);
//
// Pure; built once per import run and read-only afterwards, so it may be shared.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/answer_pairing/answer_reader.hpp"

namespace kovrin::app {

struct PairedAnswer {
  std::string text;  // as printed, one leading "答：" / "解：" label removed
  std::string kind;  // the heading of the answer's group: a kind code, a title or empty
  std::optional<std::string> note;  // reservations of the group, joined by "；"
  std::uint32_t answer_page = 0;
  std::uint32_t answer_number = 0;

  friend bool operator==(const PairedAnswer&, const PairedAnswer&) = default;
};

struct QuestionRecord {
  std::string key;
  std::optional<PairedAnswer> answer;
  std::uint32_t page = 0;  // of the question's first line

  friend bool operator==(const QuestionRecord&, const QuestionRecord&) = default;
};

struct AnswerKey {
  std::string key;
  std::uint32_t page = 0;

  friend bool operator==(const AnswerKey&, const AnswerKey&) = default;
};

struct AnswerPairingPlan {
  std::vector<QuestionRecord> questions;  // reading order
  std::vector<AnswerKey> answer_keys;     // reading order
  std::set<std::uint32_t> answer_pages;
  std::uint64_t paired = 0;  // records that received an answer
  bool multi_page = false;   // two or more pages were given
};

// Never fails; an empty or unstructured source gives empty lists.
AnswerPairingPlan build_answer_pairing_plan(const std::vector<PairingPage>& pages);

}  // namespace kovrin::app
