// The process-wide states that library scans and index rebuilds share: the request counter
// and the scans and rebuilds in flight per library, beside SearchState (the open index that
// search reads, app/library/search_state.hpp). The desktop shell registers one of each at
// start-up and hands them to the commands; the scan thread keeps shared handles because it
// outlives the command call.
//
//   auto scans = kovrin::app::lock_ignoring_poison(in_flight.scans);
//   bool running = scans->contains(kovrin::app::directory_of_path(path));
//
// Lock order: RebuildInFlight before InFlightScans; SearchState before InFlightScans.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include "app/index/lib_db.hpp"
#include "app/index/search_state.hpp"
#include "base/poison_mutex.hpp"

namespace kovrin::app {

// Orders library keys as paths, component by component, so "/a/lib/" and "/a/lib" (or
// "/a/./lib") are one library.
struct LibraryKeyLess {
  bool operator()(const std::filesystem::path& a, const std::filesystem::path& b) const;
};

// The library key of a path: the path itself when it names an existing directory (links
// followed), else its parent directory, or the path itself when it has no parent.
std::filesystem::path directory_of_path(const std::filesystem::path& path);

// Numbers the scan requests; the first request of a process gets 1. Incremented only while
// InFlightScans is held.
struct ScanGeneration {
  std::atomic<std::uint64_t> value{0};
};

// The scan running for one library.
struct InFlightScan {
  std::uint64_t owner = 0;   // request number of the scan thread
  std::uint64_t latest = 0;  // request number of the newest call for the library
  friend bool operator==(const InFlightScan&, const InFlightScan&) = default;
};

struct InFlightScans {
  PoisonMutex<std::map<std::filesystem::path, InFlightScan, LibraryKeyLess>> scans;
};

// Libraries whose index is being rebuilt.
struct RebuildInFlight {
  PoisonMutex<std::set<std::filesystem::path, LibraryKeyLess>> keys;
};

// The lock of a set that stays valid when a holder failed: the in-flight sets are only ever
// changed by single inserts and erases, so a poisoned one is used as it is.
template <class T>
typename PoisonMutex<T>::Guard lock_ignoring_poison(PoisonMutex<T>& m) {
  auto held = m.lock();
  if (held) return std::move(*held);
  return std::move(held.error().guard);
}

// Removes the entry of `key` when its owner is `request` (a newer scan of the library may
// own it by now).
void end_scan_in_flight(InFlightScans& scans, const std::filesystem::path& key,
                        std::uint64_t request);

// Removes `key` from the rebuilds in flight.
void end_rebuild_in_flight(RebuildInFlight& rebuilds, const std::filesystem::path& key);

// Held by a scan thread from its first step; its release (end_scan_in_flight) runs on every
// way out, unwinding included.
class ScanInFlightGuard {
 public:
  ScanInFlightGuard(std::shared_ptr<InFlightScans> scans, std::filesystem::path key,
                    std::uint64_t request)
      : scans_(std::move(scans)), key_(std::move(key)), request_(request) {}
  ~ScanInFlightGuard() {
    if (scans_) end_scan_in_flight(*scans_, key_, request_);
  }
  ScanInFlightGuard(const ScanInFlightGuard&) = delete;
  ScanInFlightGuard& operator=(const ScanInFlightGuard&) = delete;

 private:
  std::shared_ptr<InFlightScans> scans_;
  std::filesystem::path key_;
  std::uint64_t request_;
};

// Held by an index rebuild while its key is in RebuildInFlight; released by
// end_rebuild_in_flight.
class RebuildInFlightGuard {
 public:
  RebuildInFlightGuard(RebuildInFlight& rebuilds, std::filesystem::path key)
      : rebuilds_(&rebuilds), key_(std::move(key)) {}
  ~RebuildInFlightGuard() { end_rebuild_in_flight(*rebuilds_, key_); }
  RebuildInFlightGuard(const RebuildInFlightGuard&) = delete;
  RebuildInFlightGuard& operator=(const RebuildInFlightGuard&) = delete;

 private:
  RebuildInFlight* rebuilds_;
  std::filesystem::path key_;
};

}  // namespace kovrin::app
