// The AI call log of a library: `<library>/.index/ai-log.db`, table `ai_log`, one row per AI
// call (successful or not) with provider, model, purpose, prompt, reply, tokens and cost. Every
// user opens its own short-lived connection with open_ai_log_db, which creates the folder, the
// file and the schema and adds the columns of later versions to an older table.
//
//   auto db = kovrin::app::open_ai_log_db(root);
//   if (db) kovrin::app::insert_ai_log_row(*db, row);   // row.ts 0 means now
//
// Errors are texts, e.g. "打开 ai-log.db 失败：…", "写日志失败：…". Filter values never become
// part of a statement's text: they are bound as parameters.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/db/sqlite.hpp"
#include "base/json/writer.hpp"

namespace kovrin::app {

struct AiLogRow {
  std::int64_t ts = 0;  // Unix seconds; 0 on insertion means now
  std::string provider{};
  std::string model{};
  std::string purpose{};
  std::string qid_hash{};
  std::string input{};
  std::string output{};
  std::uint32_t input_tokens = 0;
  std::uint32_t output_tokens = 0;
  double cost_cny = 0;
  bool pricing_known = false;
  std::string status{};  // "success" or "error"
  std::string error_code{};
  std::vector<std::string> candidate_qid_hashes{};

  friend bool operator==(const AiLogRow&, const AiLogRow&) = default;
};

// The conditions of the log commands; `sort`, `offset` and `limit` only order and page.
struct LogFilter {
  std::optional<std::int64_t> from_ts{};
  std::optional<std::int64_t> to_ts{};
  std::optional<std::string> provider{};
  std::optional<std::string> purpose{};
  std::optional<std::string> status{};
  std::optional<std::string> sort{};
  std::optional<std::uint32_t> offset{};
  std::optional<std::uint32_t> limit{};
};

using LogParam = std::variant<std::string, std::int64_t>;

struct LogWhere {
  std::string clause{};  // empty, or "WHERE …" with one "?" per parameter
  std::vector<LogParam> params{};

  friend bool operator==(const LogWhere&, const LogWhere&) = default;
};

// The 14 columns of AiLogRow in its order, for selects that read_ai_log_row reads.
inline constexpr std::string_view kAiLogColumns =
    "ts, provider, model, purpose, qid_hash, input, output, input_tokens, output_tokens, "
    "cost_cny, pricing_known, status, error_code, candidate_qid_hashes";

std::filesystem::path ai_log_db_path(const std::filesystem::path& library_root);

// Opens (and creates) the log with WAL, synchronous NORMAL and a 5000 ms busy timeout.
// Errors "创建 .index 目录失败：…", "打开 ai-log.db 失败：…", "设置 PRAGMA 失败：…",
// "初始化 schema 失败：…", "检查 ai_log 列失败：…", "迁移 ai_log 加列失败：…".
std::expected<Connection, std::string> open_ai_log_db(const std::filesystem::path& library_root);

// Inserts the row and gives its id; "写日志失败：…" on failure.
std::expected<std::int64_t, std::string> insert_ai_log_row(Connection& db, const AiLogRow& row);

// "provider = ?", "purpose = ?", "status = ?", "ts >= ?", "ts <= ?" for the fields set, in this
// order, joined by " AND " after "WHERE "; a set but empty text counts.
LogWhere build_ai_log_where(const LogFilter& filter);

// Reads the current row of a select of kAiLogColumns. Token counts keep their low 32 bits; a
// candidate list that is not a JSON list of texts reads as empty. Fails with the first column
// that does not convert.
std::expected<AiLogRow, DbError> read_ai_log_row(const Statement& row);

// Binds the parameters to ?1, ?2, … in order.
std::expected<void, DbError> bind_log_params(Statement& st, const std::vector<LogParam>& params);

// Deletes the rows the filter's conditions select, and with `before_ts` only those older than
// it; gives the number deleted. Without any condition and without `before_ts` nothing is
// opened and the purge is refused ("拒绝全表清除：…"): clearing the whole log takes deleting the
// file by hand. Other errors: those of open_ai_log_db, "清除失败：…".
std::expected<std::int64_t, std::string> purge_ai_log(const std::filesystem::path& library_root,
                                                      const LogFilter& filter,
                                                      std::optional<std::int64_t> before_ts);

// One CSV field: a leading "=", "+", "-", "@", tab or carriage return gets an apostrophe in
// front (so spreadsheets do not run it as a formula); then a field holding a double quote gets
// its quotes doubled and is quoted, one holding a comma or line break is quoted.
std::string csv_escape_field(std::string_view text);

// "ts,provider,model,purpose,qid_hash,input_tokens,output_tokens,cost_cny,status,error_code,"
// "input,output,candidate_qid_hashes,pricing_known\n".
std::string_view ai_log_csv_header();

// One data line of the CSV export, ending in "\n"; the cost in its shortest decimal form
// without exponent (0 for zero).
std::string ai_log_csv_line(const AiLogRow& row);

// The compact JSON object of a row, keys in field order; a cost that is not finite as null.
void serialize_ai_log_row(json::Writer& w, const AiLogRow& row);

}  // namespace kovrin::app
