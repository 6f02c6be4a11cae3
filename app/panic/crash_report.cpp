/*
 * Turns a panic into a report with user paths redacted, stores and reads that report as JSON, and
 * posts it as an event. Redaction happens once, when the report is built; the later steps copy its
 * texts as they are. Sending takes the endpoint and the HTTP function as arguments, so the same
 * path runs against the build's service or a local server.
 */
#include "app/panic/crash_report.hpp"

#include "app/logging/redact.hpp"
#include "base/build_info.hpp"
#include "base/json/codec.hpp"
#include "base/json/writer.hpp"
#include "base/text.hpp"
#include "base/uuid.hpp"

#ifndef KOVRIN_CRASH_REPORT_BASE_URL
// Without build settings all three are empty, and send_pending_crash_report then returns false
// before sending.
#define KOVRIN_CRASH_REPORT_BASE_URL ""
#define KOVRIN_CRASH_REPORT_PROJECT_ID ""
#define KOVRIN_CRASH_REPORT_PUBLIC_KEY ""
#endif

namespace kovrin::app {
namespace {

// The order here is the member order of the stored JSON. location is optional and may be missing
// when read.
constexpr json::FieldDesc kReportFields[] = {
    json::field<&PendingCrashReport::message>("message"),
    json::field<&PendingCrashReport::location>("location"),
    json::field<&PendingCrashReport::backtrace_lines>("backtraceLines"),
    json::field<&PendingCrashReport::app_version>("appVersion"),
    json::field<&PendingCrashReport::timestamp_ms>("timestampMs"),
};
constexpr auto kReport = json::record<PendingCrashReport>("PendingCrashReport", kReportFields);

// Gives the last path component for both separator styles, or an empty string when there is none.
// For "a/b/", end moves from 4 to 3, the separator before it is at 1, start becomes 2 and the
// result is "b".
std::string file_name_of(std::string_view file) {
  std::size_t end = file.size();
  while (end > 0 && (file[end - 1] == '/' || file[end - 1] == '\\')) --end;
  std::size_t start = file.find_last_of("/\\", end == 0 ? 0 : end - 1);
  start = start == std::string_view::npos ? 0 : start + 1;
  // Reached with an empty path or one made only of separators: "/" gives end 0 and start 1.
  if (end <= start) return {};
  std::string_view name = file.substr(start, end - start);
  if (name == "." || name == "..") return {};
  return std::string(name);
}

}  // namespace

constexpr json::Type<PendingCrashReport> kPendingCrashReportJson = kReport;

PendingCrashReport crash_report_from_panic(const PanicInfo& info, std::string app_version,
                                           std::int64_t now_ms) {
  PendingCrashReport r;
  // Redacts before cutting, since a cut could leave a shortened path that redaction no longer
  // matches. The limit counts characters, not bytes.
  r.message = info.text_payload ? first_chars(logging::redact_user_paths(info.message), 500)
                                : std::string("unknown panic");
  // Only the file name is kept, so the folders of the build machine stay out of the report.
  std::string name = file_name_of(info.location.file);
  r.location = (name.empty() ? std::string(logging::kRedacted) : name) + ":" +
               std::to_string(info.location.line);
  for (std::string_view line : split_lines(info.backtrace)) {
    if (is_blank(line)) continue;
    r.backtrace_lines.push_back(logging::redact_user_paths(line));
  }
  r.app_version = std::move(app_version);
  // A time of zero or less becomes 0; a plain cast would turn -5 into 18446744073709551611.
  r.timestamp_ms = now_ms > 0 ? static_cast<std::uint64_t>(now_ms) : 0;
  return r;
}

std::string serialize_pending_crash(const PendingCrashReport& report) {
  std::string out;
  json::Writer w(out);
  json::write(w, kReport, report);
  return out;
}

std::expected<PendingCrashReport, json::Error> parse_pending_crash(std::string_view text) {
  return json::from_text(text, kReport);
}

CrashEndpoint crash_endpoint() {
  return {KOVRIN_CRASH_REPORT_BASE_URL, KOVRIN_CRASH_REPORT_PROJECT_ID,
          KOVRIN_CRASH_REPORT_PUBLIC_KEY};
}

std::string crash_event_json(const PendingCrashReport& r, std::string_view event_id) {
  using json::Array;
  using json::Object;
  using json::Value;
  Array frames;
  for (std::size_t i = 0; i < r.backtrace_lines.size(); ++i) {
    // The backtrace line goes in whole as the function name, and lineno is its position counted
    // from 1, not a source line.
    frames.push_back(Object{{"filename", "[REDACTED]"},
                            {"function", r.backtrace_lines[i]},
                            {"in_app", false},
                            {"lineno", static_cast<std::uint64_t>(i + 1)}});
  }
  // Each object lists its keys in ascending byte order; a new member has to keep to that. The
  // report's timestamp is not part of the event.
  Value event = Object{
      {"contexts", Object{{"device", Object{{"arch", std::string(kBuildArch)}}},
                          {"os", Object{{"name", std::string(kBuildPlatform)}}}}},
      {"culprit", "panic"},
      {"event_id", std::string(event_id)},
      {"exception",
       Object{{"values", Array{Object{{"mechanism", Object{{"handled", false}, {"type", "panic"}}},
                                      {"stacktrace", Object{{"frames", std::move(frames)}}},
                                      {"type", "panic"},
                                      {"value", r.message}}}}}},
      {"extra", Object{{"location", r.location ? Value(*r.location) : Value(nullptr)}}},
      {"level", "fatal"},
      {"message", Object{{"formatted", "panic: " + r.message}}},
      {"platform", "native"},
      {"release", r.app_version},
      {"tags", Object{{"panic", "true"}}},
  };
  // If serialization fails, the text is "{}" and the caller gets no error.
  return json::to_text(event, json::Layout::pretty).value_or("{}");
}

HttpSend guarded_crash_send() {
  // The client is built once and kept in the closure, so repeated calls of the returned function
  // reuse it.
  return [client = build_public_http_client(5, false, false)](const HttpRequest& req) {
    return client.send(req);
  };
}

bool send_pending_crash_report(const PendingCrashReport& report, const CrashEndpoint& endpoint,
                               const HttpSend& send) {
  if (endpoint.base_url.empty()) return false;
  // A UUID has 36 characters; without its four hyphens the event id is 32 hex digits.
  std::string event_id = replace_all(new_uuid_v4(), "-", "");
  HttpRequest req;
  req.method = "POST";
  req.url = endpoint.base_url + "/api/" + endpoint.project_id + "/store/";
  req.headers = {{"X-Sentry-Auth", "Sentry sentry_version=7, sentry_client=kovrin-local/" +
                                       report.app_version + ", sentry_key=" + endpoint.public_key},
                 {"Content-Type", "application/json"}};
  req.body = crash_event_json(report, event_id);
  auto resp = send(req);
  // A failed exchange has no response, so it is tested before the status. A redirect status such
  // as 302 counts as sent.
  return resp && resp->status < 400;
}

}  // namespace kovrin::app
