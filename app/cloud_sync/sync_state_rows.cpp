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

}  // namespace kovrin::app
