#include "app/index/deleted_files.hpp"

#include <utility>

#include "app/index/index_internal.hpp"
#include "app/index/storage.hpp"
#include "app/sqlite_util/row_readers.hpp"

namespace kovrin::app {

std::expected<void, IndexError> mark_file_deleted(LibIndex& index, std::string_view path) {
  return index_internal::exec_bound(index_internal::conn_of(index),
                                    "UPDATE files SET tombstoned=1 WHERE path=?1", {path});
}

std::expected<void, IndexError> unmark_file_deleted(LibIndex& index, std::string_view path) {
  return untombstone_file(index_internal::conn_of(index), path);
}

std::expected<std::vector<std::string>, IndexError> raws_of_source_file(LibIndex& index,
                                                                        std::string_view path) {
  auto st =
      index_internal::conn_of(index).prepare("SELECT raw FROM docs WHERE src_file=?1 ORDER BY qid");
  if (!st) return std::unexpected(IndexError(st.error()));
  if (auto b = st->bind_text(1, path); !b) return std::unexpected(IndexError(b.error()));
  auto raws = collect_first_string_column(*st);
  if (!raws) return std::unexpected(IndexError(raws.error()));
  return std::move(*raws);
}

std::expected<void, IndexError> purge_file_from_index(LibIndex& index, std::string_view path) {
  Connection& conn = index_internal::conn_of(index);
  if (auto begun = index_internal::exec_batch(conn, "BEGIN DEFERRED"); !begun) return begun;
  auto body = delete_file_from_index(conn, path);
  if (body) body = index_internal::exec_batch(conn, "COMMIT");
  if (!body && index_internal::in_transaction(conn)) index_internal::rollback_if_open(conn);
  return body;
}

}  // namespace kovrin::app
