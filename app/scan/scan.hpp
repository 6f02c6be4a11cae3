// The library scan and the index rebuild: the interface commands `scan_library` (answers at
// once with a request number; the scan runs on a thread of its own and reports by the event
// "library://scan-result") and `rebuild_index` (rebuilds within the call and replies with the
// scan report), and the scan thread, which migrates an old-layout library first, builds the
// index, re-checks the library and installs the index for search when no newer request came.
//
//   ScanContext ctx = ...;                       // the shell's states and services
//   auto reply = kovrin::app::scan_library(ctx, "/data/数学.library");   // e.g. 7
//
// Scans of one library share one thread; a rebuild and a scan of one library exclude each
// other. Handlers take decoded arguments and give the JSON reply or an AppError.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <variant>

#include "app/error/app_error.hpp"
#include "app/index/search_state.hpp"
#include "app/library/library_file_ops.hpp"
#include "app/scan/background_snapshot.hpp"
#include "app/scan/scan_events.hpp"
#include "app/scan/scan_state.hpp"
#include "base/json/value.hpp"
#include "base/os.hpp"

namespace kovrin::app {

// What scans and rebuilds use of the application: the window for events, the managed states
// and the shell's services. Copies share the states.
struct ScanContext {
  std::shared_ptr<AppHandle> app;
  std::shared_ptr<ScanGeneration> generation;
  std::shared_ptr<InFlightScans> in_flight;
  std::shared_ptr<RebuildInFlight> rebuilds;
  std::shared_ptr<SearchState> search;
  // The descriptor and folder operations (default_library_file_ops() outside tests).
  LibraryFileOps file_ops;
  // Lets the web interface load files anywhere below the folder; empty when there is no
  // window shell.
  std::function<std::expected<void, std::string>(const std::filesystem::path&)>
      allow_asset_directory;
  // How the scan thread is started (start_detached_thread when empty).
  ThreadStarter start_thread;
  BackgroundSnapshotHooks snapshot_hooks;
};

// A fresh context with new, empty states and the library's own file operations.
ScanContext make_scan_context(std::shared_ptr<AppHandle> app);

// What a scan thread receives.
struct ScanJob {
  ScanContext ctx;
  std::filesystem::path key;  // directory_of_path of the path as sent
  std::string path;           // exactly as the interface sent it
  std::uint64_t request = 0;  // owner request number
};

// Command `scan_library`: restores an interrupted structure migration beside `path` first
// (its failure fails the command), refuses a folder that is not a library root
// (E-CMD-NOT-LIBRARY-ROOT) and a library being rebuilt (E-CMD-IO), then numbers the request.
// A scan already running for the library is joined: its request number is the reply and no
// thread starts. Otherwise a scan thread is started and the new number is the reply; when the
// thread cannot be started the registration is undone and the command fails with E-CMD-IO.
std::expected<json::Value, AppError> scan_library(const ScanContext& ctx, const std::string& path);

// Command `rebuild_index`: refuses a path that does not exist, a library already being
// rebuilt and one being scanned (E-CMD-IO); otherwise empties SearchState, deletes lib.db
// with its journal files, builds the index again and installs it, holding SearchState
// throughout. Replies with the scan report object; a failed build leaves SearchState empty.
std::expected<json::Value, AppError> rebuild_index(const ScanContext& ctx,
                                                   const std::string& lib_path);

// The scan thread's body for one job: structure migration, build, count, root re-check,
// install when still the newest request, asset scope, snapshot, and exactly one result event
// for the owner request, also when something throws. Releases the job's in-flight entry last.
void run_library_scan(ScanJob job) noexcept;

// Outcome of the structure migration before a scan.
struct ScanRootUnchanged {};
struct ScanRootMigrated {
  std::filesystem::path new_root;
};
struct ScanAborted {};
using MigrateBeforeScan = std::variant<ScanRootUnchanged, ScanRootMigrated, ScanAborted>;

// Migrates an old-layout (schema "0.1") library before its scan, reporting progress with
// "library://migrate-progress": nothing is sent for a current library; "started", then
// "completed" (scan the new root) or "failed" (scan the old library as it is). Only a failed
// rollback aborts the scan, after sending "failed" and the "error" scan result.
MigrateBeforeScan migrate_before_scan(const ScanJob& job);

// How long the scan waits between the re-checks of the library marker after a build.
inline constexpr std::chrono::milliseconds kRootRecheckPause{250};
inline constexpr int kRootRecheckAttempts = 3;

}  // namespace kovrin::app
