// The weekly snapshot of a library after a scan installed its index: due when the time in
// `.index/.last-snapshot` is more than seven days old or cannot be read; taken on a thread of
// its own so the scan does not wait; a failure is logged and counted in telemetry only.
//
//   kovrin::app::maybe_spawn_background_snapshot(library_root);
//
// At most one snapshot of a library runs at a time in the process.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/os.hpp"

namespace kovrin::app {

inline constexpr std::uint64_t kSnapshotIntervalSecs = 604800;

// Whether a snapshot is due at `now` (Unix seconds) for the marker text, none when the marker
// could not be read: due without a marker, when its text trimmed of white space is not an
// unsigned 64-bit decimal (a leading "+" allowed), or when it is more than the interval older
// than `now` (a marker in the future counts as age 0).
bool snapshot_due(const std::optional<std::string>& marker, std::uint64_t now);

using SnapshotFunction =
    std::function<std::expected<std::filesystem::path, std::string>(const std::filesystem::path&)>;

// What a background snapshot runs; tests put in their own.
struct BackgroundSnapshotHooks {
  SnapshotFunction snapshot;   // empty: snapshot_library
  ThreadStarter start_thread;  // empty: start_detached_thread
};

enum class SnapshotStart { NotDue, Started, AlreadyRunning, StartFailed };

// Reads the marker of `folder` and, when a snapshot is due and none of this library is
// running, starts run_background_snapshot on a new thread and returns at once. A thread that
// cannot be started counts as a failed snapshot. Never fails.
SnapshotStart maybe_spawn_background_snapshot(std::filesystem::path folder,
                                              const BackgroundSnapshotHooks& hooks = {});

// The snapshot thread's body: runs the snapshot; a failure logs "E-BG-SNAPSHOT: 后台快照失败：
// <text>" at error level and records the telemetry event "task.failed". Never throws.
void run_background_snapshot(const std::filesystem::path& folder, const SnapshotFunction& snapshot);

}  // namespace kovrin::app
