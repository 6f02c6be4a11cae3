// The events a library scan and a library migration send to the interface:
// library://scan-result and library://migrate-progress, each tagged by "status".
//
//   kovrin::app::emit_scan_result(app, {ScanResultEvent::Success{request, report}});
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "app/error/app_error.hpp"
#include "app/event_auth/event_auth.hpp"
#include "app/index/scan_report.hpp"
#include "base/json/value.hpp"

namespace kovrin::app {

// The payload of library://scan-result, tagged by "status".
struct ScanResultEvent {
  struct Success {
    std::uint64_t request_id = 0;
    ScanReport report{};
  };
  struct Error {
    std::uint64_t request_id = 0;
    AppError error;
  };
  std::variant<Success, Error> value;
};

// The payload of library://migrate-progress, tagged by "status".
struct MigrateProgressEvent {
  struct Started {
    std::string path{};
  };
  struct Failed {
    std::string path{};
    std::string error{};
  };
  struct Completed {
    std::string old_path{};
    std::string new_path{};
    std::uint64_t questions_migrated = 0;
    std::vector<std::string> warnings{};   // at most the first 100
    std::uint64_t warnings_truncated = 0;  // how many more there were
  };
  std::variant<Started, Failed, Completed> value;
};

// A completed event carrying the first 100 of `warnings` and the count of the rest.
MigrateProgressEvent migrate_completed_event(std::string old_path, std::string new_path,
                                             std::uint64_t questions_migrated,
                                             std::vector<std::string> warnings);

// The report object: "count", "skipped", "duplicateId", "invalidUtf8Files", in this order.
json::Value scan_report_json(const ScanReport& report);

// The payloads' JSON objects (without the nonce).
json::Value scan_result_json(const ScanResultEvent& event);
json::Value migrate_progress_json(const MigrateProgressEvent& event);

// emit_app_event with "library://scan-result" / "library://migrate-progress".
void emit_scan_result(AppHandle& app, const ScanResultEvent& event);
void emit_migrate_progress(AppHandle& app, const MigrateProgressEvent& event);

}  // namespace kovrin::app
