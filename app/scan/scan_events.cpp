/*
 * Turns the outcome of a scan or a migration into a JSON payload and sends it to the interface.
 * The active alternative of an event's variant decides the "status" tag and which keys follow it.
 * Each emit function converts the typed event first and passes the finished object to
 * emit_app_event, so the conversions can be used without an app. A completed migration should be
 * built by migrate_completed_event, since the JSON step copies whatever warnings it is given and
 * applies no limit.
 */
#include "app/scan/scan_events.hpp"

#include <utility>

namespace kovrin::app {
namespace {

constexpr std::size_t kMaxMigrateWarnings = 100;

json::Value string_array(const std::vector<std::string>& items) {
  json::Array a;
  for (const auto& s : items) a.emplace_back(s);
  return a;
}

}  // namespace

MigrateProgressEvent migrate_completed_event(std::string old_path, std::string new_path,
                                             std::uint64_t questions_migrated,
                                             std::vector<std::string> warnings) {
  MigrateProgressEvent::Completed c;
  c.old_path = std::move(old_path);
  c.new_path = std::move(new_path);
  c.questions_migrated = questions_migrated;
  // For 250 warnings this stores 150 and keeps the first 100; for exactly 100 the branch is
  // skipped and the count stays 0. The subtraction must come before resize, which changes size().
  if (warnings.size() > kMaxMigrateWarnings) {
    c.warnings_truncated = warnings.size() - kMaxMigrateWarnings;
    warnings.resize(kMaxMigrateWarnings);
  }
  c.warnings = std::move(warnings);
  return {std::move(c)};
}

json::Value scan_report_json(const ScanReport& report) {
  return json::Object{{"count", report.count},
                      {"skipped", report.skipped},
                      {"duplicateId", report.duplicate_id},
                      {"invalidUtf8Files", string_array(report.invalid_utf8_files)}};
}

json::Value scan_result_json(const ScanResultEvent& event) {
  if (const auto* s = std::get_if<ScanResultEvent::Success>(&event.value)) {
    return json::Object{{"status", "success"},
                        {"requestId", s->request_id},
                        {"report", scan_report_json(s->report)}};
  }
  // Success has returned above, so Error is what remains; a third alternative added to the variant
  // would make std::get throw here.
  const auto& e = std::get<ScanResultEvent::Error>(event.value);
  return json::Object{
      {"status", "error"}, {"requestId", e.request_id}, {"error", serialize_app_error(e.error)}};
}

json::Value migrate_progress_json(const MigrateProgressEvent& event) {
  if (const auto* s = std::get_if<MigrateProgressEvent::Started>(&event.value))
    return json::Object{{"status", "started"}, {"path", s->path}};
  if (const auto* f = std::get_if<MigrateProgressEvent::Failed>(&event.value))
    return json::Object{{"status", "failed"}, {"path", f->path}, {"error", f->error}};
  // Started and Failed have returned by now, which leaves Completed for this std::get.
  const auto& c = std::get<MigrateProgressEvent::Completed>(event.value);
  return json::Object{{"status", "completed"},
                      {"oldPath", c.old_path},
                      {"newPath", c.new_path},
                      {"questionsMigrated", c.questions_migrated},
                      {"warnings", string_array(c.warnings)},
                      {"warningsTruncated", c.warnings_truncated}};
}

void emit_scan_result(AppHandle& app, const ScanResultEvent& event) {
  emit_app_event(app, "library://scan-result", scan_result_json(event));
}

void emit_migrate_progress(AppHandle& app, const MigrateProgressEvent& event) {
  emit_app_event(app, "library://migrate-progress", migrate_progress_json(event));
}

}  // namespace kovrin::app
