// JSON forms of the records an exam plan is built from (items, groups, layout), of the
// layout-template enumerations (scenario, title preset, default variant) and of the exam status.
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

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/codec.hpp"
#include "src/exam_plan.hpp"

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
// Optional template fields: null gives none.
extern const json::Type<std::optional<ExamScenario>> kOptionalExamScenarioJson;
extern const json::Type<std::optional<TitlePreset>> kOptionalTitlePresetJson;
extern const json::Type<std::optional<ExamVariant>> kOptionalExamVariantJson;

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

// Writes the member `status` with "draft" or "archived" into the object being written by `w`
// (the writer puts the comma before it unless it is the first member). Cannot fail.
void serialize_exam_status(json::Writer& w, ExamStatus status);

}  // namespace kovrin::app
