// JSON form of a staged import candidate (`candidate.json`, inbox rows, import command
// replies) and of its sub-records, and the intent argument of the text staging commands.
//
//   auto c = kovrin::app::deserialize_candidate_question(file_text);
//   if (!c) return skip(c.error().text());   // e.g. "missing field `lint` at line 9 column 1"
//   std::string out;
//   kovrin::json::Writer w(out, kovrin::json::Layout::pretty);
//   kovrin::app::serialize_candidate_question(w, *c);
//
// Keys are snake_case. Every record is read from an object (keys in any order, unknown keys
// skipped, a repeated key refused) or from an array of its field values in declaration order;
// failures are the JSON layer's errors naming the record ("struct DupHint",
// "struct CandidateQuestion with 21 elements"). No reader gives a partial record.
//
// Writers emit the keys in declaration order. JSON has no form for a number that is not
// finite, so the writers here never emit one: a similarity or confidence that came out NaN is
// written as 0, +inf as 1 and -inf as 0, and an OCR region with a coordinate that is not
// finite is written as no region.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/ocr/ocr_records.hpp"
#include "base/json/codec.hpp"

namespace kovrin::app {

// A library question that the candidate may duplicate.
struct DuplicateHit {
  std::string qid;
  double similarity = 0;
  std::string source;  // which check found it; the staging duplicate check writes "local"
  std::string raw;     // the library question's source as the index holds it

  friend bool operator==(const DuplicateHit&, const DuplicateHit&) = default;
};

// The library question the candidate is shown as a likely duplicate of.
struct DupHint {
  std::string qid;
  double similarity = 0;

  friend bool operator==(const DupHint&, const DupHint&) = default;
};

// A review flag: an upper-case `code`, the `reason` shown to the reviewer and a `severity`
// ("warn" or "info" as the system writes them; any text reads).
struct Flag {
  std::string code;
  std::string reason;
  std::string severity;

  friend bool operator==(const Flag&, const Flag&) = default;
};

// One lint finding of the candidate's source, in the exchange form of candidates.
struct LintItem {
  std::string rule;
  std::string severity;  // "error" or "warning"
  std::uint64_t line = 0;
  std::string message;

  friend bool operator==(const LintItem&, const LintItem&) = default;
};

// A failure recorded on the candidate; the inbox shows such a candidate as failed.
struct InboxError {
  std::string code;  // an application error code such as "E-CMD-OCR-BATCH"
  std::string message;
  bool retryable = false;
  std::uint32_t attempts = 0;

  friend bool operator==(const InboxError&, const InboxError&) = default;
};

// The OCR origin of a candidate that came from an OCR job.
struct OcrCandidateMeta {
  std::string job_id;
  std::uint32_t page_index = 0;
  std::uint32_t question_index = 0;
  std::string import_key;
  std::vector<OcrProvider> tried_providers;  // in the order tried; [] when absent

  friend bool operator==(const OcrCandidateMeta&, const OcrCandidateMeta&) = default;
};

// The part of the OCR page the candidate was cut from, as fractions of the page's size.
struct OcrRegion {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;

  friend bool operator==(const OcrRegion&, const OcrRegion&) = default;
};

// The outcome of the AI cross-check of the answer.
struct AnswerVerification {
  std::string status;  // "verified", "mismatch", "skipped" or "unavailable" as written
  std::optional<std::string> verifier_answer;
  std::string reason;

  friend bool operator==(const AnswerVerification&, const AnswerVerification&) = default;
};

// The AI split of a window gave another number of questions than its numbering announced.
struct CountMismatchWarning {
  std::uint64_t expected_count = 0;
  std::uint64_t actual_count = 0;
  std::uint64_t start_line = 0;
  std::uint64_t end_line = 0;
  std::optional<std::string> retry_error;  // left out of the JSON when none

  friend bool operator==(const CountMismatchWarning&, const CountMismatchWarning&) = default;
};

// One question staged for review. Members in key order; the comments give the reading rule
// (required unless said otherwise) and what a writer does with an absent value.
struct CandidateQuestion {
  std::string item_id;  // also the name of its staging folder
  std::string tex;
  std::optional<std::string> type;     // optional; null when none
  std::optional<std::string> subject;  // optional; null when none
  std::optional<std::string> answer;   // optional; null when none
  double confidence = 0;               // 0..1
  std::string source_type;             // "excel", "text-direct", "text-ai", "ocr", …
  std::string source_ref;
  std::optional<OcrRegion> ocr_region;                         // default none; left out when none
  std::optional<DupHint> dup_hint;                             // optional; null when none
  std::vector<DuplicateHit> duplicates;                        // default []; left out when empty
  std::string status;                                          // "pending" when staged
  std::string created_at;                                      // e.g. "2025-03-01T08:05:09Z"
  std::optional<std::string> note;                             // optional; null when none
  std::vector<LintItem> lint;                                  // required; [] when empty
  std::optional<OcrCandidateMeta> ocr;                         // default none; null when none
  std::optional<InboxError> error;                             // default none; null when none
  std::optional<std::string> updated_at;                       // default none; null when none
  std::vector<Flag> flags;                                     // default []; always written
  std::optional<AnswerVerification> answer_verification;       // default none; null when none
  std::optional<CountMismatchWarning> count_mismatch_warning;  // default none; left out when none

  friend bool operator==(const CandidateQuestion&, const CandidateQuestion&) = default;
};

// Why text is being staged: "import_review", "manual_save".
enum class ImportIntent { ImportReview, ManualSave };

// Descriptors.
extern const json::Type<DuplicateHit> kDuplicateHitJson;
extern const json::Type<DupHint> kDupHintJson;
extern const json::Type<Flag> kFlagJson;
extern const json::Type<LintItem> kLintItemJson;
extern const json::Type<InboxError> kInboxErrorJson;
extern const json::Type<OcrCandidateMeta> kOcrCandidateMetaJson;
extern const json::Type<OcrRegion> kOcrRegionJson;
extern const json::Type<AnswerVerification> kAnswerVerificationJson;
extern const json::Type<CountMismatchWarning> kCountMismatchWarningJson;
extern const json::Type<CandidateQuestion> kCandidateQuestionJson;
extern const json::Type<ImportIntent> kImportIntentJson;

// Sub-record readers, each over the JSON text of one value. The list readers take only a JSON
// array ("a sequence" is expected otherwise, null included); the others also take null as none.
std::expected<std::vector<DuplicateHit>, json::Error> deserialize_duplicate_hits(
    std::string_view text);
std::expected<std::vector<Flag>, json::Error> deserialize_candidate_flags(std::string_view text);
std::expected<std::vector<LintItem>, json::Error> deserialize_lint_items(std::string_view text);
std::expected<std::optional<DupHint>, json::Error> deserialize_dup_hint(std::string_view text);
std::expected<std::optional<OcrRegion>, json::Error> deserialize_ocr_region(std::string_view text);
std::expected<std::optional<InboxError>, json::Error> deserialize_inbox_error(
    std::string_view text);
std::expected<std::optional<OcrCandidateMeta>, json::Error> deserialize_ocr_candidate_meta(
    std::string_view text);
std::expected<std::optional<AnswerVerification>, json::Error> deserialize_answer_verification(
    std::string_view text);
std::expected<std::optional<CountMismatchWarning>, json::Error> deserialize_count_mismatch_warning(
    std::string_view text);

// One record as an object, compact or pretty as `w` is (a list's writer calls them once per
// element). Cannot fail.
void serialize_duplicate_hit(json::Writer& w, const DuplicateHit& hit);
void serialize_candidate_flag(json::Writer& w, const Flag& flag);
void serialize_lint_item(json::Writer& w, const LintItem& item);

// Writes the member `error` with the error's object, or null, into the object being written
// (an inbox row, a candidate). Cannot fail.
void serialize_inbox_error(json::Writer& w, const std::optional<InboxError>& error);

// Writes one candidate as an object, keys in declaration order: compact for the interface,
// pretty for `candidate.json`, as `w` is. `ocr_region` and `count_mismatch_warning` are left
// out when none and `duplicates` when empty; every other key is always written. Cannot fail.
void serialize_candidate_question(json::Writer& w, const CandidateQuestion& candidate);

// A whole candidate document (`candidate.json`): the record, optionally surrounded by white
// space; any other text after it fails.
std::expected<CandidateQuestion, json::Error> deserialize_candidate_question(std::string_view text);

// The intent named by `text`, matched exactly; any other text fails with
// "unknown variant `x`, expected `import_review` or `manual_save`".
std::expected<ImportIntent, json::Error> import_intent_variant_index(std::string_view text);

// The `intent` argument of the staging commands; `value` is null when the key is absent.
// Absent or null gives none (the commands then use import_review); a string is matched as
// above; an object must have exactly one key ("invalid value: map, expected map with a single
// key"), the name, whose value is null ("…, expected unit"); anything else fails with
// "invalid type: …, expected string or map".
std::expected<std::optional<ImportIntent>, json::Error> deserialize_import_intent_args(
    const json::Value* value);

}  // namespace kovrin::app
