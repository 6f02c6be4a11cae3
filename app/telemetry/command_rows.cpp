#include "app/telemetry/command_rows.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "app/telemetry/commands.hpp"
#include "app/telemetry/events.hpp"
#include "app/telemetry/state.hpp"

namespace kovrin::app {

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

}  // namespace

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
  r.add(command<Arg<"value", bool>, TelemetrySt>(
      "telemetry_set_consent", kBlocking,
      [](bool value, TelemetryState& s) { return telemetry_set_consent(s, value); },
      ReturnsNull{}));
  r.add(command<TelemetrySt>(
      "telemetry_consent_set", kBlocking,
      [](TelemetryState& s) { return telemetry_consent_set(s); }, Returns{contract_type<bool>}));
  r.add(command<Opt<"limit", std::uint64_t>, TelemetrySt>(
      "telemetry_view_history", kMain, [](std::optional<std::uint64_t> limit, TelemetryState& s) {
        return telemetry_view_history(s, limit);
      }));
  r.add(command<Arg<"path", S>, TelemetrySt>(
      "telemetry_export_history", kMain,
      [](S path, TelemetryState& s) { return telemetry_export_history(s, path); }, ReturnsNull{}));
  r.add(command<TelemetrySt>("telemetry_clear_cloud", kMain,
                             [](TelemetryState& s) { return telemetry_clear_cloud(s); }));
}

}  // namespace kovrin::app
