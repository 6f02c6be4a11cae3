/*
 * Binds the telemetry handlers to their command names in the registry. Each row gives the name,
 * where the handler runs, a small lambda that forwards the decoded arguments and the shared
 * TelemetryState, and the shape of the reply. The shapes are compile-time descriptors that must
 * match the JSON the handlers build, so a field changed there has to be changed here too.
 */
#include "app/telemetry/command_rows.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "app/telemetry/commands.hpp"
#include "app/telemetry/events.hpp"
#include "app/telemetry/state.hpp"

namespace kovrin::app {

// Both specialisations have to be visible before register_telemetry_commands uses Arg<"event",
// TelemetryEvent>; a specialisation declared after that use would be ill-formed.
template <>
struct ArgReader<TelemetryEvent> : ArgReaderOf<&telemetry_event_from_arg> {};
template <>
struct ContractType<TelemetryEvent> {
  static constexpr const json::TypeDesc* desc = &kTelemetryEventArgJson.desc;
};

namespace {

using S = std::string;
using TelemetrySt = State<"state", TelemetryState, "TelemetryState">;
constexpr Runs kMain = Runs::main_thread;
constexpr Runs kBlocking = Runs::async_blocking;

// A stored event as telemetry_history_row_value writes it (its properties as stored, or null
// when the stored text does not parse).
constexpr json::FieldDesc kTelemetryHistoryRowFields[] = {
    shape_field("id", contract_type<std::int64_t>),
    shape_field("created_at", contract_type<std::int64_t>),
    shape_field("event", contract_type<S>),
    shape_field("properties", contract_type<json::Value>),
};
constexpr json::TypeDesc kTelemetryHistoryRow =
    shape("TelemetryHistoryRow", kTelemetryHistoryRowFields);
// Points at the row descriptor instead of copying it, so that descriptor needs static storage, as
// namespace-scope constants have.
constexpr json::TypeDesc kTelemetryHistoryRows{
    .kind = json::Kind::sequence, .name = "a sequence", .inner = &kTelemetryHistoryRow};

// The clearing's outcome as telemetry_clear_result_value writes it.
constexpr json::FieldDesc kTelemetryClearResultFields[] = {
    shape_field("cloud_deleted", contract_type<bool>),
    shape_field("cloud_async", contract_type<bool>),
    shape_field("local_cleared", contract_type<bool>),
    shape_field("cloud_error", contract_type<std::optional<S>>),
};
constexpr json::TypeDesc kTelemetryClearResult =
    shape("TelemetryClearResult", kTelemetryClearResultFields);

}  // namespace

// The lambda's parameters follow the order of the template arguments: decoded values first, the
// state last. Rows without FailsAsText call handlers that have no failing return; a handler that
// gains one needs it added here.
void register_telemetry_commands(CommandRegistry& r) {
  r.add(command<Arg<"event", TelemetryEvent>, TelemetrySt>(
      "telemetry_capture", kMain,
      [](TelemetryEvent event, TelemetryState& state) {
        return telemetry_capture(state, std::move(event));
      },
      ReturnsNull{}));
  r.add(command<TelemetrySt>(
      "telemetry_record_app_start", kMain,
      [](TelemetryState& s) { return telemetry_record_app_start(s); }, ReturnsNull{}));
  r.add(command<TelemetrySt>(
      "telemetry_get_consent", kMain, [](TelemetryState& s) { return telemetry_get_consent(s); },
      Returns{contract_type<bool>}));
  // Writing the flag blocks on the credential store, hence kBlocking; telemetry_consent_set reads
  // the same store and runs the same way.
  r.add(command<Arg<"value", bool>, TelemetrySt>(
      "telemetry_set_consent", kBlocking,
      [](bool value, TelemetryState& s) { return telemetry_set_consent(s, value); }, ReturnsNull{},
      FailsAsText{}));
  r.add(command<TelemetrySt>(
      "telemetry_consent_set", kBlocking,
      [](TelemetryState& s) { return telemetry_consent_set(s); }, Returns{contract_type<bool>}));
  // A missing limit arrives as an empty optional and is passed on as such, so the default is
  // chosen in telemetry_view_history alone.
  r.add(command<Opt<"limit", std::uint64_t>, TelemetrySt>(
      "telemetry_view_history", kMain,
      [](std::optional<std::uint64_t> limit, TelemetryState& s) {
        return telemetry_view_history(s, limit);
      },
      Returns{&kTelemetryHistoryRows}, FailsAsText{}));
  r.add(command<Arg<"path", S>, TelemetrySt>(
      "telemetry_export_history", kMain,
      [](S path, TelemetryState& s) { return telemetry_export_history(s, path); }, ReturnsNull{},
      FailsAsText{}));
  r.add(command<TelemetrySt>(
      "telemetry_clear_cloud", kMain, [](TelemetryState& s) { return telemetry_clear_cloud(s); },
      Returns{&kTelemetryClearResult}, FailsAsText{}));
}

}  // namespace kovrin::app
