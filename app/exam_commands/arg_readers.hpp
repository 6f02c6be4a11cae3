// How the exam rows read their record arguments: each record's own reader from its module,
// with its failure text as the argument error's detail; and each record's descriptor for the
// interface's contract.
//
//   auto plan = ArgReader<ExamPlanWire>::read(args["plan"]);   // or "invalid type: …"
#pragma once

#include <expected>
#include <string>

#include "app/dispatch/command_entry.hpp"
#include "app/exam/exam_plan_wire.hpp"
#include "app/exam_commands/exam_commands.hpp"
#include "base/json/codec.hpp"

namespace kovrin::app {

template <>
struct ArgReader<ExamPlanWire> : ArgReaderOf<&deserialize_exam_plan_wire_args> {};

template <>
struct ArgReader<RenderOpts> {
  static std::expected<RenderOpts, std::string> read(const json::Value& v) {
    return deserialize_render_opts(&v);
  }
};

// The options object of render_exam_pdf, read by hand (every key may be left out).
inline constexpr json::FieldDesc kRenderOptsFields[] = {
    shape_field("allowMissing", contract_type<bool>, true),
    shape_field("keepIntermediates", contract_type<bool>, true),
    shape_field("variantOverride", contract_type<std::optional<std::string>>, true),
};
inline constexpr json::TypeDesc kRenderOptsShape = shape("RenderOpts", kRenderOptsFields);

template <>
struct ContractType<ExamPlanWire> {
  static constexpr const json::TypeDesc* desc = &kExamPlanWireJson.desc;
};
template <>
struct ContractType<RenderOpts> {
  static constexpr const json::TypeDesc* desc = &kRenderOptsShape;
};

}  // namespace kovrin::app
