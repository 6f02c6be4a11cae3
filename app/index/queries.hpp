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
#include "app/index/lib_db.hpp"
#include "app/index/sql.hpp"

namespace kovrin::app {

// The `files` paths that are not in `seen`, in the order SQLite returns them (tombstoned
// files included).
std::expected<std::vector<std::string>, std::string> list_indexed_paths(
    LibIndex& index, std::span<const std::string> seen);

// Prunes the files not in `seen`: those in `keep` are marked deleted, all others are removed
// from the index with their question rows; all of it in one transaction, or nothing on
// failure. Gives the number of files removed (marked ones are not counted). Nothing stale:
// 0 without a transaction.
std::expected<std::uint64_t, std::string> tombstone_files(
    LibIndex& index, std::span<const std::string> seen,
    const std::unordered_set<std::string>& keep);

// The `src_file` of the question's `docs` row, tombstoned files included; none when the id is
// not indexed.
std::expected<std::optional<std::string>, std::string> src_file_of_qid(LibIndex& index,
                                                                       std::string_view qid);

// The stored content hash of each requested id that belongs to a live question, ordered by
// id. Sent in statements of at most 500 ids; an empty list runs no statement.
std::expected<std::map<std::string, std::string>, std::string> fetch_content_hashes(
    LibIndex& index, std::span<const std::string> qids);

// The question text (`docs.raw`) of each requested id that belongs to a live question, ordered
// by id; sent as fetch_content_hashes sends its ids.
std::expected<std::map<std::string, std::string>, std::string> fetch_question_raws(
    LibIndex& index, std::span<const std::string> qids);

// Calls `on_raw` with the question text of each live question of `subject` (and of `chapter`
// when one is given), counting a question once even when its id also sits in another live
// file. Stops at the first database failure, whose message it gives.
std::expected<void, std::string> for_each_live_raw_in_scope(
    LibIndex& index, const std::string& subject, const std::optional<std::string>& chapter,
    const std::function<void(const std::string& raw)>& on_raw);

// The (id, question text) of every live `docs` row, in the order SQLite returns them.
std::expected<std::vector<std::pair<std::string, std::string>>, std::string> live_question_raws(
    LibIndex& index);

struct IndexCounts {
  std::int64_t questions = 0;  // live rows of `questions`
  std::int64_t files = 0;      // `files` rows not marked deleted
  friend bool operator==(const IndexCounts&, const IndexCounts&) = default;
};

// The number of live questions and of live files.
std::expected<IndexCounts, std::string> index_counts(LibIndex& index);

namespace index_internal {
std::expected<void, std::string> insert_folder_member(Connection& conn, std::string_view folder_id,
                                                      std::string_view qid);
std::expected<void, std::string> begin_deferred(Connection& conn);
std::expected<void, std::string> clear_folder_members(Connection& conn);
std::expected<void, std::string> commit_or_rollback(Connection& conn,
                                                    std::expected<void, std::string> body);
}  // namespace index_internal

// Inserts the (folder id, question id) pairs of `folders` into `folder_members`, depth first,
// a folder's own items before its children's; a pair already present is skipped. Runs inside
// the caller's open transaction; the first failure ends the walk. `Node` is the folder-tree
// node: `id` (text), `items` (question ids) and `children` (nodes).
template <class Node>
std::expected<void, std::string> insert_folder_members(std::span<const Node> folders,
                                                       Connection& conn) {
  for (const Node& f : folders) {
    for (const auto& qid : f.items)
      if (auto r = index_internal::insert_folder_member(conn, f.id, qid); !r) return r;
    if (auto r = insert_folder_members(std::span<const Node>(f.children), conn); !r) return r;
  }
  return {};
}

// Replaces the content of `folder_members` by the pairs of `folders` in one transaction; on
// failure the table keeps its previous content.
template <class Node>
std::expected<void, std::string> rebuild_folder_members(LibIndex& index,
                                                        std::span<const Node> folders) {
  if (auto r = index_internal::begin_deferred(index.conn); !r) return r;
  auto body = index_internal::clear_folder_members(index.conn);
  if (body) body = insert_folder_members(folders, index.conn);
  return index_internal::commit_or_rollback(index.conn, std::move(body));
}

}  // namespace kovrin::app
