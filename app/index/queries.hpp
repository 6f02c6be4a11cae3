// Small queries on an open library index: pruning files the scan no longer saw, the file of a
// question id, stored content hashes, the folder-membership mirror, live counts, and the
// placeholder lists of SQL IN conditions.
//
//   auto counts = kovrin::app::index_counts(index);      // {live questions, live files}
//   std::string sql = "SELECT qid FROM docs WHERE qid IN (";
//   std::vector<kovrin::app::SqlParam> params;
//   kovrin::app::push_sql_in_list(sql, params, ids);     // "?,?,?" and three texts
//   sql += ")";
//
// "Live" leaves out the questions of files marked deleted (`files.tombstoned` = 1). Every
// failure is SQLite's message text. The caller has exclusive use of the connection.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "app/db/sqlite.hpp"
#include "app/index/index_error.hpp"
#include "app/index/lib_db.hpp"
#include "app/index/sql.hpp"

namespace kovrin::app {

// The `files` paths that are not in `seen`, in the order SQLite returns them (tombstoned
// files included).
std::expected<std::vector<std::string>, IndexError> list_indexed_paths(
    LibIndex& index, std::span<const std::string> seen);

// Prunes the files not in `seen`: those in `keep` are marked deleted, all others are removed
// from the index with their question rows; all of it in one transaction, or nothing on
// failure. Gives the number of files removed (marked ones are not counted). Nothing stale:
// 0 without a transaction. With `still_there`, the stale paths are listed again inside a
// write transaction (BEGIN IMMEDIATE, so no other writer indexes a file meanwhile) and a path
// it answers true for is left as it is: a file that another writer put in place after the
// caller's walk is not taken for a deleted one.
std::expected<std::uint64_t, IndexError> tombstone_files(
    LibIndex& index, std::span<const std::string> seen, const std::unordered_set<std::string>& keep,
    const std::function<bool(const std::string& path)>& still_there = {});

// The `src_file` of the question's `docs` row, tombstoned files included; none when the id is
// not indexed.
std::expected<std::optional<std::string>, IndexError> src_file_of_qid(LibIndex& index,
                                                                      std::string_view qid);

// The stored content hash of each requested id that belongs to a live question, ordered by
// id. Sent in statements of at most 500 ids; an empty list runs no statement.
std::expected<std::map<std::string, std::string>, IndexError> fetch_content_hashes(
    LibIndex& index, std::span<const std::string> qids);

// The question text (`docs.raw`) of each requested id that belongs to a live question, ordered
// by id; sent as fetch_content_hashes sends its ids.
std::expected<std::map<std::string, std::string>, IndexError> fetch_question_raws(
    LibIndex& index, std::span<const std::string> qids);

// Calls `on_raw` with the question text of each live question of `subject` (and of `chapter`
// when one is given), counting a question once even when its id also sits in another live
// file. Stops at the first database failure, whose message it gives.
std::expected<void, IndexError> for_each_live_raw_in_scope(
    LibIndex& index, const std::string& subject, const std::optional<std::string>& chapter,
    const std::function<void(const std::string& raw)>& on_raw);

// The (id, question text) of every live `docs` row, in the order SQLite returns them.
std::expected<std::vector<std::pair<std::string, std::string>>, IndexError> live_question_raws(
    LibIndex& index);

struct IndexCounts {
  std::int64_t questions = 0;  // live rows of `questions`
  std::int64_t files = 0;      // `files` rows not marked deleted
  friend bool operator==(const IndexCounts&, const IndexCounts&) = default;
};

// The number of live questions and of live files.
std::expected<IndexCounts, IndexError> index_counts(LibIndex& index);

// Whether the index lists any file at all (deleted ones included): an index that lists none
// has not been built, and cannot tell what a library's questions hold.
std::expected<bool, IndexError> index_lists_files(LibIndex& index);

// The (id, question text) of every live `docs` row whose id has a `questions` row whose
// `tags` match the LIKE pattern `tags_like` (escape character "\"), ordered by id.
std::expected<std::vector<std::pair<std::string, std::string>>, IndexError> live_raws_tagged(
    LibIndex& index, std::string_view tags_like);

// What the folder commands keep in `folder_members` beside `folders.json`. Each fails with
// SQLite's message; the ones of several statements run them in one transaction and leave the
// table as it was on failure.

// The ids of the folders that hold the question, in the order SQLite returns them.
std::expected<std::vector<std::string>, IndexError> folders_holding_question(LibIndex& index,
                                                                             std::string_view qid);

// Adds the pair; a pair already present is kept as it is.
std::expected<void, IndexError> add_folder_member(LibIndex& index, std::string_view folder_id,
                                                  std::string_view qid);

// Removes the pair.
std::expected<void, IndexError> remove_folder_member(LibIndex& index, std::string_view folder_id,
                                                     std::string_view qid);

// Removes every pair of the folders `folder_ids` (a deleted folder and its subfolders).
std::expected<void, IndexError> remove_folders_members(LibIndex& index,
                                                       std::span<const std::string> folder_ids);

// Makes `folder_ids` the folders that hold the question: its other pairs are removed.
std::expected<void, IndexError> set_question_folders(LibIndex& index, std::string_view qid,
                                                     std::span<const std::string> folder_ids);

using FolderMemberPair = std::pair<std::string_view, std::string_view>;  // folder id, qid

namespace index_internal {
// Replaces the content of `folder_members` by `pairs`, in order, in one transaction.
std::expected<void, IndexError> replace_folder_members(LibIndex& index,
                                                       std::span<const FolderMemberPair> pairs);
}  // namespace index_internal

// Appends the (folder id, question id) pairs of `folders` to `pairs`, depth first, a folder's
// own items before its children's. `Node` is the folder-tree node: `id` (text), `items`
// (question ids) and `children` (nodes).
template <class Node>
void collect_folder_members(std::span<const Node> folders, std::vector<FolderMemberPair>& pairs) {
  for (const Node& f : folders) {
    for (const auto& qid : f.items) pairs.emplace_back(f.id, qid);
    collect_folder_members(std::span<const Node>(f.children), pairs);
  }
}

// Replaces the content of `folder_members` by the pairs of `folders` (see
// collect_folder_members; a pair already present is skipped) in one transaction; on failure
// the table keeps its previous content.
template <class Node>
std::expected<void, IndexError> rebuild_folder_members(LibIndex& index,
                                                       std::span<const Node> folders) {
  std::vector<FolderMemberPair> pairs;
  collect_folder_members(folders, pairs);
  return index_internal::replace_folder_members(index, pairs);
}

}  // namespace kovrin::app
