// The exchange form of an exam plan (`ExamPlanWire`): its readers from JSON text, parsed values
// and command arguments, its writers, and its conversion into the validated `ExamPlan` from
// which exam sources are written.
//
//   auto wire = kovrin::app::deserialize_exam_plan_wire_args(args["plan"]);
//   if (!wire) return fail(wire.error().text());    // e.g. "missing field `subject`"
//   auto plan = kovrin::app::exam_plan_from_wire(std::move(*wire));
//   if (!plan) return fail(plan.error());           // "[E_CMD_PARSE] …"
//
// Readers follow the record rules of the exam records: keys matched exactly, unknown keys
// skipped, a key given twice refused ("duplicate field `name`"), required keys reported in
// the order name, subject, totalScore, variant, groups ("missing field `name`"), and an array
// of the twelve values accepted in place of the object, of which `layout` and `allowMissing`
// may be left off ("invalid length 9, expected struct ExamPlanWire with 12 elements").
// Nothing is trimmed or checked for content while reading; the conversion does that.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/error/app_error.hpp"
#include "app/exam/exam_records.hpp"
#include "base/json/codec.hpp"
#include "base/json/error.hpp"
#include "base/json/value.hpp"
#include "src/exam_plan.hpp"

namespace kovrin::app {

struct ExamPlanWire {
  std::optional<std::string> exam_id;        // `examId`
  std::string name;                          // `name`
  std::string subject;                       // `subject`
  std::int32_t total_score = 0;              // `totalScore`
  std::optional<std::string> exam_date;      // `examDate`
  std::optional<std::int32_t> duration_min;  // `durationMin`
  std::optional<std::string> notice;         // `notice`
  std::string variant;                       // `variant`: free text, parsed by the conversion
  std::optional<std::string> template_name;  // `template`
  std::vector<ExamGroupWire> groups;         // `groups`
  std::optional<ExamLayoutWire> layout;      // `layout`
  bool allow_missing = false;                // `allowMissing`

  friend bool operator==(const ExamPlanWire&, const ExamPlanWire&) = default;
};

// Writing gives all twelve keys in the order above, absent values as null.
extern const json::Type<ExamPlanWire> kExamPlanWireJson;

std::expected<ExamPlanWire, json::Error> deserialize_exam_plan_wire_json(std::string_view text);
std::expected<ExamPlanWire, json::Error> deserialize_exam_plan_wire_value(const json::Value& value);
std::expected<ExamPlanWire, json::Error> deserialize_exam_plan_wire_args(const json::Value& value);

// A `groups` value: an array of group objects or three-element arrays; anything else fails.
std::expected<std::vector<ExamGroupWire>, json::Error> deserialize_exam_group_wire(
    const json::Value& value);

// The plan as compact JSON and as a value. Cannot fail: a plan holds no floating-point number.
std::string serialize_exam_plan_wire(const ExamPlanWire& plan);
json::Value exam_plan_wire_value(const ExamPlanWire& plan);

// The validated plan. In order: a given layout must have `paper` exactly "a4" and
// `titlePreset` standard, compact or minimal (E-CMD-PARSE "layout.paper \"A4\" 无效，仅支持
// a4", E-CMD-PARSE "layout.titlePreset … 无效"); the variant text must name a variant
// (parse_exam_variant's error); then every finding of validate_exam_plan, joined by "; ", as
// one E-CMD-PARSE. The layout is not part of the result.
std::expected<ExamPlan, AppError> exam_plan_from_wire(ExamPlanWire wire);

// The number of items over all groups.
std::uint64_t exam_plan_item_count(const ExamPlanWire& plan) noexcept;

}  // namespace kovrin::app
