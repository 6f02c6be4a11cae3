/*
 * Writes a pull report as one JSON object, the counters first and the unreadable questions last.
 */
#include "app/sync_pull/pull_report.hpp"

#include "base/json/writer.hpp"

namespace kovrin::app {

void serialize_pull_report(json::Writer& w, const PullReport& r) {
  w.begin_object();
  // Array order is the key order of the reply, so a counter added to the struct appears only once
  // it is listed here.
  const std::pair<const char*, std::uint64_t> counters[] = {
      {"pulledNew", r.pulled_new},
      {"pulledUpdated", r.pulled_updated},
      {"mediaHydrated", r.media_hydrated},
      {"mediaFailed", r.media_failed},
      {"deletedLocal", r.deleted_local},
      {"mergedWritten", r.merged_written},
      {"conflictsWritten", r.conflicts_written},
      {"skippedConflict", r.skipped_conflict},
      {"renamed", r.renamed},
  };
  for (const auto& [k, v] : counters) {
    w.key(k);
    w.unsigned_integer(v);
  }
  serialize_unreadable_field(w, r.unreadable);
  w.end_object();
}

}  // namespace kovrin::app
