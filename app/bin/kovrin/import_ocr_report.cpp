#include "app/bin/kovrin/import_ocr_report.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <utility>

#include "app/import/candidate_records.hpp"
#include "app/import_extract/answer_words.hpp"
#include "app/import_review/inbox.hpp"
#include "app/import_verify/answer_verify.hpp"
#include "app/index/lib_db.hpp"
#include "app/index/search_state.hpp"
#include "base/json/writer.hpp"
#include "base/text.hpp"

namespace kovrin::cli {

namespace {

using json::Value;

std::uint64_t non_negative_or_zero(const Value* v) {
  if (v == nullptr) return 0;
  if (v->kind() == json::ValueKind::unsigned_integer) return v->as_uint();
  if (v->kind() == json::ValueKind::integer && v->as_int() >= 0)
    return static_cast<std::uint64_t>(v->as_int());
  return 0;
}

double number_of(const Value& v) {
  switch (v.kind()) {
    case json::ValueKind::integer:
      return static_cast<double>(v.as_int());
    case json::ValueKind::unsigned_integer:
      return static_cast<double>(v.as_uint());
    default:
      return v.as_double();
  }
}

Value counts_value(const std::map<std::string, std::uint64_t>& counts) {
  json::Object o;
  for (const auto& [k, n] : counts) o.push_back({k, Value(n)});
  return Value(std::move(o));
}

Value copied(const Value& summary, std::string_view key) {
  const Value* v = summary.find(key);
  return v ? *v : Value(nullptr);
}

double ratio(std::uint64_t n, std::uint64_t d) {
  return d == 0 ? 0.0 : static_cast<double>(n) / static_cast<double>(d);
}

// The first `n` Unicode scalar values of a UTF-8 text.
std::string first_chars(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t count = 0; i < s.size() && count < n; ++count) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
  }
  return std::string(s.substr(0, i));
}

void sort_members(Value& v) {
  if (v.is_array()) {
    for (Value& e : v.as_array()) sort_members(e);
  } else if (v.is_object()) {
    auto& members = v.as_object();
    std::stable_sort(members.begin(), members.end(),
                     [](const json::Member& a, const json::Member& b) { return a.key < b.key; });
    for (json::Member& m : members) sort_members(m.value);
  }
}

}  // namespace

double seconds_since(std::chrono::steady_clock::time_point start) {
  const auto now = std::chrono::steady_clock::now();
  if (now < start) return 0.0;
  const auto d = now - start;
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(d);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(d - whole);
  return static_cast<double>(whole.count()) + static_cast<double>(nanos.count()) / 1e9;
}

std::string stage_line(double seconds, std::string_view stage) {
  return fmt::format("[{:>7.1f}s] {}\n", seconds, stage);
}

void cli_progress_stage(std::chrono::steady_clock::time_point start,
                        std::vector<StageRecord>& stages, std::string_view stage) {
  const double s = seconds_since(start);
  const std::string line = stage_line(s, stage);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  stages.push_back({std::string(stage), s});
}

Value finite_or_null(double d) { return std::isfinite(d) ? Value(d) : Value(nullptr); }

Value stage_list_value(const std::vector<StageRecord>& stages) {
  json::Array a;
  for (const StageRecord& r : stages)
    a.push_back(json::Object{{"atSeconds", finite_or_null(r.at_seconds)}, {"stage", r.stage}});
  return Value(std::move(a));
}

Value build_import_ocr_report(const Value& summary, double elapsed_seconds,
                              std::vector<StageRecord> stages) {
  static const json::Array kNone;
  const Value* list = summary.find("candidates");
  const json::Array& candidates = list && list->is_array() ? list->as_array() : kNone;

  std::uint64_t objective = 0, objective_answered = 0, subjective = 0, subjective_answered = 0;
  std::uint64_t lint_items = 0, low_confidence = 0, count_mismatch = 0;
  double confidence_sum = 0;
  std::map<std::string, std::uint64_t> by_type, flags, verification;
  for (const Value& c : candidates) {
    const Value* type = c.find("type");
    const bool typed = type && type->is_string();
    const bool is_objective =
        typed && (app::is_choice_type(type->as_string()) || app::is_judge_type(type->as_string()) ||
                  app::is_fill_type(type->as_string()));
    if (is_objective) {
      ++objective;
      const Value* answer = c.find("answer");
      if (answer && answer->is_string() && !trim(answer->as_string()).empty()) ++objective_answered;
    } else {
      ++subjective;
      const Value* tex = c.find("tex");
      if (tex && tex->is_string() &&
          tex->as_string().find("\\begin{solution}") != std::string::npos)
        ++subjective_answered;
    }
    ++by_type[typed ? type->as_string() : std::string("(未识别)")];
    if (const Value* f = c.find("flags"); f && f->is_array()) {
      for (const Value& flag : f->as_array()) {
        const Value* code = flag.find("code");
        ++flags[code && code->is_string() ? code->as_string() : std::string("?")];
      }
    }
    if (const Value* av = c.find("answer_verification"); av && av->is_object()) {
      if (const Value* st = av->find("status"); st && st->is_string())
        ++verification[st->as_string()];
    }
    if (const Value* l = c.find("lint"); l && l->is_array()) lint_items += l->as_array().size();
    const Value* conf = c.find("confidence");
    if (conf && conf->is_number()) {
      const double v = number_of(*conf);
      confidence_sum += v;
      if (v < 0.7) ++low_confidence;
    } else {
      ++low_confidence;
    }
    if (const Value* w = c.find("count_mismatch_warning"); w && !w->is_null()) ++count_mismatch;
  }

  const Value* pairing = summary.find("answerPairing");
  const std::uint64_t objective_paired =
      non_negative_or_zero(pairing ? pairing->find("pairedObjectiveAnswered") : nullptr);
  const std::uint64_t subjective_paired =
      non_negative_or_zero(pairing ? pairing->find("pairedSubjectiveAnswered") : nullptr);
  const std::uint64_t objective_before =
      objective_answered > objective_paired ? objective_answered - objective_paired : 0;
  const std::uint64_t subjective_before =
      subjective_answered > subjective_paired ? subjective_answered - subjective_paired : 0;

  const Value* pages = summary.find("contentPageIndices");
  json::Array samples;
  for (std::size_t i = 0; i < candidates.size() && i < 5; ++i) {
    const Value* tex = candidates[i].find("tex");
    samples.push_back(tex ? *tex : Value(nullptr));
  }
  const double average =
      candidates.empty() ? 0.0 : confidence_sum / static_cast<double>(candidates.size());

  Value report(json::Object{
      {"answerCoverage",
       json::Object{
           {"objective", objective},
           {"objectiveAnswered", objective_answered},
           {"objectiveAnsweredBeforePairing", objective_before},
           {"objectiveCoverage", finite_or_null(ratio(objective_answered, objective))},
           {"objectiveCoverageBeforePairing", finite_or_null(ratio(objective_before, objective))},
           {"objectivePaired", objective_paired},
           {"subjective", subjective},
           {"subjectiveAnswered", subjective_answered},
           {"subjectiveAnsweredBeforePairing", subjective_before},
           {"subjectivePaired", subjective_paired}}},
      {"answerPairing", pairing ? *pairing : Value(nullptr)},
      {"answerVerification", counts_value(verification)},
      {"averageConfidence", finite_or_null(average)},
      {"byType", counts_value(by_type)},
      {"candidates", static_cast<std::uint64_t>(candidates.size())},
      {"countMismatchWarnings", count_mismatch},
      {"coveredPages",
       static_cast<std::uint64_t>(pages && pages->is_array() ? pages->as_array().size() : 0)},
      {"elapsedSeconds", finite_or_null(elapsed_seconds)},
      {"failedPageCount", non_negative_or_zero(summary.find("failedPageCount"))},
      {"flags", counts_value(flags)},
      {"lintItems", lint_items},
      {"lowConfidence", low_confidence},
      {"lowQualityPages", copied(summary, "lowQualityCount")},
      {"ok", true},
      {"samples", std::move(samples)},
      {"sourcePageCount", copied(summary, "sourcePageCount")},
      {"stages", stage_list_value(stages)},
  });
  return report;
}

Value import_ocr_failure_report(double elapsed_seconds, std::string error,
                                const std::vector<StageRecord>& stages) {
  return Value(json::Object{{"elapsedSeconds", finite_or_null(elapsed_seconds)},
                            {"error", std::move(error)},
                            {"ok", false},
                            {"stages", stage_list_value(stages)}});
}

Value approve_outcome_from_reply(const Value& reply, std::size_t attempted) {
  static const json::Array kNone;
  const Value* ok = reply.find("succeeded");
  const Value* bad = reply.find("failed");
  const json::Array& approved = ok && ok->is_array() ? ok->as_array() : kNone;
  const json::Array& failed = bad && bad->is_array() ? bad->as_array() : kNone;
  std::map<std::string, std::uint64_t> reasons;
  for (const Value& f : failed) {
    const Value* e = f.find("error");
    ++reasons[first_chars(e && e->is_string() ? e->as_string() : std::string(), 80)];
  }
  json::Array qids;
  for (const Value& q : approved) {
    const Value* qid = q.find("qid");
    qids.push_back(qid ? *qid : Value(nullptr));
  }
  return Value(json::Object{{"approved", static_cast<std::uint64_t>(approved.size())},
                            {"attempted", static_cast<std::uint64_t>(attempted)},
                            {"failed", static_cast<std::uint64_t>(failed.size())},
                            {"failureReasons", counts_value(reasons)},
                            {"qids", std::move(qids)}});
}

Value approve_imported_candidates(const std::string& library_root,
                                  const std::vector<std::string>& item_ids) {
  auto index = app::open_library_index(library_root);
  if (!index) return Value(json::Object{{"error", index.error().message}});
  // No plug-in runs during the approval: the batch approval in review mode applies no hook.
  app::SearchState state(std::optional<app::LibIndex>(std::move(*index)));
  app::ImportGate gate;
  auto reply = app::approve_candidates_for_review(library_root, item_ids, state, gate);
  if (!reply) return Value(json::Object{{"error", app::fmt_app_error(reply.error())}});
  return approve_outcome_from_reply(*reply, item_ids.size());
}

std::string import_ocr_report_text(const Value& report) {
  Value sorted = report;
  sort_members(sorted);
  auto text = json::to_text(sorted, json::Layout::pretty);
  return text ? std::move(*text) : std::string("{}");
}

}  // namespace kovrin::cli
