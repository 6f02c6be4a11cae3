// Cloud conflict copies: when a pull cannot put a cloud change over a local edit, the question
// file stays as it is and the two texts and the merge result go side by side into
// <library>/.index/sync-conflicts/<cloud question id>/: `mine.kvq`, `theirs.kvq` (both replaced
// by every later conflict of the question) and one merged copy per conflict, named by the
// 20-digit millisecond time and "-source (云端冲突副本).kvq". Also the listing of those copies
// for the interface and two services of the resolution.
//
//   auto copy = kovrin::app::write_conflict_copies(root, "c-1", mine, theirs, merged);
//   // root/.index/sync-conflicts/c-1/00000001700000000123-source (云端冲突副本).kvq
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/cloud_sync/cloud_conflict_folder.hpp"
#include "app/cloud_sync/sync_db.hpp"
#include "app/cloud_sync/sync_records.hpp"
#include "app/db/sqlite.hpp"
#include "app/error/app_error.hpp"
#include "app/index/lib_db.hpp"
#include "app/index/search_state.hpp"
#include "app/sync_pull/pull_report.hpp"

namespace kovrin::json {
class Writer;
}

namespace kovrin::app {

// Writes the three files and gives the merged copy's full path. The cloud id must be one plain
// path component; failures are E-CMD-IO "建冲突副本目录失败：…", "写 mine 副本失败：…",
// "写 theirs 副本失败：…" or "写冲突副本失败：…", and what earlier steps wrote stays. When the
// folder already holds this very conflict unsettled (the same three texts), nothing is written,
// that copy's path is given and *already_waiting (when given) is set.
std::expected<std::filesystem::path, AppError> write_conflict_copies(
    const std::filesystem::path& root, std::string_view cloud_id, std::string_view mine,
    std::string_view theirs, std::string_view merged, bool* already_waiting = nullptr);

// write_conflict_copies with the file's text as it is now as mine; counts conflictsWritten or
// lists the question in `unreadable` ("读取并发冲突副本最新内容失败：…", "写并发冲突副本失败：…").
void write_concurrent_conflict_copies(const std::filesystem::path& root,
                                      const std::filesystem::path& file, const ChangeEntry& change,
                                      std::string_view theirs, std::string_view merged,
                                      PullReport& report);

// The file's text after the path guard, or none for any failure.
std::optional<std::string> read_guarded_text(const std::filesystem::path& root,
                                             const std::filesystem::path& path);

// One listed merged copy.
struct SyncConflictEntry {
  std::string cloud_uuid;
  std::optional<std::string> local_qid;
  std::string copy_rel;
  std::optional<std::string> mine;
  std::optional<std::string> theirs;
  std::optional<std::string> merged;
  friend bool operator==(const SyncConflictEntry&, const SyncConflictEntry&) = default;
};

// Compact object: cloudUuid, localQid, copyRel, mine, theirs, merged (null for absent values).
void serialize_sync_conflict_entry(json::Writer& w, const SyncConflictEntry& entry);

// The merged copies under the library's conflict folder, in listing order, each with its
// question's local id from `db`. A missing or unreadable folder lists nothing.
std::expected<std::vector<SyncConflictEntry>, AppError> list_sync_conflicts(
    const std::filesystem::path& root, Connection& db);

// The command: the library loaded in `state`, its uuid, its sync.db, then the listing.
std::expected<std::vector<SyncConflictEntry>, AppError> cloud_sync_list_conflicts(
    SearchState& state, const SyncDbHost& host);

// Re-indexes root/<rel_path> in `index` after a resolution wrote it.
std::expected<void, AppError> refresh_index_after_resolution(const std::filesystem::path& root,
                                                             LibIndex& index,
                                                             std::string_view rel_path);

// E-CMD-IO "账本里没有 <id> 的同步状态".
AppError missing_sync_state_error(std::string_view cloud_id);

// The library's uuid for the sync commands: the meta's failure as E-CMD-IO, a meta without uuid
// as E-CMD-SYNC-NO-UUID.
std::expected<std::string, AppError> library_sync_uuid(const std::filesystem::path& root);

}  // namespace kovrin::app
