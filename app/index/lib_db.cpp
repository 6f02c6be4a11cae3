#include "app/index/lib_db.hpp"

#include <charconv>
#include <system_error>
#include <utility>

#include "app/index/index_internal.hpp"
#include "app/index/migrations.hpp"
#include "app/index/segmenter.hpp"
#include "base/log.hpp"

namespace kovrin::app {
namespace {

using index_internal::exec_batch;
using index_internal::exec_bound;

constexpr std::string_view kBaseSchema =
    "CREATE VIRTUAL TABLE IF NOT EXISTS questions USING fts5("
    "qid UNINDEXED, subject UNINDEXED, qtype UNINDEXED, kind UNINDEXED, "
    "choice_arity UNINDEXED, chapter UNINDEXED, tags UNINDEXED, src_file UNINDEXED, body, "
    "tokenize='trigram');"
    "CREATE VIRTUAL TABLE IF NOT EXISTS questions_jieba USING fts5("
    "qid UNINDEXED, subject UNINDEXED, src_file UNINDEXED, body_jieba, "
    "tokenize='unicode61 remove_diacritics 0');"
    "CREATE TABLE IF NOT EXISTS files("
    "path TEXT PRIMARY KEY, mtime INTEGER NOT NULL, size INTEGER NOT NULL, "
    "hash TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS docs("
    "qid TEXT PRIMARY KEY, src_file TEXT NOT NULL, raw TEXT NOT NULL, "
    "content_hash TEXT NOT NULL DEFAULT '', p_value REAL, difficulty INTEGER, year INTEGER, "
    "score REAL, source TEXT NOT NULL DEFAULT '', points TEXT NOT NULL DEFAULT '', "
    "content_flags INTEGER NOT NULL DEFAULT 0);"
    "CREATE INDEX IF NOT EXISTS i_docs_src ON docs(src_file);"
    "CREATE INDEX IF NOT EXISTS i_docs_hash ON docs(content_hash);"
    "CREATE TABLE IF NOT EXISTS schema_meta(k TEXT PRIMARY KEY, v TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS folder_members("
    "folder_id TEXT NOT NULL, qid TEXT NOT NULL, PRIMARY KEY(folder_id, qid));"
    "CREATE INDEX IF NOT EXISTS idx_folder_members_qid ON folder_members(qid);";

// `docs_hashes` and `question_embeddings` are kept: cached vectors and hashes outlive a
// recreation, and every reader of `docs_hashes` joins the live `docs` rows.
constexpr std::string_view kDropTables =
    "DROP TABLE IF EXISTS questions;"
    "DROP TABLE IF EXISTS questions_jieba;"
    "DROP TABLE IF EXISTS question_rowids;"
    "DROP TABLE IF EXISTS question_rows;"
    "DROP TABLE IF EXISTS docs;"
    "DROP TABLE IF EXISTS files;"
    "DROP TABLE IF EXISTS folder_members;"
    "DROP TABLE IF EXISTS schema_meta;";

// A signed decimal 64-bit integer: optional sign, then digits only, no overflow.
std::optional<std::int64_t> parse_strict_i64(std::string_view s) {
  std::string_view digits = s;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  // Parse with the sign so that the most negative value is still accepted.
  std::string text = negative ? "-" + std::string(digits) : std::string(digits);
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// The text value stored under `key`, none when the table or row is missing, the value is not
// text, or it cannot be read.
std::optional<std::string> schema_meta_text(Connection& conn, std::string_view key) {
  auto st = conn.prepare("SELECT v FROM schema_meta WHERE k=?1");
  if (!st || !st->bind_text(1, key)) return std::nullopt;
  auto row = st->step();
  if (!row || !*row || st->column_type(0) != ColumnType::Text) return std::nullopt;
  auto v = st->read_text(0);
  if (!v) return std::nullopt;
  return std::move(*v);
}

bool version_is_current(Connection& conn) {
  auto v = schema_meta_text(conn, "version");
  if (!v) return false;
  auto n = parse_strict_i64(*v);
  return n && *n == 8;
}

bool segmenter_is_current(Connection& conn) {
  auto v = schema_meta_text(conn, "tokenizer_dict_version");
  return v && *v == tokenizer_dict_version();
}

// The wrapper adds the path to an open failure; the index reports SQLite's message alone.
std::string open_error_text(const DbError& e, const std::filesystem::path& path) {
  std::string suffix = ": " + path.string();
  std::string msg = e.message;
  if (msg.size() > suffix.size() && msg.ends_with(suffix)) msg.resize(msg.size() - suffix.size());
  return msg;
}

}  // namespace

std::expected<LibIndex, std::string> open_library_index(const std::filesystem::path& root) {
  const std::filesystem::path dir = root / ".index";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (!ec && !std::filesystem::is_directory(dir, ec) && !ec)
    ec = std::make_error_code(std::errc::not_a_directory);
  if (ec) return std::unexpected("建 .index 目录失败：" + ec.message());

  const std::filesystem::path db_path = dir / "lib.db";
  auto conn = Connection::open(db_path, {.read_only = false,
                                         .create = true,
                                         .busy_timeout_ms = kBusyTimeoutMs,
                                         .wal = false,
                                         .uri = true,
                                         .no_mutex = true});
  if (!conn) return std::unexpected(open_error_text(conn.error(), db_path));

  if (auto r = exec_batch(*conn,
                          "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; "
                          "PRAGMA busy_timeout=5000;");
      !r)
    return std::unexpected(r.error());
  if (auto r = exec_batch(*conn, "PRAGMA cache_size=-65536; PRAGMA mmap_size=268435456;"); !r)
    log_warn("kovrin_local_lib::index",
             "[index] cache_size/mmap_size 调优失败，回退默认页缓存：" + r.error());

  LibIndex index{root, std::move(*conn)};
  Connection& c = index.conn;

  std::int64_t files_tables = 0;
  {
    auto st = c.prepare("SELECT count(*) FROM sqlite_master WHERE type='table' AND name='files'");
    if (!st) return std::unexpected(st.error().message);
    auto row = st->step();
    if (!row) return std::unexpected(row.error().message);
    if (*row) {
      auto n = st->read_int(0);
      if (!n) return std::unexpected(n.error().message);
      files_tables = *n;
    }
  }

  const bool current = version_is_current(c) && segmenter_is_current(c);
  if (files_tables > 0 && !current) {
    if (auto r = exec_batch(c, kDropTables); !r) return std::unexpected(r.error());
  }
  if (auto r = exec_batch(c, kBaseSchema); !r) return std::unexpected(r.error());
  // A reader of an index that is up to date writes nothing: it then opens next to a scan
  // holding the write lock, on a full disk and on a library it may not write.
  if (!schema_meta_text(c, "version")) {
    if (auto r = exec_bound(c, "INSERT OR IGNORE INTO schema_meta(k, v) VALUES ('version', ?1)",
                            {kIndexSchemaVersion});
        !r)
      return std::unexpected(r.error());
  }
  if (!segmenter_is_current(c)) {
    if (auto r = exec_bound(c,
                            "INSERT OR REPLACE INTO schema_meta(k, v) VALUES "
                            "('tokenizer_dict_version', ?1)",
                            {tokenizer_dict_version()});
        !r)
      return std::unexpected(r.error());
  }
  if (auto r = run_index_migrations(c); !r) return std::unexpected(r.error());
  return index;
}

}  // namespace kovrin::app
