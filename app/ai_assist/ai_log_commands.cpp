/*
 * Reads, counts, exports and purges the rows of a library's AI call log. Apart from the purge,
 * which is handed on whole, an operation opens the log, turns the filter into a WHERE clause with
 * separate parameters, prepares the statement, binds the parameters and only then steps through
 * the result. The page query and the export share the statement builder and the row reader, so
 * they agree on columns and order and differ only in paging. Failures leave through one helper
 * that wraps the message as an application error.
 */
#include "app/ai_assist/ai_log_commands.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "base/file_door.hpp"
#include "base/os.hpp"
#include "base/unique_fd.hpp"

namespace kovrin::app {

namespace {

// The stores below answer plain messages without a code: each is the "E-CMD-IO" error's detail.
std::unexpected<AppError> fail(std::string message) {
  return std::unexpected(plain_io_error(std::move(message)));
}

// Adds no LIMIT or OFFSET: the page query appends its own, and the export relies on their absence
// to get all matching rows. Filter values stay out of the text, to be bound later, and the sort
// name only picks one of the fixed ORDER BY texts.
std::string select_statement(const LogWhere& where, const LogFilter& filter) {
  std::string sql = "SELECT ";
  sql += kAiLogColumns;
  sql += " FROM ai_log ";
  sql += where.clause;
  sql += ' ';
  sql += ai_log_order_by(filter.sort);
  return sql;
}

// The next row of a select of kAiLogColumns, or none after the last one.
std::expected<std::optional<AiLogRow>, AppError> next_row(Statement& st) {
  auto more = st.step();
  if (!more) return fail("解析行失败：" + more.error().message);
  // The end of the rows is a success holding an empty optional, so callers test twice: first for
  // an error, then for a row.
  if (!*more) return std::optional<AiLogRow>();
  auto row = read_ai_log_row(st);
  if (!row) return fail("解析行失败：" + row.error().message);
  return std::optional<AiLogRow>(std::move(*row));
}

}  // namespace

// The views point at string literals, so they outlive any call. The caller's sort text is only
// compared and never enters the SQL, which is why an unknown name can fall back to newest first.
std::string_view ai_log_order_by(const std::optional<std::string>& sort) noexcept {
  if (sort) {
    if (*sort == "ts_asc") return "ORDER BY ts ASC";
    if (*sort == "cost_asc") return "ORDER BY cost_cny ASC";
    if (*sort == "cost_desc") return "ORDER BY cost_cny DESC";
  }
  return "ORDER BY ts DESC";
}

std::uint32_t ai_log_effective_limit(const LogFilter& filter) noexcept {
  // Unset gives 100, 0 becomes 1 and 5000 becomes 1000.
  return std::clamp<std::uint32_t>(filter.limit.value_or(100), 1, 1000);
}

std::expected<std::vector<AiLogRow>, AppError> ai_log_query(
    const std::filesystem::path& library_root, const LogFilter& filter) {
  auto db = open_ai_log_db(library_root);
  if (!db) return fail(db.error());
  const LogWhere where = build_ai_log_where(filter);
  // Limit and offset are numbers, so they can be written into the text; only the filter's
  // conditions need binding. An offset beyond the last match gives an empty page, not an error.
  const std::string sql = select_statement(where, filter) + " LIMIT " +
                          std::to_string(ai_log_effective_limit(filter)) + " OFFSET " +
                          std::to_string(filter.offset.value_or(0));
  auto st = db->prepare(sql);
  if (!st) return fail("prepare 查询失败：" + st.error().message);
  if (auto b = bind_log_params(*st, where.params); !b) {
    return fail("query_map 失败：" + b.error().message);
  }
  std::vector<AiLogRow> rows;
  while (true) {
    auto row = next_row(*st);
    // The error already has its message prefix from `next_row`, so it is passed on unchanged. Rows
    // collected so far are dropped: a page is complete or an error.
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) break;
    rows.push_back(std::move(**row));
  }
  return rows;
}

std::expected<std::int64_t, AppError> ai_log_count(const std::filesystem::path& library_root,
                                                   const LogFilter& filter) {
  auto db = open_ai_log_db(library_root);
  if (!db) return fail(db.error());
  const LogWhere where = build_ai_log_where(filter);
  auto failed = [](const DbError& e) { return fail("count 失败：" + e.message); };
  // Sort, limit and offset are left out, so the count covers all matching rows and not just one
  // page.
  auto st = db->prepare("SELECT COUNT(*) FROM ai_log " + where.clause);
  if (!st) return failed(st.error());
  if (auto b = bind_log_params(*st, where.params); !b) return failed(b.error());
  auto row = st->step();
  if (!row) return failed(row.error());
  // COUNT(*) without GROUP BY gives one row even for an empty table, where it reads 0; this check
  // keeps `read_int` from running without a row.
  if (!*row) return fail("count 失败：没有结果行");
  auto n = st->read_int(0);
  if (!n) return failed(n.error());
  return *n;
}

std::expected<std::int64_t, AppError> ai_log_export_csv(const std::filesystem::path& library_root,
                                                        const LogFilter& filter,
                                                        const std::filesystem::path& dest_path) {
  auto db = open_ai_log_db(library_root);
  if (!db) return fail(db.error());
  // The log is opened first, so a log that cannot be opened leaves an existing destination
  // untouched. From here on the old contents are gone, even if preparing the query fails later.
  UniqueFd out(open_fd(dest_path, O_WRONLY | O_CREAT | O_TRUNC, {.links = Links::follow}, 0644));
  if (!out) return fail("创建 CSV 失败：" + errno_text(errno));
  // Written before the query runs, so a filter that matches nothing still produces a file with the
  // header, and the result is 0.
  if (int err = write_all(out.get(), ai_log_csv_header()); err != 0) {
    return fail("写 header 失败：" + errno_text(err));
  }
  const LogWhere where = build_ai_log_where(filter);
  auto st = db->prepare(select_statement(where, filter));
  if (!st) return fail("prepare 导出失败：" + st.error().message);
  if (auto b = bind_log_params(*st, where.params); !b) {
    return fail("query_map 失败：" + b.error().message);
  }
  std::int64_t lines = 0;
  while (true) {
    auto row = next_row(*st);
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) break;
    // Each row is written as soon as it is read, so memory use does not grow with the size of the
    // log.
    if (int err = write_all(out.get(), ai_log_csv_line(**row)); err != 0) {
      return fail("写行失败：" + errno_text(err));
    }
    // Counts records, not line breaks: a row whose output field contains a newline still adds one,
    // and the header adds none.
    ++lines;
  }
  // The close of a written file may be the first to report a failed write.
  if (const int err = out.close(); err != 0) return fail("写行失败：" + errno_text(err));
  return lines;
}

std::expected<std::int64_t, AppError> ai_log_purge(const std::filesystem::path& library_root,
                                                   const LogFilter& filter,
                                                   std::optional<std::int64_t> before_ts) {
  // Nothing is opened here beforehand, so that a purge without any condition can be refused
  // without creating the log.
  auto n = purge_ai_log(library_root, filter, before_ts);
  if (!n) return fail(std::move(n.error()));
  return *n;
}

}  // namespace kovrin::app
