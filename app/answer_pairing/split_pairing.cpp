/*
 * Finds the printed answer for one question cut from the source and either writes it into the
 * split, compares it with the answer already there, or reports why it did neither. Records near
 * the split's pages are ranked by key similarity; the best one is used only if it is unambiguous
 * and not yet claimed. The kind of question then decides how the answer is read and where it is
 * stored. Counters, notes and flags are gathered in a `PairingOutcome`, which is later moved onto
 * the candidate. The set of used records is shared between calls, so the order of the splits
 * matters.
 */
#include "app/answer_pairing/split_pairing.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>

#include "app/answer_pairing/pairing_keys.hpp"
#include "app/import_extract/answer_words.hpp"
#include "app/import_store/candidate_meta.hpp"
#include "app/import_store/pattern.hpp"
#include "base/text.hpp"

namespace kovrin::app {

// Accepts a line made of nothing but letters A to H with at most one separator between two of
// them, so "A、C" passes and a sentence that starts with a letter does not.
const ImportPattern& choice_letters_regex() {
  static const ImportPattern p(R"(^[A-Ha-h](?:\s*[、,，;；\s]?\s*[A-Ha-h])*$)", "固定选项字母正则");
  return p;
}

namespace {

// Cuts between characters, never inside a UTF-8 sequence, and adds the ellipsis only if something
// was left out.
std::string preview(std::string_view text) {
  std::size_t pos = 0;
  for (std::size_t n = 0; n < kAnswerPreviewChars && pos < text.size(); ++n) decode_utf8(text, pos);
  if (pos >= text.size()) return std::string(text);
  return std::string(text.substr(0, pos)) + "…";
}

std::string first_line(std::string_view text) {
  std::string_view line = text.substr(0, text.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  return std::string(line);
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out.append(sep);
    out.append(items[i]);
  }
  return out;
}

// Gives letter lists one form, so "C、A" and "AC" compare as equal.
std::vector<std::string> sorted_unique(std::vector<std::string> letters) {
  std::ranges::sort(letters);
  const auto [from, to] = std::ranges::unique(letters);
  letters.erase(from, to);
  return letters;
}

std::optional<std::string> judge_form(std::string_view text) {
  switch (parse_judge_answer(text)) {
    case JudgeAnswer::True:
      return "true";
    case JudgeAnswer::False:
      return "false";
    case JudgeAnswer::Undetermined:
      break;
  }
  return std::nullopt;
}

// The printed choice letters, sorted and unique, when every one names a choice of the split.
std::optional<std::vector<std::string>> printed_choice_letters(
    std::string_view line, const std::vector<SplitChoice>& choices) {
  // Final full stops would make the pattern fail, so "AC。" is reduced to "AC" first.
  std::string_view t = trim(line);
  while (true) {
    if (t.ends_with("。"))
      t.remove_suffix(std::string_view("。").size());
    else if (t.ends_with('.'))
      t.remove_suffix(1);
    else
      break;
  }
  if (!choice_letters_regex().find(t)) return std::nullopt;
  std::vector<std::string> letters = sorted_unique(answer_letters(t));
  // One letter without a matching choice rejects the whole answer: "AE" on a question with choices
  // A to D yields nothing rather than "A".
  for (const std::string& l : letters)
    if (std::ranges::none_of(
            choices, [&](const SplitChoice& c) { return normalize_choice_answer(c.label) == l; }))
      return std::nullopt;
  return letters;
}

// The split's answer text has priority; the choices marked correct are consulted only if it holds
// no letters.
std::optional<std::string> own_choice_form(const ParsedSplit& split) {
  std::vector<std::string> letters = answer_letters(join(split_answer_tokens(split.answer), ""));
  if (letters.empty()) letters = answer_letters(join(correct_choice_labels(split.choices), ""));
  letters = sorted_unique(std::move(letters));
  if (letters.empty()) return std::nullopt;
  return join(letters, "");
}

}  // namespace

Flag make_warn_flag(std::string_view code, std::string reason) {
  return Flag{.code = std::string(code), .reason = std::move(reason), .severity = "warn"};
}

std::vector<std::string> correct_choice_labels(const std::vector<SplitChoice>& choices) {
  std::vector<std::string> out;
  for (const SplitChoice& c : choices)
    if (c.is_correct) out.push_back(normalize_choice_answer(c.label));
  return out;
}

std::vector<std::string> answer_letters(std::string_view text) {
  std::vector<std::string> out;
  for (char c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c >= 'A' && c <= 'Z') out.emplace_back(1, c);
  }
  return out;
}

// May change `split` and `used`. Each early return reports at most one reason, and `split` is
// modified only after the checks for ties, reuse and an existing answer have passed.
PairingOutcome pair_answer_for_split(const AnswerPairingPlan& plan, UsedRecordSet& used,
                                     ParsedSplit& split, std::uint32_t page, std::uint32_t first,
                                     std::uint32_t last) {
  PairingOutcome out;
  AnswerPairingSummary& sum = out.summary;
  if (plan.answer_keys.empty()) return out;

  const std::uint32_t low = std::min(page, first);
  // Both ends of the page window are clamped, since unsigned arithmetic would otherwise wrap
  // around: a margin taken from page 0 would give a huge lower bound and exclude every record.
  const std::uint32_t lo = low >= kPairingPageMargin ? low - kPairingPageMargin : 0;
  const std::uint32_t high = std::max(page, last);
  const std::uint32_t hi = high <= std::numeric_limits<std::uint32_t>::max() - kPairingPageMargin
                               ? high + kPairingPageMargin
                               : std::numeric_limits<std::uint32_t>::max();
  const std::string key = pairing_text_key(split.question);

  std::vector<std::pair<std::size_t, double>> candidates;
  for (std::size_t i = 0; i < plan.questions.size(); ++i) {
    const QuestionRecord& q = plan.questions[i];
    if (q.page < lo || q.page > hi) continue;
    const double s = bigram_similarity(key, q.key);
    if (s >= kPairingSimilarity) candidates.emplace_back(i, s);
  }
  // Stable, so equal scores keep reading order and the earliest question comes first.
  std::ranges::stable_sort(candidates,
                           [](const auto& a, const auto& b) { return a.second > b.second; });

  if (candidates.empty()) {
    // A piece of the answer section cut as a question reads like one of its printed answers.
    if (!plan.multi_page || !plan.answer_pages.contains(page)) return out;
    double best = 0;
    for (const AnswerKey& a : plan.answer_keys)
      if (a.page >= lo && a.page <= hi && utf8_char_count(a.key) >= kFragmentKeyChars)
        best = std::max(best, bigram_similarity(key, a.key));
    if (best >= kPairingSimilarity) {
      ++sum.answer_fragments;
      out.flags.push_back(make_warn_flag(
          "ANSWER_SECTION_FRAGMENT",
          "这段内容位于答案区，且与答案条目高度相似，疑似把答案误切成了题目；确认后可丢弃。"));
    }
    return out;
  }

  const auto [index, best_similarity] = candidates.front();
  const QuestionRecord& r = plan.questions[index];
  // The best match decides alone; a weaker candidate that has an answer is not tried instead.
  if (!r.answer) {
    ++sum.no_answer_in_key;
    return out;
  }
  const PairedAnswer& answer = *r.answer;
  const std::string shown = preview(answer.text);
  // Pages are counted from 0 and shown from 1. Widening to 64 bits first keeps the addition from
  // overflowing.
  const std::string source = fmt::format(
      "答案区第 {} 页第 {} 题", std::uint64_t{answer.answer_page} + 1, answer.answer_number);

  // A near tie matters only if it could change what is written. Two similar questions that both
  // have answer "A" are no obstacle, but one with a different answer, or with none, stops the
  // pairing.
  const bool ambiguous = std::any_of(candidates.begin() + 1, candidates.end(), [&](const auto& c) {
    const std::optional<PairedAnswer>& other = plan.questions[c.first].answer;
    return best_similarity - c.second < kPairingNearTie && (!other || other->text != answer.text);
  });
  if (ambiguous) {
    ++sum.uncertain;
    out.flags.push_back(make_warn_flag(
        "ANSWER_PAIRING_UNCERTAIN",
        fmt::format(
            "附近有多道相似题干，未自动写入答案区第 {} 页第 {} 题的答案「{}」，请人工核对。",
            std::uint64_t{answer.answer_page} + 1, answer.answer_number, shown)));
    return out;
  }
  // Two splits that resolve to the same record are probably the same question cut twice; the first
  // keeps the claim.
  if (used.contains(index)) {
    ++sum.uncertain;
    out.flags.push_back(make_warn_flag(
        "ANSWER_PAIRING_UNCERTAIN",
        fmt::format(
            "原文第 {} 题已配给同批另一道候选，未重复写入答案「{}」；可能是重复切题，请人工核对。",
            answer.answer_number, shown)));
    return out;
  }
  // Claimed before anything is written, so the record stays taken even if the split has its own
  // answer or the printed one does not fit.
  used.insert(index);

  const std::string type = split.type.value_or("");
  // The order is the precedence: a split with choices is treated as a choice question whatever its
  // type or the printed heading says.
  const AnswerClass cls = !split.choices.empty()                            ? AnswerClass::Choice
                          : (is_judge_type(type) || answer.kind == "judge") ? AnswerClass::Judge
                          : (is_fill_type(type) || answer.kind == "fill")   ? AnswerClass::Fill
                                                                            : AnswerClass::Other;
  // The objective kinds read just this line, so an explanation printed below the answer is
  // ignored. The `Other` case stores the whole text.
  const std::string line = first_line(answer.text);

  std::optional<std::vector<std::string>> letters;
  std::optional<std::string> printed;
  switch (cls) {
    case AnswerClass::Judge:
      printed = judge_form(line);
      break;
    case AnswerClass::Fill:
      printed = join(split_answer_tokens(line), " ");
      break;
    case AnswerClass::Choice:
      letters = printed_choice_letters(line, split.choices);
      if (letters) printed = join(*letters, "");
      break;
    case AnswerClass::Other:
      break;
  }

  // An existing solution blocks writing only for `Other`, where the solution is the field to be
  // filled. For the objective kinds it does not count as an answer.
  const bool own_answer =
      !trim(split.answer).empty() ||
      std::ranges::any_of(split.choices, [](const SplitChoice& c) { return c.is_correct; }) ||
      (cls == AnswerClass::Other && !trim(split.solution).empty());
  if (own_answer) {
    std::optional<std::string> own;
    switch (cls) {
      case AnswerClass::Judge:
        own = judge_form(split.answer);
        break;
      case AnswerClass::Fill:
        if (auto tokens = split_answer_tokens(split.answer); !tokens.empty())
          own = join(tokens, " ");
        break;
      case AnswerClass::Choice:
        own = own_choice_form(split);
        break;
      case AnswerClass::Other:
        break;
    }
    // If either side cannot be brought into comparable form, neither agreement nor conflict is
    // counted. The split's own answer is kept in every case.
    if (own && printed) {
      if (*own == *printed) {
        ++sum.agreed;
      } else {
        ++sum.conflicts;
        out.flags.push_back(make_warn_flag(
            "ANSWER_PAIRING_CONFLICT",
            fmt::format("题目附近读到的答案「{}」与{}的「{}」不一致，未覆盖，请人工裁决。", *own,
                        source, *printed)));
      }
    }
    return out;
  }

  bool fits = true;
  switch (cls) {
    case AnswerClass::Choice:
      // Stored with commas, "A,C", whereas the comparison above uses the joined form "AC".
      if (letters)
        split.answer = join(*letters, ",");
      else
        fits = false;
      break;
    case AnswerClass::Judge:
      if (printed)
        split.answer = *printed;
      else
        fits = false;
      break;
    case AnswerClass::Fill:
      // Keeps the line as printed apart from outer blanks; the token form serves only for
      // comparison.
      split.answer = std::string(trim(line));
      break;
    case AnswerClass::Other:
      split.solution = answer.text;
      break;
  }
  // Reached for choice letters that do not fit the choices, or a judge answer that reads as
  // neither true nor false. The split is still unchanged here.
  if (!fits) {
    ++sum.uncertain;
    out.flags.push_back(
        make_warn_flag("ANSWER_PAIRING_UNCERTAIN",
                       fmt::format("{}的答案「{}」与本题题型/选项对不上，未自动写入，请人工核对。",
                                   source, shown)));
    return out;
  }
  ++sum.filled;
  if (cls != AnswerClass::Other) ++sum.filled_objective;
  out.notes.push_back(fmt::format("答案由{}按章节与题号自动配对写入，请核对。", source));
  // A reservation does not undo the write, so one split can raise both `filled` and `uncertain`.
  if (answer.note) {
    ++sum.uncertain;
    out.flags.push_back(make_warn_flag(
        "ANSWER_PAIRING_UNCERTAIN",
        fmt::format("{}的配对存疑（{}），已写入答案，请重点核对。", source, *answer.note)));
  }
  return out;
}

// Call it once the candidate's answer and TeX are final, because the two counters below look at
// what the candidate really holds. The flags are moved out of `outcome`; the returned summary
// extends its counters.
AnswerPairingSummary apply_pairing_outcome(PairingOutcome&& outcome, CandidateQuestion& candidate) {
  for (const std::string& note : outcome.notes) append_candidate_note(candidate, note);
  for (Flag& flag : outcome.flags) candidate.flags.push_back(std::move(flag));
  AnswerPairingSummary sum = outcome.summary;
  if (sum.filled_objective > 0 && candidate.answer) ++sum.paired_objective_answered;
  // `filled` above `filled_objective` means that a solution was written. With 1 and 0 the
  // candidate is counted if its TeX has a solution environment; with 1 and 1 it is not.
  if (sum.filled_objective < sum.filled && candidate.tex.contains("\\begin{solution}"))
    ++sum.paired_subjective_answered;
  return sum;
}

}  // namespace kovrin::app
