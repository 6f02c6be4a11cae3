// Telemetry events and their recording: the event record, the coarse buckets that replace
// counts and subject names, the removal of properties that could carry personal content, and
// `record_telemetry_event`, which writes an event to the local history (kept 30 days) and the
// upload queue (newest 1000 kept) while the user has agreed to telemetry.
//
//   auto ev = kovrin::app::new_telemetry_event("exam.exported", {{"questionCount", 37u}});
//   kovrin::app::record_telemetry_event(state, ev);   // ev now holds questionCountBucket "<50"
//
// Recording never fails toward the caller: without consent, without a distinct id, or when a
// store fails, the event is simply not kept.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "app/telemetry/state.hpp"
#include "base/json/codec.hpp"
#include "base/json/error.hpp"
#include "base/json/value.hpp"

namespace kovrin::app {

using TelemetryProperties = std::map<std::string, json::Value>;  // keys in byte order

struct TelemetryEvent {
  std::string event;
  std::string distinct_id;  // empty: use the cached id
  TelemetryProperties properties;
  bool operator==(const TelemetryEvent&) const = default;
};

// An event with an empty distinct id.
TelemetryEvent new_telemetry_event(std::string_view name, TelemetryProperties properties = {});

// The members of a JSON object as properties; anything else gives none.
TelemetryProperties telemetry_properties_of(const json::Value& value);

// {"appVersion": the build's version, "os": the platform, "arch": the processor}.
TelemetryProperties telemetry_base_properties();

// The compact JSON form {"event":…,"distinct_id":…,"properties":{…}}, keys of every object in
// byte order.
std::string serialize_telemetry_event(const TelemetryEvent& event);
// Reads that form back (or the array of the three values); all three are required.
std::expected<TelemetryEvent, json::Error> parse_telemetry_event(std::string_view text);
// Reads a command argument: as above, but "properties" may be left out (empty).
std::expected<TelemetryEvent, json::Error> telemetry_event_from_arg(const json::Value& arg);

// The descriptor telemetry_event_from_arg reads with.
extern const json::Type<TelemetryEvent> kTelemetryEventArgJson;

// Compact JSON of any value with the keys of every object in byte order.
std::string sorted_json_text(const json::Value& value);

// The bucket of a count: "<50", "50-200", …, "100k+".
std::string_view telemetry_count_bucket(std::uint64_t n) noexcept;
// The bucket of a number of libraries: "1", "2-3", "4-6", "7-10", "11-20", "20+".
std::string_view telemetry_lib_count_bucket(std::uint64_t n) noexcept;
// The subject code of a subject text (trimmed, lower-cased): a code, or "other".
std::string_view telemetry_subject_code(std::string_view subject);
// True when the key, lower-cased and without "_", names personal content.
bool is_sensitive_telemetry_key(std::string_view key);
// True for the events that ask for an early upload (exact names).
bool is_important_telemetry_event(std::string_view name) noexcept;

// Replaces subject and counts by their buckets and drops sensitive top-level properties.
void sanitize_telemetry_properties(TelemetryProperties& properties);

// Records the event: fills its distinct id from the cache (never waiting for it), sanitises
// its properties in place, and under the queue and history locks writes it to both stores;
// an important event then wakes the telemetry worker. Does nothing unless consent is on.
void record_telemetry_event(TelemetryState& state, TelemetryEvent& event) noexcept;

}  // namespace kovrin::app
