// JSON forms of the records an exam plan is built from (items, groups, layout), of the
// layout-template enumerations (scenario, title preset, default variant), of the exam status
// and of the list entries the interface receives for stored exams and layout templates.
//
//   auto groups = kovrin::app::deserialize_exam_groups_json(
//       R"([{"title":"一、选择题","items":[{"qid":"q-1","score":5},["q-2",5,10]]}])");
//   // groups->at(0).items[1].spacing_after_mm == 10
//
// Every reader gives the whole record or list, or the JSON layer's error (texts such as
// "missing field `score`" or "invalid length 1, expected struct ExamItemWire with 3 elements",
// followed by " at line L column C" when read from JSON text). The same forms are accepted from
// JSON text, from a parsed value and from command arguments; only text can repeat a key, which
// fails with "duplicate field `k`".
//
// The descriptors below let the records that hold these (the exam plan, the stored exam
// record, layout templates) describe their own fields with them.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/codec.hpp"
#include "src/exam_plan.hpp"
#include "src/handout_plan.hpp"

namespace kovrin::app {

// The wire forms of an item and a group are the plan's own records: keys `qid`, `score`,
// `spacingAfterMm` (default 0) and `title`, `instruction` (optional), `items`.
using ExamItemWire = kovrin::ExamItem;
using ExamGroupWire = kovrin::ExamGroup;

// The layout options of a paper. `title_preset` is free text here; it is compared with the
// `TitlePreset` names when the plan is validated.
struct ExamLayoutWire {
  std::string paper;
  std::string title_preset;
  bool sealline = false;

  friend bool operator==(const ExamLayoutWire&, const ExamLayoutWire&) = default;
};

// Layout-template enumerations; JSON names in enumerator order:
// "gaokao-standard", "school-standard", "daily-practice", "workbook", "mistake-collection".
enum class ExamScenario {
  GaokaoStandard,
  SchoolStandard,
  DailyPractice,
  Workbook,
  MistakeCollection
};
// "standard", "compact", "minimal".
enum class TitlePreset { Standard, Compact, Minimal };
// The default variant of a template is kovrin::ExamVariant: "student", "teacher",
// "answersOnly", "mixed".

// State of a stored exam: "draft", "archived".
enum class ExamStatus { Draft, Archived };

// Where a handout shows its answers is kovrin::AnswerDisplay: "hidden", "inline", "appendix".

// One stored exam as the draft and archive lists show it. Written compactly with the keys
// `examId`, `name`, `subject`, `totalScore`, `itemCount`, `status`, `updatedAt` and, in the
// archive list only, `driftedQids` (null or an array of question ids).
struct ExamListItem {
  std::string exam_id;
  std::string name;
  std::string subject;
  std::int32_t total_score = 0;
  std::uint64_t item_count = 0;
  ExamStatus status = ExamStatus::Draft;
  std::int64_t updated_at = 0;
  std::optional<std::vector<std::string>> drifted_qids;

  friend bool operator==(const ExamListItem&, const ExamListItem&) = default;
};

// One layout template as the template list shows it. Written compactly with the keys `id`,
// `name`, `source` ("user" or "builtin"), `paper` ("a4" or "a3"), `sealline`, `badOverride`,
// `scenario`, `defaultVariant`, `titlePreset`, `hasRawPreamble`; the three enumeration keys are
// left out, never null, when the template has none.
struct TemplateSummary {
  std::string id;
  std::string name;
  std::string source;
  std::string paper;
  bool sealline = false;
  bool bad_override = false;
  std::optional<ExamScenario> scenario;
  std::optional<ExamVariant> default_variant;
  std::optional<TitlePreset> title_preset;
  bool has_raw_preamble = false;

  friend bool operator==(const TemplateSummary&, const TemplateSummary&) = default;
};

// What composing an exam or saving a draft replies: the record's id, its path relative to
// the library root ("exams/<id>.json"), its status and the second it was written.
struct ExamSaveResult {
  std::string exam_id;    // key `examId`
  std::string exam_path;  // key `examPath`
  ExamStatus status = ExamStatus::Draft;
  std::int64_t updated_at = 0;  // key `updatedAt`: whole seconds since 1970-01-01 UTC
  friend bool operator==(const ExamSaveResult&, const ExamSaveResult&) = default;
};

// Descriptors.
extern const json::Type<ExamItemWire> kExamItemWireJson;
extern const json::Type<std::vector<ExamItemWire>> kExamItemListJson;
extern const json::Type<ExamGroupWire> kExamGroupWireJson;
extern const json::Type<std::vector<ExamGroupWire>> kExamGroupListJson;
extern const json::Type<ExamLayoutWire> kExamLayoutWireJson;
// Null gives no layout.
extern const json::Type<std::optional<ExamLayoutWire>> kOptionalExamLayoutJson;
extern const json::Type<ExamScenario> kExamScenarioJson;
extern const json::Type<TitlePreset> kTitlePresetJson;
extern const json::Type<ExamVariant> kExamVariantJson;
extern const json::Type<ExamStatus> kExamStatusJson;
extern const json::Type<AnswerDisplay> kAnswerDisplayJson;
// Optional template fields: null gives none.
extern const json::Type<std::optional<ExamScenario>> kOptionalExamScenarioJson;
extern const json::Type<std::optional<TitlePreset>> kOptionalTitlePresetJson;
extern const json::Type<std::optional<ExamVariant>> kOptionalExamVariantJson;
// The entries of the drafts list (without `driftedQids`) and of the archives list (with it),
// and a template list entry.
extern const json::Type<ExamListItem> kExamDraftListItemJson;
extern const json::Type<ExamListItem> kExamArchiveListItemJson;
extern const json::Type<TemplateSummary> kTemplateSummaryJson;

// Items of a group: a JSON array of item objects or arrays ([qid, score] or
// [qid, score, spacing]). Fails on the first bad element; "a sequence" is expected otherwise.
std::expected<std::vector<ExamItemWire>, json::Error> deserialize_exam_items_value(
    const json::Value& value);
std::expected<std::vector<ExamItemWire>, json::Error> deserialize_exam_items_json(
    std::string_view text);
std::expected<std::vector<ExamItemWire>, json::Error> deserialize_exam_items_args(
    const json::Value& value);

// Groups of a plan: a JSON array of group objects or three-element arrays
// [title, instruction or null, items].
std::expected<std::vector<ExamGroupWire>, json::Error> deserialize_exam_groups_json(
    std::string_view text);
std::expected<std::vector<ExamGroupWire>, json::Error> deserialize_exam_groups_args(
    const json::Value& value);

// The layout of a plan: null gives none; otherwise an object or [paper, titlePreset, sealline].
std::expected<std::optional<ExamLayoutWire>, json::Error> deserialize_exam_layout_wire_value(
    const json::Value& value);
std::expected<std::optional<ExamLayoutWire>, json::Error> deserialize_exam_layout_wire_json(
    std::string_view text);
std::expected<std::optional<ExamLayoutWire>, json::Error> deserialize_exam_layout_wire_args(
    const json::Value& value);

// Template enumerations from a template file: null gives none; a name, or an object whose
// single key is the name and whose value is null. An unknown name fails with
// "unknown variant `x`, expected one of …" listing the names in order.
std::expected<std::optional<ExamScenario>, json::Error> deserialize_optional_exam_scenario(
    std::string_view text);
std::expected<std::optional<TitlePreset>, json::Error> deserialize_optional_title_preset(
    std::string_view text);
std::expected<std::optional<ExamVariant>, json::Error> deserialize_optional_exam_variant(
    std::string_view text);

// The same from command arguments. An object without exactly one member fails with
// "invalid value: map, expected map with a single key"; a value that is neither null, a string
// nor an object with "…, expected string or map".
std::expected<std::optional<ExamScenario>, json::Error> deserialize_exam_scenario_args(
    const json::Value& value);
std::expected<std::optional<TitlePreset>, json::Error> deserialize_title_preset_args(
    const json::Value& value);
std::expected<std::optional<ExamVariant>, json::Error> deserialize_exam_variant_args(
    const json::Value& value);

// An `ExamStatus` from JSON text: a name or a one-key object holding the name and null.
// "Draft" fails with "unknown variant `Draft`, expected `draft` or `archived`".
std::expected<ExamStatus, json::Error> deserialize_exam_status_json(std::string_view text);

// One list entry as compact JSON: the drafts list leaves `driftedQids` out, the archives list
// always writes it. Cannot fail.
std::string serialize_exam_list_item(const ExamListItem& item);
std::string serialize_exam_archive_list_item(const ExamListItem& item);
// The same as values, for replies that hold a whole list.
json::Value exam_list_item_value(const ExamListItem& item);
json::Value exam_archive_list_item_value(const ExamListItem& item);

// One template list entry as compact JSON, and as a value. Cannot fail.
std::string serialize_template_summary(const TemplateSummary& summary);
json::Value template_summary_value(const TemplateSummary& summary);

// Writes the member `status` with "draft" or "archived" into the object being written by `w`
// (the writer puts the comma before it unless it is the first member). Cannot fail.
void serialize_exam_status(json::Writer& w, ExamStatus status);

}  // namespace kovrin::app
