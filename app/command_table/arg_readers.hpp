// How the command tables read the record arguments: each record's own reader from its module,
// with its failure text as the argument error's detail.
//
//   auto q = ArgReader<BrowseQuery>::read(args["query"]);   // or "invalid type: …"
#pragma once

#include <expected>
#include <string>

#include "app/dispatch/command_entry.hpp"
#include "app/exam/exam_plan_wire.hpp"
#include "app/exam/layout_template.hpp"
#include "app/exam_commands/exam_commands.hpp"
#include "app/search/browse_query.hpp"
#include "app/telemetry/events.hpp"
#include "base/json/codec.hpp"

namespace kovrin::app {

template <>
struct ArgReader<BrowseQuery> {
  static std::expected<BrowseQuery, std::string> read(const json::Value& v) {
    return read_browse_query(v);
  }
};

template <>
struct ArgReader<ExamPlanWire> {
  static std::expected<ExamPlanWire, std::string> read(const json::Value& v) {
    auto plan = deserialize_exam_plan_wire_args(v);
    if (!plan) return std::unexpected(plan.error().text());
    return std::move(*plan);
  }
};

template <>
struct ArgReader<TemplateConfigWire> {
  static std::expected<TemplateConfigWire, std::string> read(const json::Value& v) {
    auto wire = json::from_args(v, kTemplateConfigWireJson);
    if (!wire) return std::unexpected(wire.error().text());
    return std::move(*wire);
  }
};

template <>
struct ArgReader<TelemetryEvent> {
  static std::expected<TelemetryEvent, std::string> read(const json::Value& v) {
    auto event = telemetry_event_from_arg(v);
    if (!event) return std::unexpected(event.error().text());
    return std::move(*event);
  }
};

template <>
struct ArgReader<RenderOpts> {
  static std::expected<RenderOpts, std::string> read(const json::Value& v) {
    return deserialize_render_opts(&v);
  }
};

}  // namespace kovrin::app
