/*
 * Runs one upload pass over the stored telemetry events. A pass first checks consent, client and
 * sender, then picks rows under the queue lock, posts them with the lock released, and takes the
 * lock again to settle the same rows by id. Because the request runs unlocked, events can be
 * recorded while it waits. The time of the last attempt sits under a lock of its own and is
 * renewed only by a pass that got as far as a reply or a failed send.
 */
#include "app/telemetry/upload.hpp"

#include <chrono>
#include <cstdint>

#include "base/json/writer.hpp"

namespace kovrin::app {
namespace {

using std::chrono::steady_clock;

steady_clock::duration since_last_flush(TelemetryState& state) {
  auto held = state.last_flush.lock();
  // A lock that returns an error still carries its guard, so the time is read either way.
  const steady_clock::time_point last = held ? **held : *held.error().guard;
  const auto now = steady_clock::now();
  return now > last ? now - last : steady_clock::duration::zero();
}

void stamp_last_flush(TelemetryState& state) {
  auto held = state.last_flush.lock();
  (held ? **held : *held.error().guard) = steady_clock::now();
}

struct Batch {
  std::vector<std::int64_t> ids;
  std::vector<TelemetryEvent> events;
};

// Under the queue lock: decides whether to send and reads the oldest rows. Rows that do not
// read back are deleted on the spot. Nothing when there is nothing to send.
std::optional<Batch> take_batch(TelemetryState& state, bool triggered) {
  // Read before the queue lock is taken, so the two locks are never held together here.
  const auto elapsed = since_last_flush(state);
  auto q = state.queue.lock();
  Connection& db = q ? **q : *q.error().guard;
  if (triggered) {
    if (elapsed < std::chrono::seconds(5)) return std::nullopt;
  } else {
    auto n = count_telemetry_events(db);
    // A failed count is treated as not full, which leaves the decision to the 300 s rule.
    const bool full = n && *n >= static_cast<std::int64_t>(kTelemetryBatchSize);
    if (!full && elapsed < std::chrono::seconds(300)) return std::nullopt;
  }
  auto rows = oldest_telemetry_events(db, kTelemetryBatchSize);
  if (!rows) return std::nullopt;
  Batch batch;
  std::vector<std::int64_t> unreadable;
  for (auto& row : *rows) {
    auto ev = parse_telemetry_event(row.event_json);
    if (!ev) {
      unreadable.push_back(row.id);
      continue;
    }
    batch.ids.push_back(row.id);
    batch.events.push_back(std::move(*ev));
  }
  (void)delete_telemetry_events(db, unreadable);
  // Returning nothing here also keeps the last attempt time unchanged.
  if (batch.ids.empty()) return std::nullopt;
  return batch;
}

}  // namespace

std::string telemetry_batch_body(const AnalyticsClient& client,
                                 const std::vector<TelemetryEvent>& events) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("api_key");
  w.string(client.api_key);
  w.key("batch");
  w.begin_array();
  for (const auto& ev : events) {
    w.begin_object();
    w.key("distinct_id");
    w.string(ev.distinct_id);
    w.key("event");
    w.string(ev.event);
    w.key("properties");
    w.begin_object();
    for (const auto& [k, v] : ev.properties) {
      w.key(k);
      w.value(v);  // already in byte order: read back from the sorted queue text
    }
    w.end_object();
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return out;
}

void flush_telemetry_queue(TelemetryState& state, bool triggered) noexcept {
  try {
    if (state.consent.load() != kConsentOn || !state.analytics || !state.services.http) return;
    auto batch = take_batch(state, triggered);
    if (!batch) return;

    HttpRequest req;
    req.method = "POST";
    req.url = state.analytics->host + "/batch/";
    req.headers = {{"Content-Type", "application/json"}};
    req.body = telemetry_batch_body(*state.analytics, batch->events);
    auto reply = state.services.http(
        req, {.timeout_seconds = kTelemetryUploadTimeoutSeconds, .error_for_status = false});
    // No reply or a status from 400 up is a failure; a 302 would count as sent.
    const bool sent = reply && reply->status < 400;
    {
      auto q = state.queue.lock();
      Connection& db = q ? **q : *q.error().guard;
      if (sent)
        (void)delete_telemetry_events(db, batch->ids);
      else if (!triggered)
        (void)mark_telemetry_events_failed(db, batch->ids);
    }
    // Failures are stamped too, so a triggered pass right after one holds back for 5 s.
    stamp_last_flush(state);
  } catch (...) {
    // An upload pass never takes the worker down.
  }
}

}  // namespace kovrin::app
