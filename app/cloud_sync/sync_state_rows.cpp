/*
 * Turns rows of the sync state database into structs and stops at the first column that fails to
 * read. One mapper reads by column index and reports its own errors; the other collects its reads
 * in a RowReader and lets finish decide.
 */
#include "app/cloud_sync/sync_state_rows.hpp"

namespace kovrin::app {

std::expected<SyncStateRow, DbError> sync_state_from_row(const Statement& row) {
  SyncStateRow r;
  std::string* texts[] = {&r.cloud_uuid, &r.local_qid, &r.rel_path, &r.base_hash};
  for (int i = 0; i < 4; ++i) {
    auto v = row.read_text(i);
    if (!v) return std::unexpected(v.error());
    *texts[i] = std::move(*v);
  }
  auto rev = row.read_int(4);
  if (!rev) return std::unexpected(rev.error());
  auto at = row.read_int(5);
  if (!at) return std::unexpected(at.error());
  r.base_rev = *rev;
  r.synced_at = *at;
  return r;
}

std::expected<std::vector<SyncStateRow>, DbError> collect_sync_state_rows(Statement& st) {
  return collect_rows<SyncStateRow>(st, sync_state_from_row);
}

std::expected<std::vector<SyncTombstoneRow>, DbError> collect_sync_tombstone_rows(Statement& st) {
  return collect_rows<SyncTombstoneRow>(st, [](const Statement& r) {
    SyncTombstoneRow row;
    // The reader fills an integer, so the flag passes through a local: 2 and -1 become true, 0
    // false.
    std::int64_t pushed = 0;
    RowReader rd(r);
    rd.text(0, row.cloud_uuid)
        .text(1, row.local_qid)
        .integer(2, row.deleted_at)
        .text(3, row.device_id)
        .integer(4, pushed);
    row.pushed = pushed != 0;
    return rd.finish(std::move(row));
  });
}

}  // namespace kovrin::app
