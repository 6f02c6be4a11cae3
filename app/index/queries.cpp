#include "app/index/queries.hpp"

#include <algorithm>
#include <functional>
#include <initializer_list>
#include <type_traits>
#include <utility>

#include "app/db/rows.hpp"
#include "app/index/index_internal.hpp"
#include "app/index/sql.hpp"
#include "app/index/storage.hpp"
#include "app/sqlite_util/row_readers.hpp"

namespace kovrin::app {

namespace {

constexpr std::size_t kInListChunk = 500;

std::expected<std::int64_t, IndexError> single_count(Connection& conn, std::string_view sql) {
  auto st = conn.prepare(sql);
  if (!st) return std::unexpected(IndexError(st.error()));
  auto row = st->step();
  if (!row) return std::unexpected(IndexError(row.error()));
  if (!*row) return std::unexpected(std::string("no row"));
  auto n = st->read_int(0);
  if (!n) return std::unexpected(IndexError(n.error()));
  return *n;
}

constexpr std::string_view kInsertFolderMember =
    "INSERT OR IGNORE INTO folder_members(folder_id, qid) VALUES (?1, ?2)";

// Runs one statement with text parameters bound as ?1, ?2, ….
std::expected<void, IndexError> run_text_statement(Connection& conn, std::string_view sql,
                                                   std::initializer_list<std::string_view> params) {
  auto st = conn.prepare(sql);
  if (!st) return std::unexpected(IndexError(st.error()));
  int i = 1;
  for (std::string_view p : params) {
    if (auto b = st->bind_text(i++, p); !b) return std::unexpected(IndexError(b.error()));
  }
  if (auto r = st->execute(); !r) return std::unexpected(IndexError(r.error()));
  return {};
}

// Runs `body` between "BEGIN DEFERRED" and "COMMIT"; rolls back when anything fails.
std::expected<void, IndexError> in_deferred_transaction(
    Connection& conn, const std::function<std::expected<void, IndexError>()>& body) {
  if (auto b = conn.execute_batch("BEGIN DEFERRED"); !b)
    return std::unexpected(IndexError(b.error()));
  auto result = body();
  if (result) {
    if (auto c = conn.execute_batch("COMMIT"); !c) result = std::unexpected(IndexError(c.error()));
  }
  if (!result) (void)conn.execute_batch("ROLLBACK");
  return result;
}

std::expected<void, IndexError> insert_folder_member(Connection& conn, std::string_view folder_id,
                                                     std::string_view qid) {
  auto st = conn.prepare_cached(kInsertFolderMember);
  if (!st) return std::unexpected(IndexError(st.error()));
  if (auto b = index_internal::bind_args(*st, {folder_id, qid}); !b) return b;
  if (auto r = st->execute(); !r) return std::unexpected(IndexError(r.error()));
  return {};
}

std::expected<void, IndexError> begin_deferred(Connection& conn) {
  return index_internal::exec_batch(conn, "BEGIN DEFERRED");
}

std::expected<void, IndexError> commit_or_rollback(Connection& conn,
                                                   std::expected<void, IndexError> body) {
  if (body) body = index_internal::exec_batch(conn, "COMMIT");
  if (!body) index_internal::rollback_if_open(conn);
  return body;
}

}  // namespace

std::expected<std::vector<std::string>, IndexError> list_indexed_paths(
    LibIndex& index, std::span<const std::string> seen) {
  auto st = index_internal::conn_of(index).prepare("SELECT path FROM files");
  if (!st) return std::unexpected(IndexError(st.error()));
  auto read = collect_first_string_column(*st);
  if (!read) return std::unexpected(IndexError(read.error()));
  std::vector<std::string> paths = std::move(*read);
  std::unordered_set<std::string_view> seen_set(seen.begin(), seen.end());
  std::erase_if(paths, [&](const std::string& p) { return seen_set.contains(p); });
  return paths;
}

std::expected<std::uint64_t, IndexError> tombstone_files(
    LibIndex& index, std::span<const std::string> seen, const std::unordered_set<std::string>& keep,
    const std::function<bool(const std::string& path)>& still_there) {
  auto stale = list_indexed_paths(index, seen);
  if (!stale) return std::unexpected(stale.error());
  if (stale->empty()) return 0;

  Connection& conn = index_internal::conn_of(index);
  // The paths are listed again, and `still_there` asked, under the write lock: a file another
  // writer indexed meanwhile is in this listing, and no writer can index one between the look
  // at the disk and the writes below.
  if (still_there) {
    if (auto r = index_internal::exec_batch(conn, "BEGIN IMMEDIATE"); !r)
      return std::unexpected(r.error());
    stale = list_indexed_paths(index, seen);
    if (!stale) {
      index_internal::rollback_if_open(conn);
      return std::unexpected(stale.error());
    }
  }
  std::vector<std::string> to_mark;
  std::vector<std::string> to_remove;
  for (std::string& p : *stale) {
    if (still_there && still_there(p)) continue;
    (keep.contains(p) ? to_mark : to_remove).push_back(std::move(p));
  }
  if (to_mark.empty() && to_remove.empty()) {
    if (still_there) {
      if (auto r = commit_or_rollback(conn, {}); !r) return std::unexpected(r.error());
    }
    return 0;
  }

  if (!still_there) {
    if (auto r = begin_deferred(conn); !r) return std::unexpected(r.error());
  }
  std::expected<void, IndexError> body;
  for (const std::string& p : to_remove) {
    body = delete_file_from_index(conn, p);
    if (!body) break;
  }
  if (body) {
    for (const std::string& p : to_mark) {
      body = index_internal::exec_bound(conn, "UPDATE files SET tombstoned=1 WHERE path=?1", {p});
      if (!body) break;
    }
  }
  if (auto r = commit_or_rollback(conn, std::move(body)); !r) return std::unexpected(r.error());
  return to_remove.size();
}

std::expected<std::optional<std::string>, IndexError> src_file_of_qid(LibIndex& index,
                                                                      std::string_view qid) {
  // Asked once or twice for every question a pack import writes: the statement is kept.
  auto st = index_internal::conn_of(index).prepare_cached("SELECT src_file FROM docs WHERE qid=?1");
  if (!st) return std::unexpected(IndexError(st.error()));
  if (auto b = st->bind_text(1, qid); !b) return std::unexpected(IndexError(b.error()));
  auto row = st->step();
  if (!row) return std::unexpected(IndexError(row.error()));
  if (!*row) return std::optional<std::string>();
  auto p = st->read_text(0);
  if (!p) return std::unexpected(IndexError(p.error()));
  return std::optional<std::string>(std::move(*p));
}

namespace {

// One stored text column of the `docs` rows of the requested ids that belong to live
// questions, by id. `column` is one of the table's column names, never a caller's text.
std::expected<std::map<std::string, std::string>, IndexError> fetch_live_doc_texts(
    LibIndex& index, std::span<const std::string> qids, std::string_view column) {
  std::map<std::string, std::string> out;
  for (std::size_t start = 0; start < qids.size(); start += kInListChunk) {
    auto chunk = qids.subspan(start, std::min(kInListChunk, qids.size() - start));
    std::string sql = "SELECT qid, ";
    sql += column;
    sql += " FROM docs WHERE qid IN (";
    std::vector<SqlParam> params;
    push_sql_in_list(sql, params, chunk);
    sql += ") AND ";
    sql += kLiveRows;
    auto st = index_internal::conn_of(index).prepare(sql);
    if (!st) return std::unexpected(IndexError(st.error()));
    if (auto b = bind_sql_params(*st, params); !b) return std::unexpected(IndexError(b.error()));
    auto rows = collect_string_pair_rows(*st);
    if (!rows) return std::unexpected(IndexError(rows.error()));
    for (auto& [qid, text] : *rows) out.insert_or_assign(std::move(qid), std::move(text));
  }
  return out;
}

}  // namespace

std::expected<std::map<std::string, std::string>, IndexError> fetch_content_hashes(
    LibIndex& index, std::span<const std::string> qids) {
  return fetch_live_doc_texts(index, qids, "content_hash");
}

std::expected<std::map<std::string, std::string>, IndexError> fetch_question_raws(
    LibIndex& index, std::span<const std::string> qids) {
  return fetch_live_doc_texts(index, qids, "raw");
}

std::expected<void, IndexError> for_each_live_raw_in_scope(
    LibIndex& index, const std::string& subject, const std::optional<std::string>& chapter,
    const std::function<void(const std::string& raw)>& on_raw) {
  // Joining on the id and the source file counts a question once even when its id also sits
  // in another live file.
  std::string sql =
      "SELECT d.raw FROM docs d JOIN questions q ON d.qid=q.qid AND d.src_file=q.src_file "
      "WHERE q.subject=? AND q.";
  sql += kLiveRows;
  if (chapter) sql += " AND q.chapter=?";
  auto st = index_internal::conn_of(index).prepare(sql);
  if (!st) return std::unexpected(IndexError(st.error()));
  if (auto b = st->bind_text(1, subject); !b) return std::unexpected(IndexError(b.error()));
  if (chapter) {
    if (auto b = st->bind_text(2, *chapter); !b) return std::unexpected(IndexError(b.error()));
  }
  return for_each_row<IndexError>(*st,
                                  [&](const Statement& row) -> std::expected<void, IndexError> {
                                    auto raw = row.read_text(0);
                                    if (!raw) return std::unexpected(IndexError(raw.error()));
                                    on_raw(*raw);
                                    return {};
                                  });
}

std::expected<std::vector<std::pair<std::string, std::string>>, IndexError> live_question_raws(
    LibIndex& index) {
  std::string sql = "SELECT qid, raw FROM docs WHERE ";
  sql += kLiveRows;
  auto st = index_internal::conn_of(index).prepare(sql);
  if (!st) return std::unexpected(IndexError(st.error()));
  auto rows = collect_string_pair_rows(*st);
  if (!rows) return std::unexpected(IndexError(rows.error()));
  return std::move(*rows);
}

std::expected<IndexCounts, IndexError> index_counts(LibIndex& index) {
  auto q = single_count(
      index_internal::conn_of(index),
      std::string("SELECT count(*) FROM question_rows WHERE ") + std::string(kLiveRows));
  if (!q) return std::unexpected(q.error());
  auto f =
      single_count(index_internal::conn_of(index), "SELECT count(*) FROM files WHERE tombstoned=0");
  if (!f) return std::unexpected(f.error());
  return IndexCounts{*q, *f};
}

std::expected<bool, IndexError> index_lists_files(LibIndex& index) {
  auto any = single_count(index_internal::conn_of(index), "SELECT EXISTS(SELECT 1 FROM files)");
  if (!any) return std::unexpected(std::move(any.error()));
  return *any != 0;
}

std::expected<std::vector<std::pair<std::string, std::string>>, IndexError> live_raws_tagged(
    LibIndex& index, std::string_view tags_like) {
  // The tagged ids are read in one pass over the full-text table: a subquery correlated on qid
  // would scan that table (no index on its columns) once per document, which on a library of
  // tens of thousands of questions holds the search state for minutes.
  auto st = index_internal::conn_of(index).prepare(
      "SELECT d.qid, d.raw FROM docs d WHERE src_file NOT IN (SELECT path FROM files WHERE "
      "tombstoned=1) AND d.qid IN (SELECT q.qid FROM questions q WHERE q.tags LIKE ?1 "
      "ESCAPE '\\') ORDER BY d.qid");
  if (!st) return std::unexpected(std::move(st.error().message));
  if (auto b = st->bind_text(1, tags_like); !b)
    return std::unexpected(std::move(b.error().message));
  std::vector<std::pair<std::string, std::string>> found;
  for (;;) {
    auto row = st->step();
    if (!row) return std::unexpected(std::move(row.error().message));
    if (!*row) break;
    auto qid = st->read_text(0);
    if (!qid) return std::unexpected(std::move(qid.error().message));
    auto raw = st->read_text(1);
    if (!raw) return std::unexpected(std::move(raw.error().message));
    found.emplace_back(std::move(*qid), std::move(*raw));
  }
  return found;
}

namespace index_internal {

std::expected<void, IndexError> replace_folder_members(LibIndex& index,
                                                       std::span<const FolderMemberPair> pairs) {
  Connection& conn = conn_of(index);
  if (auto r = begin_deferred(conn); !r) return r;
  auto body = exec_bound(conn, "DELETE FROM folder_members", {});
  for (const auto& [folder_id, qid] : pairs) {
    if (!body) break;
    body = insert_folder_member(conn, folder_id, qid);
  }
  return commit_or_rollback(conn, std::move(body));
}

}  // namespace index_internal

std::expected<std::vector<std::string>, IndexError> folders_holding_question(LibIndex& index,
                                                                             std::string_view qid) {
  auto st =
      index_internal::conn_of(index).prepare("SELECT folder_id FROM folder_members WHERE qid=?");
  if (!st) return std::unexpected(std::move(st.error().message));
  if (auto b = st->bind_text(1, qid); !b) return std::unexpected(std::move(b.error().message));
  auto ids = collect_first_string_column(*st);
  if (!ids) return std::unexpected(std::move(ids.error().message));
  return std::move(*ids);
}

std::expected<void, IndexError> add_folder_member(LibIndex& index, std::string_view folder_id,
                                                  std::string_view qid) {
  return run_text_statement(index_internal::conn_of(index), kInsertFolderMember, {folder_id, qid});
}

std::expected<void, IndexError> remove_folder_member(LibIndex& index, std::string_view folder_id,
                                                     std::string_view qid) {
  return run_text_statement(index_internal::conn_of(index),
                            "DELETE FROM folder_members WHERE folder_id=?1 AND qid=?2",
                            {folder_id, qid});
}

std::expected<void, IndexError> remove_folders_members(LibIndex& index,
                                                       std::span<const std::string> folder_ids) {
  Connection& conn = index_internal::conn_of(index);
  return in_deferred_transaction(conn, [&]() -> std::expected<void, IndexError> {
    for (const auto& fid : folder_ids) {
      if (auto r = run_text_statement(conn, "DELETE FROM folder_members WHERE folder_id=?1", {fid});
          !r) {
        return r;
      }
    }
    return {};
  });
}

std::expected<void, IndexError> set_question_folders(LibIndex& index, std::string_view qid,
                                                     std::span<const std::string> folder_ids) {
  Connection& conn = index_internal::conn_of(index);
  return in_deferred_transaction(conn, [&]() -> std::expected<void, IndexError> {
    if (auto r = run_text_statement(conn, "DELETE FROM folder_members WHERE qid=?1", {qid}); !r)
      return r;
    for (const auto& fid : folder_ids) {
      if (auto r = run_text_statement(conn, kInsertFolderMember, {fid, qid}); !r) return r;
    }
    return {};
  });
}

}  // namespace kovrin::app
