/*
 * Keeps a log of AI calls in an SQLite file inside a library's .index folder and turns its rows
 * into CSV or JSON. A connection comes from open_ai_log_db, which also brings an older table up to
 * date, so it has to run before insert_ai_log_row or a query uses that connection. Filtered
 * queries go through two steps that share one parameter list: build_ai_log_where writes the
 * placeholders and bind_log_params fills them in the same order. Row reading, inserting and CSV
 * output all rely on fixed column positions, so a new column has to be added in each of them
 * together. Failures come back as std::expected values, either a DbError or a message ready to
 * show.
 */
#include "app/ai_usage/ai_log.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <system_error>

#include "base/clock.hpp"
#include "base/json/codec.hpp"

namespace kovrin::app {
namespace {

// Runs on every open, so each statement has to be harmless when its object already exists. An
// existing table is left as it is, which means a column added here also needs an entry in
// kLateColumns. An index on such a column can't go in this batch: on an older table it would fail
// before the ALTER had run.
constexpr std::string_view kSchema =
    "CREATE TABLE IF NOT EXISTS ai_log (\n"
    "  id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "  ts INTEGER NOT NULL,\n"
    "  provider TEXT NOT NULL,\n"
    "  model TEXT NOT NULL,\n"
    "  purpose TEXT NOT NULL,\n"
    "  qid_hash TEXT NOT NULL DEFAULT '',\n"
    "  input TEXT NOT NULL,\n"
    "  output TEXT NOT NULL,\n"
    "  input_tokens INTEGER NOT NULL DEFAULT 0,\n"
    "  output_tokens INTEGER NOT NULL DEFAULT 0,\n"
    "  cost_cny REAL NOT NULL DEFAULT 0,\n"
    "  pricing_known INTEGER NOT NULL DEFAULT 1,\n"
    "  status TEXT NOT NULL,\n"
    "  error_code TEXT NOT NULL DEFAULT '',\n"
    "  candidate_qid_hashes TEXT NOT NULL DEFAULT '[]'\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS idx_ai_log_ts ON ai_log(ts DESC);\n"
    "CREATE INDEX IF NOT EXISTS idx_ai_log_provider ON ai_log(provider);\n"
    "CREATE INDEX IF NOT EXISTS idx_ai_log_purpose ON ai_log(purpose);\n"
    "CREATE INDEX IF NOT EXISTS idx_ai_log_status ON ai_log(status);\n"
    "CREATE INDEX IF NOT EXISTS idx_ai_log_cost ON ai_log(cost_cny);";

struct LateColumn {
  std::string_view name;
  std::string_view alter;
};
// SQLite accepts a NOT NULL column in ADD COLUMN only with a non-null default. Rows written before
// the upgrade then read as an empty list and as known pricing, the same defaults that kSchema
// gives.
constexpr LateColumn kLateColumns[] = {
    {"candidate_qid_hashes",
     "ALTER TABLE ai_log ADD COLUMN candidate_qid_hashes TEXT NOT NULL DEFAULT '[]'"},
    {"pricing_known", "ALTER TABLE ai_log ADD COLUMN pricing_known INTEGER NOT NULL DEFAULT 1"},
};

// Shared by insert, read and CSV output so that the stored text and the parsed list keep one
// format.
constexpr auto kHashList = json::list_of(json::kString);

std::expected<std::vector<std::string>, DbError> column_names(Connection& db) {
  auto st = db.prepare("PRAGMA table_info(ai_log)");
  if (!st) return std::unexpected(st.error());
  std::vector<std::string> names;
  while (true) {
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    // In table_info, column 0 is the position and column 1 the name.
    auto name = st->read_text(1);
    if (!name) return std::unexpected(name.error());
    names.push_back(std::move(*name));
  }
  return names;
}

// Without a precision, to_chars gives the fewest digits that read back as the same double, and the
// fixed format keeps exponents out: 1e-7 becomes 0.0000001. The longest finite values need well
// under 512 characters. Infinity and NaN come out as words such as inf.
std::string shortest_plain(double d) {
  // Also catches negative zero, which would otherwise print as -0.
  if (d == 0) return "0";
  char buf[512];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  if (r.ec != std::errc()) return "0";
  return std::string(buf, r.ptr);
}

}  // namespace

std::filesystem::path ai_log_db_path(const std::filesystem::path& library_root) {
  return library_root / ".index" / "ai-log.db";
}

std::expected<Connection, std::string> open_ai_log_db(const std::filesystem::path& library_root) {
  std::error_code ec;
  std::filesystem::create_directories(library_root / ".index", ec);
  // The error code is tested, not the return value, since create_directories returns false when
  // the folder is already there.
  if (ec) return std::unexpected("创建 .index 目录失败：" + ec.message());
  // The busy timeout from the first statement on: calls logging at once on a new file would
  // otherwise meet in the journal-mode switch and lose their rows.
  auto db = Connection::open(ai_log_db_path(library_root));
  if (!db) return std::unexpected("打开 ai-log.db 失败：" + db.error().message);
  // A second opener holding a read lock of its own is told "database is locked" at once by the
  // switch to WAL, without the busy handler: the switch is tried again for a while.
  if (auto s = retry_while_busy([&] {
        // WAL mode stays with the file, but the busy timeout and the synchronous level belong to
        // the connection and must be set on each open. Repeating the whole batch on a retry does
        // no harm.
        return db->execute_batch(
            "PRAGMA busy_timeout=5000; PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;");
      });
      !s) {
    return std::unexpected("设置 PRAGMA 失败：" + s.error().message);
  }
  // Must come before the column check: a new file gets its full table here, so the loop below
  // finds both names and alters nothing.
  if (auto s = db->execute_batch(kSchema); !s) {
    return std::unexpected("初始化 schema 失败：" + s.error().message);
  }
  for (const LateColumn& late : kLateColumns) {
    auto names = column_names(*db);
    if (!names) return std::unexpected("检查 ai_log 列失败：" + names.error().message);
    if (std::find(names->begin(), names->end(), late.name) != names->end()) continue;
    if (auto s = db->execute_batch(late.alter); !s) {
      // Another connection upgrading the same file at the same moment got there first.
      if (s.error().message.find("duplicate column name") != std::string::npos) continue;
      return std::unexpected("迁移 ai_log 加列失败：" + s.error().message);
    }
  }
  return std::move(*db);
}

// Returns the id of the new row. The caller supplies an open connection whose table already has
// all fourteen columns.
std::expected<std::int64_t, std::string> insert_ai_log_row(Connection& db, const AiLogRow& row) {
  // A timestamp of 0 means "now", so a row can't be stored with the time 0 itself.
  const std::int64_t ts = row.ts == 0 ? clock_now_unix_seconds() : row.ts;
  // A list that can't be encoded is stored as empty, so the rest of the row is still logged.
  std::string hashes = json::to_text(row.candidate_qid_hashes, kHashList).value_or("[]");
  auto fail = [](const DbError& e) { return std::unexpected("写日志失败：" + e.message); };
  auto st = db.prepare(
      "INSERT INTO ai_log (ts, provider, model, purpose, qid_hash, input, output, input_tokens, "
      "output_tokens, cost_cny, pricing_known, status, error_code, candidate_qid_hashes) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)");
  if (!st) return fail(st.error());
  // The number in each bind must match both the placeholder and its place in the column list.
  // Every bind runs before the results are looked at, and the first failure in order is the one
  // reported.
  std::expected<void, DbError> b[] = {
      st->bind_int(1, ts),
      st->bind_text(2, row.provider),
      st->bind_text(3, row.model),
      st->bind_text(4, row.purpose),
      st->bind_text(5, row.qid_hash),
      st->bind_text(6, row.input),
      st->bind_text(7, row.output),
      st->bind_int(8, row.input_tokens),
      st->bind_int(9, row.output_tokens),
      st->bind_float(10, row.cost_cny),
      st->bind_int(11, row.pricing_known ? 1 : 0),
      st->bind_text(12, row.status),
      st->bind_text(13, row.error_code),
      st->bind_text(14, hashes),
  };
  for (auto& r : b) {
    if (!r) return fail(r.error());
  }
  if (auto done = st->execute(); !done) return fail(done.error());
  return db.last_insert_rowid();
}

// Joins the fields that are set with AND; values travel only as parameters, never inside the SQL
// text. With provider "a" and to_ts 500 the clause is "WHERE provider = ? AND ts <= ?" and the
// parameters are "a", 500. An empty filter gives an empty clause. A field holding an empty string
// still counts as set and matches only empty values.
LogWhere build_ai_log_where(const LogFilter& f) {
  LogWhere w;
  std::vector<std::string_view> conditions;
  auto text = [&](const std::optional<std::string>& v, std::string_view cond) {
    if (!v) return;
    conditions.push_back(cond);
    w.params.emplace_back(*v);
  };
  auto integer = [&](std::optional<std::int64_t> v, std::string_view cond) {
    if (!v) return;
    conditions.push_back(cond);
    w.params.emplace_back(*v);
  };
  text(f.provider, "provider = ?");
  text(f.purpose, "purpose = ?");
  text(f.status, "status = ?");
  // Both time bounds are inclusive.
  integer(f.from_ts, "ts >= ?");
  integer(f.to_ts, "ts <= ?");
  for (std::size_t i = 0; i < conditions.size(); ++i) {
    w.clause += i == 0 ? "WHERE " : " AND ";
    w.clause += conditions[i];
  }
  return w;
}

std::expected<void, DbError> bind_log_params(Statement& st, const std::vector<LogParam>& params) {
  for (std::size_t i = 0; i < params.size(); ++i) {
    // SQLite numbers parameters from 1, the vector from 0.
    const int index = static_cast<int>(i) + 1;
    auto r = std::holds_alternative<std::string>(params[i])
                 ? st.bind_text(index, std::get<std::string>(params[i]))
                 : st.bind_int(index, std::get<std::int64_t>(params[i]));
    if (!r) return r;
  }
  return {};
}

// Reads the current row by position, so the SELECT has to name its columns in the order used by
// the INSERT above, starting with ts. Stepping the statement is left to the caller.
std::expected<AiLogRow, DbError> read_ai_log_row(const Statement& st) {
  AiLogRow row;
  auto ts = st.read_int(0);
  if (!ts) return std::unexpected(ts.error());
  row.ts = *ts;
  std::string* texts[] = {&row.provider, &row.model, &row.purpose,
                          &row.qid_hash, &row.input, &row.output};
  // Entry i of the array takes column i + 1, because ts holds column 0.
  for (int i = 0; i < 6; ++i) {
    auto t = st.read_text(1 + i);
    if (!t) return std::unexpected(t.error());
    *texts[i] = std::move(*t);
  }
  auto in = st.read_int(7);
  if (!in) return std::unexpected(in.error());
  row.input_tokens = static_cast<std::uint32_t>(*in);
  auto out = st.read_int(8);
  if (!out) return std::unexpected(out.error());
  row.output_tokens = static_cast<std::uint32_t>(*out);
  auto cost = st.read_float(9);
  if (!cost) return std::unexpected(cost.error());
  row.cost_cny = *cost;
  auto known = st.read_int(10);
  if (!known) return std::unexpected(known.error());
  row.pricing_known = *known != 0;
  auto status = st.read_text(11);
  if (!status) return std::unexpected(status.error());
  row.status = std::move(*status);
  auto code = st.read_text(12);
  if (!code) return std::unexpected(code.error());
  row.error_code = std::move(*code);
  auto hashes = st.read_text(13);
  if (!hashes) return std::unexpected(hashes.error());
  // Text that doesn't parse as a list of strings gives an empty list, so one bad value doesn't
  // make the whole row unreadable.
  row.candidate_qid_hashes =
      json::from_text(*hashes, kHashList).value_or(std::vector<std::string>{});
  return row;
}

// Deletes the rows that match the filter and are older than before_ts, and returns how many went.
// Unlike to_ts, before_ts is exclusive: with 1000, a row stamped 1000 stays.
std::expected<std::int64_t, std::string> purge_ai_log(const std::filesystem::path& library_root,
                                                      const LogFilter& filter,
                                                      std::optional<std::int64_t> before_ts) {
  LogWhere where = build_ai_log_where(filter);
  // Checked before the database is opened, so a refused call creates no file. Without it, an empty
  // clause would make the DELETE below hit every row.
  if (where.params.empty() && !before_ts) {
    return std::unexpected(std::string(
        "拒绝全表清除：请指定 filter 或 before_ts（如需完全重置请手工删除 .index/ai-log.db）"));
  }
  auto db = open_ai_log_db(library_root);
  if (!db) return std::unexpected(db.error());
  if (before_ts) {
    where.clause += where.clause.empty() ? "WHERE ts < ?" : " AND ts < ?";
    where.params.emplace_back(*before_ts);
  }
  auto fail = [](const DbError& e) { return std::unexpected("清除失败：" + e.message); };
  auto st = db->prepare("DELETE FROM ai_log " + where.clause);
  if (!st) return fail(st.error());
  if (auto b = bind_log_params(*st, where.params); !b) return fail(b.error());
  auto n = st->execute();
  if (!n) return fail(n.error());
  return static_cast<std::int64_t>(db->changes());
}

// Spreadsheets may take a field starting with one of these characters as a formula, so an
// apostrophe is put in front, which changes the exported text: -5 becomes '-5. The prefix goes on
// before quoting so that it ends up inside the quotes: =A1,"x" becomes "'=A1,""x""".
std::string csv_escape_field(std::string_view text) {
  if (text.empty()) return {};
  std::string s;
  const char first = text.front();
  if (first == '=' || first == '+' || first == '-' || first == '@' || first == '\t' ||
      first == '\r') {
    s += '\'';
  }
  s += text;
  if (s.find('"') != std::string::npos) {
    std::string quoted = "\"";
    for (char c : s) {
      quoted += c;
      if (c == '"') quoted += '"';
    }
    quoted += '"';
    return quoted;
  }
  // No quote characters are left to double at this point, so wrapping the text is enough.
  if (s.find_first_of(",\n\r") != std::string::npos) return "\"" + s + "\"";
  return s;
}

// The order has to match ai_log_csv_line. It differs from the table, with the long input and
// output texts placed after error_code.
std::string_view ai_log_csv_header() {
  return "ts,provider,model,purpose,qid_hash,input_tokens,output_tokens,cost_cny,status,"
         "error_code,input,output,candidate_qid_hashes,pricing_known\n";
}

// Numbers skip csv_escape_field, so a negative one gets no apostrophe.
std::string ai_log_csv_line(const AiLogRow& r) {
  std::string line = std::to_string(r.ts);
  auto add = [&line](std::string_view field) {
    line += ',';
    line += field;
  };
  add(csv_escape_field(r.provider));
  add(csv_escape_field(r.model));
  add(csv_escape_field(r.purpose));
  add(csv_escape_field(r.qid_hash));
  add(std::to_string(r.input_tokens));
  add(std::to_string(r.output_tokens));
  add(shortest_plain(r.cost_cny));
  add(csv_escape_field(r.status));
  add(csv_escape_field(r.error_code));
  add(csv_escape_field(r.input));
  add(csv_escape_field(r.output));
  // The list is JSON text inside one CSV field, so its quotes get doubled: ["a"] becomes
  // "[""a""]".
  add(csv_escape_field(json::to_text(r.candidate_qid_hashes, kHashList).value_or("[]")));
  add(r.pricing_known ? "1" : "0");
  line += '\n';
  return line;
}

void serialize_ai_log_row(json::Writer& w, const AiLogRow& r) {
  w.begin_object();
  w.key("ts");
  w.integer(r.ts);
  const std::pair<std::string_view, const std::string*> texts[] = {
      {"provider", &r.provider}, {"model", &r.model}, {"purpose", &r.purpose},
      {"qid_hash", &r.qid_hash}, {"input", &r.input}, {"output", &r.output}};
  for (const auto& [k, v] : texts) {
    w.key(k);
    w.string(*v);
  }
  w.key("input_tokens");
  w.unsigned_integer(r.input_tokens);
  w.key("output_tokens");
  w.unsigned_integer(r.output_tokens);
  w.key("cost_cny");
  // JSON has no form for infinity or NaN, so such a cost is written as null.
  if (std::isfinite(r.cost_cny)) {
    w.number(r.cost_cny);
  } else {
    w.null();
  }
  w.key("pricing_known");
  w.boolean(r.pricing_known);
  w.key("status");
  w.string(r.status);
  w.key("error_code");
  w.string(r.error_code);
  w.key("candidate_qid_hashes");
  // Written as a real JSON array, whereas the database and the CSV hold the list as text.
  w.begin_array();
  for (const auto& h : r.candidate_qid_hashes) w.string(h);
  w.end_array();
  w.end_object();
}

}  // namespace kovrin::app
