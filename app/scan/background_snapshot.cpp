#include "app/scan/background_snapshot.hpp"

#include <charconv>
#include <exception>
#include <mutex>
#include <set>
#include <utility>

#include "app/index/build.hpp"
#include "app/library/snapshot.hpp"
#include "app/scan/scan_state.hpp"
#include "base/atomic_file.hpp"
#include "base/log.hpp"
#include "base/telemetry.hpp"
#include "base/text.hpp"

namespace kovrin::app {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLog = "kovrin_local_lib::commands::scan_cmds";

// Libraries whose snapshot thread is running. The marker is written only when a snapshot
// ends, so two scans finishing close together would otherwise both start one.
std::mutex g_running_mu;
std::set<fs::path, LibraryKeyLess> g_running;

class RunningEntry {
 public:
  explicit RunningEntry(fs::path key) : key_(std::move(key)) {}
  ~RunningEntry() {
    std::lock_guard lock(g_running_mu);
    g_running.erase(key_);
  }
  RunningEntry(const RunningEntry&) = delete;
  RunningEntry& operator=(const RunningEntry&) = delete;

 private:
  fs::path key_;
};

std::optional<std::uint64_t> parse_marker(std::string_view text) {
  std::string_view s = trim(text);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<std::string> read_marker(const fs::path& folder) {
  auto bytes = read_file_bytes(folder / ".index" / ".last-snapshot");
  if (!bytes || !is_valid_utf8(*bytes)) return std::nullopt;
  return std::move(*bytes);
}

void report_failure(std::string_view text) {
  log_error(kLog, "E-BG-SNAPSHOT: 后台快照失败：" + std::string(text));
  emit_telemetry_event(
      "task.failed",
      json::Object{{"taskName", "background_snapshot"}, {"attempt", 1}, {"retryable", false}});
}

}  // namespace

bool snapshot_due(const std::optional<std::string>& marker, std::uint64_t now) {
  if (!marker) return true;
  auto last = parse_marker(*marker);
  if (!last) return true;
  const std::uint64_t age = now > *last ? now - *last : 0;
  return age > kSnapshotIntervalSecs;
}

void run_background_snapshot(const fs::path& folder, const SnapshotFunction& snapshot) {
  try {
    auto r = snapshot ? snapshot(folder) : snapshot_library(folder);
    if (!r) report_failure(r.error().message);
  } catch (const std::exception& e) {
    report_failure(e.what());
  } catch (...) {
    report_failure("unknown failure");
  }
}

SnapshotStart maybe_spawn_background_snapshot(fs::path folder,
                                              const BackgroundSnapshotHooks& hooks) {
  try {
    if (!snapshot_due(read_marker(folder), now_unix_secs())) return SnapshotStart::NotDue;
    {
      std::lock_guard lock(g_running_mu);
      if (!g_running.insert(folder).second) return SnapshotStart::AlreadyRunning;
    }
    auto entry = std::make_shared<RunningEntry>(folder);
    SnapshotFunction snapshot = hooks.snapshot;
    auto body = [folder, snapshot, entry]() mutable {
      run_background_snapshot(folder, snapshot);
      entry.reset();
    };
    auto started = hooks.start_thread ? hooks.start_thread(std::move(body))
                                      : start_detached_thread(std::move(body));
    if (!started) {
      entry.reset();
      report_failure(started.error());
      return SnapshotStart::StartFailed;
    }
    return SnapshotStart::Started;
  } catch (const std::exception& e) {
    report_failure(e.what());
    return SnapshotStart::StartFailed;
  }
}

}  // namespace kovrin::app
