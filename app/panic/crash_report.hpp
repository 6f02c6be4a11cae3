// The crash report of a panic (`PendingCrashReport`), its file form (`pending-crash.json`),
// and its sending to the crash-report service as one event of the Sentry store protocol,
// version 7.
//
//   PendingCrashReport r = crash_report_from_panic(info, "kovrin-local@0.7.0", now_ms);
//   bool sent = send_pending_crash_report(r, crash_endpoint(), guarded_crash_send());
//
// Reading fails with the JSON error; sending gives false on any failure or a status of 400
// or more.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/net_guard/public_http_client.hpp"
#include "base/json/codec.hpp"
#include "base/json/error.hpp"
#include "base/panic.hpp"

namespace kovrin::app {

struct PendingCrashReport {
  std::string message;                  // at most 500 characters, user paths redacted
  std::optional<std::string> location;  // "file.cpp:12"
  std::vector<std::string> backtrace_lines;
  std::string app_version;
  std::uint64_t timestamp_ms = 0;
  friend bool operator==(const PendingCrashReport&, const PendingCrashReport&) = default;
};

// The report of `info`: the message (a non-text payload gives "unknown panic") with user home
// paths redacted and cut to 500 characters; the location as the file's last component, ":"
// and the line ("[REDACTED]" for a file with no last component); the non-blank backtrace
// lines with user home paths redacted.
PendingCrashReport crash_report_from_panic(const PanicInfo& info, std::string app_version,
                                           std::int64_t now_ms);

// The report's record descriptor, the file form's and the crash-consent reply's.
extern const json::Type<PendingCrashReport> kPendingCrashReportJson;

// Compact JSON: message, location, backtraceLines, appVersion, timestampMs.
std::string serialize_pending_crash(const PendingCrashReport& report);
// Unknown members are skipped; location may be missing; the others are required, once each.
std::expected<PendingCrashReport, json::Error> parse_pending_crash(std::string_view text);

// Where reports go; settings of the build. Empty when the build names no service.
struct CrashEndpoint {
  std::string base_url;    // scheme and host
  std::string project_id;  // decimal
  std::string public_key;  // 32 lower-case hex digits
};
CrashEndpoint crash_endpoint();

// The event, as its pretty JSON text (keys in ascending byte order), with `event_id`.
std::string crash_event_json(const PendingCrashReport& report, std::string_view event_id);

// One HTTP exchange; reports go through the guarded client (guarded_crash_send).
using HttpSend = std::function<std::expected<HttpResponse, HttpError>(const HttpRequest&)>;

// The guarded public client with a 5-second limit, statuses of 400 and up not failures.
HttpSend guarded_crash_send();

// Posts the event to base_url + "/api/" + project_id + "/store/" through `send`. True when a
// response with a status below 400 came back; false for a failed exchange, a status of 400 or
// more, or an endpoint the build left empty.
bool send_pending_crash_report(const PendingCrashReport& report, const CrashEndpoint& endpoint,
                               const HttpSend& send);

}  // namespace kovrin::app
