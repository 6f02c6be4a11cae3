#include "app/event_auth/event_auth.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "base/json/writer.hpp"
#include "base/log.hpp"
#include "base/random.hpp"

namespace kovrin::app {
namespace {

constexpr std::string_view kTarget = "kovrin_local_lib::event_auth";
constexpr std::size_t kMaxMigrateWarnings = 100;

json::Value string_array(const std::vector<std::string>& items) {
  json::Array a;
  for (const auto& s : items) a.emplace_back(s);
  return a;
}

}  // namespace

namespace internal {

std::expected<std::string, std::string> make_event_nonce(const RandomSource& source) {
  auto bytes = source(32);
  if (!bytes || bytes->size() != 32)
    return std::unexpected(
        std::string("OS CSPRNG 不可用，无法生成事件认证 nonce——继续运行会静默关闭事件伪造防线"));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (unsigned char b : *bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xf]);
  }
  return out;
}

}  // namespace internal

const std::string& EVENT_NONCE() {
  static const std::string nonce = [] {
    auto n = internal::make_event_nonce(try_os_random_bytes);
    if (!n) {
      log_error(kTarget, n.error());
      std::fprintf(stderr, "%s\n", n.error().c_str());
      std::abort();
    }
    return std::move(*n);
  }();
  return nonce;
}

json::Value event_nonce() { return json::Value(EVENT_NONCE()); }

void emit_app_event(AppHandle& app, std::string_view event_name, json::Value payload) {
  if (!json::to_text(payload)) {
    log_warn(kTarget, fmt::format("[event_auth] 事件 {} payload 序列化失败，不投递", event_name));
    return;
  }
  if (!payload.is_object()) {
    log_warn(kTarget,
             fmt::format("[event_auth] 事件 {} 的 payload 不是 JSON 对象，无处注入 nonce，不投递",
                         event_name));
    return;
  }
  // A payload built with the member twice keeps no forged copy behind the real one.
  payload.set("__nonce", EVENT_NONCE());
  auto& members = payload.as_object();
  bool first = true;
  std::erase_if(members, [&first](const json::Member& m) {
    if (m.key != "__nonce") return false;
    return !std::exchange(first, false);
  });
  (void)app.emit_to("main", event_name, payload);  // undeliverable events are lost by design
}

MigrateProgressEvent migrate_completed_event(std::string old_path, std::string new_path,
                                             std::uint64_t questions_migrated,
                                             std::vector<std::string> warnings) {
  MigrateProgressEvent::Completed c;
  c.old_path = std::move(old_path);
  c.new_path = std::move(new_path);
  c.questions_migrated = questions_migrated;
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
  const auto& e = std::get<ScanResultEvent::Error>(event.value);
  return json::Object{
      {"status", "error"}, {"requestId", e.request_id}, {"error", serialize_app_error(e.error)}};
}

json::Value migrate_progress_json(const MigrateProgressEvent& event) {
  if (const auto* s = std::get_if<MigrateProgressEvent::Started>(&event.value))
    return json::Object{{"status", "started"}, {"path", s->path}};
  if (const auto* f = std::get_if<MigrateProgressEvent::Failed>(&event.value))
    return json::Object{{"status", "failed"}, {"path", f->path}, {"error", f->error}};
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
