/*
 * Builds telemetry events, converts them to and from JSON, and records them in the local history
 * and the upload queue. Recording checks consent, fills in a missing id from the published copy,
 * sanitises the properties in place and only then takes the locks to write both stores. The
 * bucket, subject and key helpers depend on their arguments alone; the shared state is touched
 * just by `record_telemetry_event`. Serialisers report failure as an empty string, which the
 * recorder takes as "do not store".
 */
#include "app/telemetry/events.hpp"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "base/build_info.hpp"
#include "base/clock.hpp"
#include "base/json/codec.hpp"
#include "base/json/writer.hpp"
#include "base/text.hpp"

namespace kovrin::app {
namespace {

// Property values stay plain JSON values, so reading checks that the member is an object but not
// what types it holds.
constexpr auto kProperties = json::map_of(json::kValue);

// No field has a default, so a stored event lacking one of the three is refused.
constexpr json::FieldDesc kEventFields[] = {
    json::field<&TelemetryEvent::event>("event"),
    json::field<&TelemetryEvent::distinct_id>("distinct_id"),
    json::field<&TelemetryEvent::properties>("properties", kProperties),
};
constexpr auto kEvent = json::record<TelemetryEvent>("TelemetryEvent", kEventFields);

// Must keep the same names and order as kEventFields; the one difference is that properties may be
// absent and then reads as empty.
constexpr json::FieldDesc kEventArgFields[] = {
    json::field<&TelemetryEvent::event>("event"),
    json::field<&TelemetryEvent::distinct_id>("distinct_id"),
    json::field<&TelemetryEvent::properties>("properties", kProperties, {.has_default = true}),
};
constexpr auto kEventArg = json::record<TelemetryEvent>("TelemetryEvent", kEventArgFields);

// 30 × 86,400,000 ms is 2,592,000,000, too large for a signed 32-bit integer, hence the LL
// suffixes.
constexpr std::int64_t kHistoryKeepMs = 30LL * 86400000LL;

// The map already iterates in byte order, so the top-level keys come out sorted; `write_sorted` is
// needed for objects nested inside the values.
void write_properties(json::Writer& w, const TelemetryProperties& props) {
  w.begin_object();
  for (const auto& [k, v] : props) {
    w.key(k);
    json::write_sorted(w, v);
  }
  w.end_object();
}

std::string properties_text(const TelemetryProperties& props) {
  std::string out;
  json::Writer w(out);
  write_properties(w, props);
  // Even an empty map gives "{}", so an empty string can only mean that writing failed.
  return w.ok() ? out : std::string();
}

// A non-negative integer of either integer kind; fractions and other values give none.
std::optional<std::uint64_t> non_negative_integer(const json::Value& v) {
  if (v.kind() == json::ValueKind::unsigned_integer) return v.as_uint();
  if (v.kind() == json::ValueKind::integer && v.as_int() >= 0)
    return static_cast<std::uint64_t>(v.as_int());
  return std::nullopt;
}

// Removes `key` and, when its value was a non-negative integer, sets `bucket_key` to its bucket.
void bucket_count(TelemetryProperties& props, const std::string& key, const std::string& bucket_key,
                  std::string_view (*bucket)(std::uint64_t) noexcept) {
  auto it = props.find(key);
  if (it == props.end()) return;
  // The number must be read before the erase below destroys it. The erase happens whatever the
  // value was, so -3 or 12.5 disappears without leaving a bucket. A bucket already supplied by the
  // caller is overwritten.
  auto n = non_negative_integer(it->second);
  props.erase(it);
  if (n) props.insert_or_assign(bucket_key, json::Value(bucket(*n)));
}

}  // namespace

// A constexpr variable at namespace scope would be private to this source; the extern declaration
// in the header gives it external linkage.
constexpr json::Type<TelemetryEvent> kTelemetryEventArgJson = kEventArg;

TelemetryEvent new_telemetry_event(std::string_view name, TelemetryProperties properties) {
  return TelemetryEvent{std::string(name), std::string(), std::move(properties)};
}

TelemetryProperties telemetry_properties_of(const json::Value& value) {
  TelemetryProperties out;
  if (!value.is_object()) return out;
  // Should the object hold a key twice, the later member wins.
  for (const auto& m : value.as_object()) out.insert_or_assign(m.key, m.value);
  return out;
}

TelemetryProperties telemetry_base_properties() {
  return {{"appVersion", json::Value(build_version())},
          {"arch", json::Value("x86_64")},
          {"os", json::Value(kBuildPlatform)}};
}

std::string serialize_telemetry_event(const TelemetryEvent& event) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  // These outer names must match kEventFields, or queued text could not be read back. They are
  // written in this fixed order; sorting applies inside properties.
  w.key("event");
  w.string(event.event);
  w.key("distinct_id");
  w.string(event.distinct_id);
  w.key("properties");
  write_properties(w, event.properties);
  w.end_object();
  return w.ok() ? out : std::string();
}

std::expected<TelemetryEvent, json::Error> parse_telemetry_event(std::string_view text) {
  return json::from_text(text, kEvent);
}

std::expected<TelemetryEvent, json::Error> telemetry_event_from_arg(const json::Value& arg) {
  return json::from_args(arg, kEventArg);
}

std::string sorted_json_text(const json::Value& value) {
  // A value without a JSON form gives an empty string instead of an error.
  return json::to_sorted_text(value).value_or(std::string());
}

// Upper bounds are exclusive: 49 gives "<50" while 50 already gives "50-200". The tests must stay
// in ascending order, since the first match returns.
std::string_view telemetry_count_bucket(std::uint64_t n) noexcept {
  if (n < 50) return "<50";
  if (n < 200) return "50-200";
  if (n < 500) return "200-500";
  if (n < 1000) return "500-1k";
  if (n < 3000) return "1k-3k";
  if (n < 10000) return "3k-10k";
  if (n < 30000) return "10k-30k";
  if (n < 100000) return "30k-100k";
  return "100k+";
}

// Upper bounds are inclusive here, unlike the count buckets: 20 gives "11-20" and 21 gives "20+".
// Zero shares the bucket "1".
std::string_view telemetry_lib_count_bucket(std::uint64_t n) noexcept {
  if (n <= 1) return "1";
  if (n <= 3) return "2-3";
  if (n <= 6) return "4-6";
  if (n <= 10) return "7-10";
  if (n <= 20) return "11-20";
  return "20+";
}

std::string_view telemetry_subject_code(std::string_view subject) {
  static constexpr std::pair<std::string_view, std::string_view> kNames[] = {
      {"数学", "math"},     {"语文", "chinese"},   {"英语", "english"},   {"英文", "english"},
      {"物理", "physics"},  {"化学", "chemistry"}, {"生物", "biology"},   {"历史", "history"},
      {"政治", "politics"}, {"思政", "politics"},  {"地理", "geography"},
  };
  static constexpr std::string_view kCodes[] = {"math",    "chinese",   "english",
                                                "physics", "chemistry", "biology",
                                                "history", "politics",  "geography"};
  // Lowering touches ASCII letters only, so the Chinese names still match byte for byte. Only a
  // whole match counts: " Math " becomes "math" and is found, "mathematics" ends as "other".
  const std::string s = ascii_lower(trim(subject));
  for (const auto& [name, code] : kNames)
    if (s == name) return code;
  for (std::string_view code : kCodes)
    if (s == code) return code;
  return "other";
}

bool is_sensitive_telemetry_key(std::string_view key) {
  // Entries must be lower case and free of underscores, or the normalised key could never equal
  // them. "AI_Prompt" becomes "aiprompt" and matches; "queryText" equals no entry and is kept.
  static constexpr std::string_view kSensitive[] = {
      "path",     "query",    "email",    "token",    "prompt",     "content",
      "solution", "aiprompt", "filepath", "filename", "questionid", "searchquery"};
  std::string norm;
  norm.reserve(key.size());
  for (char c : key)
    if (c != '_') norm += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return std::find(std::begin(kSensitive), std::end(kSensitive), norm) != std::end(kSensitive);
}

bool is_important_telemetry_event(std::string_view name) noexcept {
  static constexpr std::string_view kImportant[] = {
      "app.start",      "app.quit",       "task.failed",     "exam.composed",  "exam.exported",
      "error.occurred", "library.opened", "library.scanned", "perf.memoryHigh"};
  return std::find(std::begin(kImportant), std::end(kImportant), name) != std::end(kImportant);
}

void sanitize_telemetry_properties(TelemetryProperties& props) {
  if (auto it = props.find("subject"); it != props.end()) {
    // Moved out first because the erase destroys the map node. A subject that is not a string is
    // then dropped with no bucket in its place.
    json::Value subject = std::move(it->second);
    props.erase(it);
    if (subject.is_string())
      props.insert_or_assign("subjectBucket",
                             json::Value(telemetry_subject_code(subject.as_string())));
  }
  bucket_count(props, "questionCount", "questionCountBucket", telemetry_count_bucket);
  bucket_count(props, "libCount", "libCountBucket", telemetry_lib_count_bucket);
  bucket_count(props, "resultCount", "resultCountBucket", telemetry_count_bucket);
  // Runs last and looks at top-level keys only; the bucket names set above match no sensitive
  // entry, so they survive.
  std::erase_if(props, [](const auto& kv) { return is_sensitive_telemetry_key(kv.first); });
}

void record_telemetry_event(TelemetryState& state, TelemetryEvent& event) noexcept {
  try {
    // Checked before the event is touched, so without consent the caller's event stays exactly as
    // it was.
    if (state.consent.load() != kConsentOn) return;
    if (event.distinct_id.empty()) {
      // The id is never waited for: while none is cached (or it is still being computed) the
      // event is dropped. Recorders read the published copy, so they never keep each other
      // from the id.
      auto cached = state.distinct_id_published.load();
      if (!cached || cached->empty()) return;
      event.distinct_id = *cached;
    }
    sanitize_telemetry_properties(event.properties);
    const bool important = is_important_telemetry_event(event.event);
    {
      auto q = state.queue.lock();
      // A failed lock result still carries the guard, so the database is reached, and the lock
      // held, in either case.
      Connection& queue_db = q ? **q : *q.error().guard;
      // Consent may have been withdrawn while this thread sanitised or waited for the lock.
      // Without the second check, an event could enter the queue after it had been emptied.
      if (state.consent.load() != kConsentOn) return;
      // Code that holds both locks must take queue before history, or two threads could each wait
      // for the other.
      auto h = state.history.lock();
      Connection& history_db = h ? **h : *h.error().guard;

      const std::int64_t now = clock_now_unix_ms();
      // A value without a JSON form (a non-finite number built in code) serialises to "".
      const std::string props_json = properties_text(event.properties);
      // Pruning follows only a successful insert, so old rows stay until something new is
      // recorded. The cutoff uses the same `now` as the row.
      if (!props_json.empty() && insert_telemetry_history(history_db, now, event.event, props_json))
        (void)prune_telemetry_history(history_db, now - kHistoryKeepMs);

      const std::string event_json = serialize_telemetry_event(event);
      // Does not depend on the history write: if that failed, the event can still be queued.
      // Trimming again follows only a successful insert.
      if (!event_json.empty() && insert_telemetry_event(queue_db, clock_now_unix_ms(), event_json))
        (void)keep_newest_telemetry_events(queue_db);
      // Leaving the block releases history, then queue (reverse order of taking).
    }
    // Notifies after both locks are released, so the woken worker does not run straight into them.
    // The trigger may be absent, and it fires even if a store refused the event.
    if (important && state.flush_trigger) state.flush_trigger->notify();
  } catch (...) {
    // Recording never disturbs the caller.
  }
}

}  // namespace kovrin::app
