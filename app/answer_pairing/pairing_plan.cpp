/*
 * Flattens the question groups into records and the answer groups into keys, then walks the answer
 * groups in reading order and gives each one at most one earlier question group. Within such a
 * pair of groups, entries are matched by number and the answer text is copied into the question's
 * record. The walk depends on state carried from group to group: which question groups are taken,
 * and how far earlier answer sections have reached. The records must therefore be complete before
 * it starts.
 */
#include "app/answer_pairing/pairing_plan.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <string_view>

#include "app/answer_pairing/pairing_keys.hpp"
#include "base/text.hpp"

namespace kovrin::app {

namespace {

// Only one label goes: "答: 解: x" keeps "解: x".
std::string strip_answer_label(std::string_view text) {
  // The colon has to follow the label directly, so "答案：A" stays whole. Both the full-width and the
  // ASCII colon are listed.
  static constexpr std::array<std::string_view, 4> kLabels = {"答：", "答:", "解：", "解:"};
  std::string_view t = trim(text);
  for (std::string_view label : kLabels) {
    if (t.starts_with(label)) {
      t = trim(t.substr(label.size()));
      break;
    }
  }
  return std::string(t);
}

// Collects the reservations about a pair of groups. The result is attached to every answer written
// from that pair, also to those whose own number is in order.
std::optional<std::string> group_note(const std::vector<EntryGroup>& groups, std::size_t ai,
                                      std::size_t qi) {
  const EntryGroup& a = groups[ai];
  const EntryGroup& q = groups[qi];
  std::vector<std::string> notes;
  // Differing chapters are noted only if another question group has the answers' own chapter and
  // heading. Without one, taking a different chapter was the only choice, and no note is made.
  if (a.chapter && q.chapter && *q.chapter != *a.chapter) {
    for (std::size_t i = 0; i < groups.size(); ++i) {
      const EntryGroup& g = groups[i];
      if (i != qi && g.side == SectionSide::Question && g.heading == a.heading &&
          g.chapter == a.chapter) {
        notes.push_back(fmt::format("答案区第 {} 章与题目第 {} 章不一致", *a.chapter, *q.chapter));
        break;
      }
    }
  }
  // Compares with the greatest printed number, not the count of entries: questions 1, 2 and 5 give
  // 5, so an answer 4 raises no note.
  std::uint32_t greatest = 0;
  for (const NumberedEntry& e : q.entries) greatest = std::max(greatest, e.number);
  if (std::ranges::any_of(a.entries, [&](const NumberedEntry& e) { return e.number > greatest; }))
    notes.emplace_back("答案题号超出该组题目数量");
  if (a.heading.empty()) notes.emplace_back("答案区未标注题型小节");
  if (notes.empty()) return std::nullopt;
  std::string joined;
  for (std::size_t i = 0; i < notes.size(); ++i) joined += (i ? "；" : "") + notes[i];
  return joined;
}

}  // namespace

AnswerPairingPlan build_answer_pairing_plan(const std::vector<PairingPage>& pages) {
  const AnswerSectionReader read = read_answer_sections(pages);
  const std::vector<EntryGroup>& groups = read.groups;
  AnswerPairingPlan plan;
  plan.answer_pages = read.answer_pages;
  plan.multi_page = pages.size() >= 2;

  // Index in `plan.questions` of each question group's first record. Records are pushed in entry
  // order, so group start plus entry offset finds the record of an entry; skipping an entry in
  // this loop would shift the later ones.
  std::vector<std::size_t> first_record(groups.size(), 0);
  for (std::size_t gi = 0; gi < groups.size(); ++gi) {
    if (groups[gi].side != SectionSide::Question) continue;
    first_record[gi] = plan.questions.size();
    for (const NumberedEntry& e : groups[gi].entries)
      plan.questions.push_back(
          QuestionRecord{.key = pairing_text_key(e.text), .answer = std::nullopt, .page = e.page});
  }
  for (const EntryGroup& g : groups) {
    if (g.side != SectionSide::Answer) continue;
    for (const NumberedEntry& e : g.entries)
      plan.answer_keys.push_back(AnswerKey{.key = pairing_text_key(e.text), .page = e.page});
  }

  // A later answer section pairs only with question groups after the last one an earlier
  // section took, so a second "参考答案" cannot fill questions the first already answered.
  std::vector<bool> used(groups.size(), false);
  // `floor` is the last question group closed to the current section, `highest` the furthest one
  // taken so far. They are separate so that groups of one section do not block each other.
  std::optional<std::size_t> floor;
  std::optional<std::size_t> highest;
  std::optional<std::uint64_t> last_section;
  for (std::size_t ai = 0; ai < groups.size(); ++ai) {
    const EntryGroup& a = groups[ai];
    if (a.side != SectionSide::Answer || a.entries.empty()) continue;
    if (last_section != a.section) {
      // Runs only when the section changes. If the first section took group 3, `floor` becomes 3
      // and the next section may start from group 4.
      if (highest && (!floor || *highest > *floor)) floor = highest;
      last_section = a.section;
    }
    std::optional<std::size_t> first_candidate;
    std::optional<std::size_t> same_chapter;
    // Only groups before the answer group qualify, so answers never pair with questions printed
    // after them.
    for (std::size_t qi = 0; qi < ai; ++qi) {
      const EntryGroup& q = groups[qi];
      if (q.side != SectionSide::Question || used[qi] || q.entries.empty() ||
          q.heading != a.heading || (floor && qi <= *floor))
        continue;
      if (!first_candidate) first_candidate = qi;
      if (a.chapter && q.chapter == a.chapter) {
        same_chapter = qi;
        break;
      }
    }
    if (!first_candidate) continue;
    // A group of the same chapter wins even if an earlier candidate exists; otherwise the first
    // candidate in reading order is taken.
    const std::size_t qi = same_chapter.value_or(*first_candidate);
    // The group counts as taken even if none of its numbers matches below.
    used[qi] = true;
    if (!highest || qi > *highest) highest = qi;
    const EntryGroup& q = groups[qi];
    const std::optional<std::string> note = group_note(groups, ai, qi);

    for (const NumberedEntry& e : a.entries) {
      // With a repeated question number the first entry is found each time, so later duplicates
      // get no answer.
      const auto at = std::ranges::find_if(
          q.entries, [&](const NumberedEntry& qe) { return qe.number == e.number; });
      if (at == q.entries.end()) continue;
      QuestionRecord& record =
          plan.questions[first_record[qi] + static_cast<std::size_t>(at - q.entries.begin())];
      // The first non-empty answer stays. An entry that held nothing but a label leaves the record
      // open for a later entry of the same number.
      if (record.answer) continue;
      std::string text = strip_answer_label(e.text);
      if (text.empty()) continue;
      record.answer = PairedAnswer{.text = std::move(text),
                                   .kind = a.heading,
                                   .note = note,
                                   .answer_page = e.page,
                                   .answer_number = e.number};
      ++plan.paired;
    }
  }
  return plan;
}

}  // namespace kovrin::app
