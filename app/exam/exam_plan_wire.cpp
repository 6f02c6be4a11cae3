/*
 * Describes the JSON form of an exam plan in one field table and runs the readers and the writer
 * through it. The conversion then turns a plan that was read into a checked ExamPlan, stopping at
 * the first failing stage: layout, variant, then the plan as a whole.
 */
#include "app/exam/exam_plan_wire.hpp"

#include <fmt/format.h>

#include "app/exam/exam_error.hpp"
#include "app/exam/layout_template.hpp"
#include "base/json/reader.hpp"

namespace kovrin::app {

namespace {

// The order is part of the format: it sets the positions in the array form and the order of the
// written keys. The two fields with a default come last, so an array may end after ten values.
constexpr json::FieldDesc kPlanFields[] = {
    json::field<&ExamPlanWire::exam_id>("examId"),
    json::field<&ExamPlanWire::name>("name"),
    json::field<&ExamPlanWire::subject>("subject"),
    json::field<&ExamPlanWire::total_score>("totalScore"),
    json::field<&ExamPlanWire::exam_date>("examDate"),
    json::field<&ExamPlanWire::duration_min>("durationMin"),
    json::field<&ExamPlanWire::notice>("notice"),
    json::field<&ExamPlanWire::variant>("variant"),
    json::field<&ExamPlanWire::template_name>("template"),
    json::field<&ExamPlanWire::groups>("groups", kExamGroupListJson),
    json::field<&ExamPlanWire::layout>("layout", kOptionalExamLayoutJson, {.has_default = true}),
    json::field<&ExamPlanWire::allow_missing>("allowMissing", {.has_default = true}),
};

}  // namespace

constexpr json::Type<ExamPlanWire> kExamPlanWireJson =
    json::record<ExamPlanWire>("ExamPlanWire", kPlanFields);

std::expected<ExamPlanWire, json::Error> deserialize_exam_plan_wire_json(std::string_view text) {
  return json::from_text(text, kExamPlanWireJson);
}

std::expected<ExamPlanWire, json::Error> deserialize_exam_plan_wire_value(
    const json::Value& value) {
  return json::from_value(value, kExamPlanWireJson);
}

std::expected<ExamPlanWire, json::Error> deserialize_exam_plan_wire_args(const json::Value& value) {
  return json::from_args(value, kExamPlanWireJson);
}

std::expected<std::vector<ExamGroupWire>, json::Error> deserialize_exam_group_wire(
    const json::Value& value) {
  return json::from_value(value, kExamGroupListJson);
}

std::string serialize_exam_plan_wire(const ExamPlanWire& plan) {
  return json::to_text(plan, kExamPlanWireJson).value_or(std::string());
}

// Goes through the text form, so the value has the same keys and order as the written JSON, at the
// cost of a parse.
json::Value exam_plan_wire_value(const ExamPlanWire& plan) {
  return json::parse(serialize_exam_plan_wire(plan)).value_or(json::Value());
}

// Takes the plan by value and moves its strings out; a caller that still needs its plan passes a
// copy.
std::expected<ExamPlan, AppError> exam_plan_from_wire(ExamPlanWire wire) {
  if (wire.layout) {
    // An exact comparison: "A4" is refused as much as "a3".
    if (wire.layout->paper != "a4") {
      return std::unexpected(exam_error(
          "E-CMD-PARSE",
          fmt::format("layout.paper {} 无效，仅支持 a4", quote_plan_value(wire.layout->paper))));
    }
    const std::string& preset = wire.layout->title_preset;
    if (preset != "standard" && preset != "compact" && preset != "minimal") {
      return std::unexpected(exam_error(
          "E-CMD-PARSE", fmt::format("layout.titlePreset {} 无效", quote_plan_value(preset))));
    }
  }
  // Runs after the layout checks, so a plan with both a bad paper and a bad variant reports the
  // paper.
  auto variant = parse_exam_variant(wire.variant);
  if (!variant) return std::unexpected(std::move(variant.error()));

  ExamPlan plan;
  plan.name = std::move(wire.name);
  plan.subject = std::move(wire.subject);
  plan.total_score = wire.total_score;
  plan.variant = *variant;
  plan.groups = std::move(wire.groups);
  plan.exam_id = std::move(wire.exam_id);
  plan.duration_min = wire.duration_min;
  plan.exam_date = std::move(wire.exam_date);
  plan.allow_missing = wire.allow_missing;
  plan.notice = std::move(wire.notice);
  plan.template_name = std::move(wire.template_name);

  // Unlike the stages above, validation gathers its findings, and the user sees them in one
  // message: two findings come out as "first; second".
  if (auto ok = validate_exam_plan(plan); !ok) {
    std::string joined;
    for (std::size_t i = 0; i < ok.error().size(); ++i) {
      if (i > 0) joined += "; ";
      joined += ok.error()[i];
    }
    return std::unexpected(exam_error("E-CMD-PARSE", std::move(joined)));
  }
  return plan;
}

// Counts entries, not distinct questions: groups of 3 and 4 items give 7, and a plan without
// groups gives 0.
std::uint64_t exam_plan_item_count(const ExamPlanWire& plan) noexcept {
  std::uint64_t n = 0;
  for (const auto& g : plan.groups) n += g.items.size();
  return n;
}

}  // namespace kovrin::app
