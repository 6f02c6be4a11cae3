// What one pull did: nine counters and the questions it left unhandled, in the order the
// problems occurred; its JSON form is the pull command's reply.
//
//   PullReport report;
//   ... apply_pulled_changes(...) fills it ...
//   json::Writer w(out); serialize_pull_report(w, report);
//   // {"pulledNew":1,"pulledUpdated":0,...,"renamed":0,"unreadable":[]}
#pragma once

#include <cstdint>
#include <vector>

#include "app/cloud_sync/sync_records.hpp"

namespace kovrin::json {
class Writer;
}

namespace kovrin::app {

struct PullReport {
  std::uint64_t pulled_new = 0;
  std::uint64_t pulled_updated = 0;
  std::uint64_t media_hydrated = 0;
  std::uint64_t media_failed = 0;
  std::uint64_t deleted_local = 0;
  std::uint64_t merged_written = 0;
  std::uint64_t conflicts_written = 0;
  std::uint64_t skipped_conflict = 0;
  std::uint64_t renamed = 0;
  std::vector<QidReason> unreadable;
  friend bool operator==(const PullReport&, const PullReport&) = default;
};

// The object with the keys pulledNew, pulledUpdated, mediaHydrated, mediaFailed, deletedLocal,
// mergedWritten, conflictsWritten, skippedConflict, renamed, unreadable, in this order.
void serialize_pull_report(json::Writer& w, const PullReport& report);

}  // namespace kovrin::app
