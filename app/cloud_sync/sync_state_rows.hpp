// Rows of the per-library sync state database: what was last synchronised for each question
// and the deletions still to be pushed.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "app/db/rows.hpp"

namespace kovrin::app {

struct SyncStateRow {
  std::string cloud_uuid;
  std::string local_qid;
  std::string rel_path;
  std::string base_hash;
  std::int64_t base_rev = 0;
  std::int64_t synced_at = 0;
  bool operator==(const SyncStateRow&) const = default;
};

struct SyncTombstoneRow {
  std::string cloud_uuid;
  std::string local_qid;
  std::int64_t deleted_at = 0;
  std::string device_id;
  bool pushed = false;
  bool operator==(const SyncTombstoneRow&) const = default;
};

// Maps the current row of a query selecting cloud_uuid, local_qid, rel_path, base_hash,
// base_rev, synced_at (in that order). Columns 0-3 are read as texts, 4 and 5 as integers, in
// order; the first failing read is the result.
std::expected<SyncStateRow, DbError> sync_state_from_row(const Statement& row);

// sync_state rows, each through sync_state_from_row.
std::expected<std::vector<SyncStateRow>, DbError> collect_sync_state_rows(Statement& st);

// sync_tombstone: 0 cloud_uuid, 1 local_qid texts, 2 deleted_at int, 3 device_id text,
// 4 pushed int (non-zero is true).
std::expected<std::vector<SyncTombstoneRow>, DbError> collect_sync_tombstone_rows(Statement& st);

}  // namespace kovrin::app
