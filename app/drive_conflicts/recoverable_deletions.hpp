// The recycle bin of question files that vanished from the library folder behind the program's
// back: the index still holds their `files` row and their questions' texts, from which a file
// can be written again; an entry can also be dismissed (remembered in
// <library>/.index/deletions-dismissed) or purged from the index for good.
//
//   auto gone = kovrin::app::recoverable_deletions(index);     // [{id, rel, preview}]
//   kovrin::app::restore_deleted_file(index, gone->front().id);  // the file is back, live again
//
// A restored file holds its questions' indexed texts in id order, joined by a line
// "%%KOVRIN-Q"; a file of one question gets back, byte for byte, what indexing trimmed off
// around its text where the index's record of the file pins it down. Failures are the E-CMD-IO
// errors of their texts (a poisoned lock is E-CMD-LOCK).
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "app/error/app_error.hpp"
#include "app/index/search_state.hpp"
#include "base/json/value.hpp"

namespace kovrin::app {

// One listed deletion; `id` and `rel` both hold the file's index path.
struct RecoverableDeletion {
  std::string id;
  std::string rel;
  std::string preview;  // the first 200 characters of the restored text
  friend bool operator==(const RecoverableDeletion&, const RecoverableDeletion&) = default;
};

// The characters of a restored text the list shows.
inline constexpr std::size_t kDeletionPreviewChars = 200;

// The indexed files missing on disk and not dismissed, in the order of `files`; each is marked
// deleted in the index as it is found (marks made before a failure stay).
std::expected<std::vector<RecoverableDeletion>, AppError> recoverable_deletions(LibIndex& index);

// Writes the file `id` back from the index and clears its deletion mark. Refuses an unsafe id
// and a symbolic link on the way with the path guard's text, an id without indexed texts with
// "无索引片段可重建：{id}", and a file that is there again with "目标文件已存在，未覆盖：{path}";
// the file is created whole or not at all.
std::expected<void, AppError> restore_deleted_file(LibIndex& index, std::string_view id);

// Adds `id` to the dismissed list (rewritten whole and atomically; an id already there leaves
// the file as it is), or with `permanent` removes the file's rows from the index in one
// transaction and leaves the list alone.
std::expected<void, AppError> dismiss_deleted_file(LibIndex& index, std::string_view id,
                                                   bool permanent);

// The commands on the library whose index `state` holds, under its lock for the whole run.
// list_recoverable_deletions replies with the JSON array of {id, rel, preview}.
std::expected<json::Value, AppError> list_recoverable_deletions(SearchState& state);
// Also holds the question write lock, taken after the state's.
std::expected<void, AppError> restore_from_backup(SearchState& state, std::string_view id);
std::expected<void, AppError> dismiss_deletion(SearchState& state, std::string_view id,
                                               bool permanent);

}  // namespace kovrin::app
