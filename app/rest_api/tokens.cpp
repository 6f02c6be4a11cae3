#include "app/rest_api/tokens.hpp"

#include <openssl/crypto.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <ctime>
#include <utility>
#include <vector>

#include "app/local_server/http_token.hpp"
#include "app/sqlite_util/row_readers.hpp"
#include "app/sqlite_util/token_store.hpp"
#include "base/clock.hpp"
#include "base/digest.hpp"
#include "base/telemetry.hpp"

namespace kovrin::app {
namespace fs = std::filesystem;
namespace {

using ConfigDir = std::expected<fs::path, std::string>;

std::unexpected<AppError> io_failure(std::string text) {
  return std::unexpected(app_error_from_message(std::move(text)));
}

}  // namespace

std::string_view rest_scope_text(RestApiScope scope) noexcept {
  return scope == RestApiScope::ReadWrite ? "read_write" : "read";
}

std::string now_utc_seconds_text() {
  const std::time_t now = static_cast<std::time_t>(clock_now_unix_seconds());
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char out[32];
  const std::size_t n = std::strftime(out, sizeof out, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return std::string(out, n);
}

std::expected<json::Value, AppError> create_rest_api_token(const ConfigDir& config_dir,
                                                           const std::string& name,
                                                           const std::string& scope) {
  if (scope != "read" && scope != "read_write")
    return std::unexpected(command_error_from_str(
        "E-CMD-IFACE-BAD_SCOPE", "errors.http_api.bad_scope", "scope 必须是 read 或 read_write"));
  if (!config_dir) return io_failure(config_dir.error());
  auto db = open_rest_api_tokens_db(*config_dir);
  if (!db) return io_failure(std::move(db.error()));
  auto token = generate_http_token();
  if (!token) return io_failure(std::move(token.error()));
  const std::string hash = sha256_hex(*token);
  const std::string created_at = now_utc_seconds_text();
  auto st = db->prepare(
      "INSERT INTO rest_api_tokens (name, token_hash, scope, created_at) VALUES (?1, ?2, ?3, ?4)");
  auto fail = [](const DbError& e) { return io_failure("写入 token 失败：" + e.message); };
  if (!st) return fail(st.error());
  for (auto r : {st->bind_text(1, name), st->bind_text(2, hash), st->bind_text(3, scope),
                 st->bind_text(4, created_at)})
    if (!r) return fail(r.error());
  if (auto r = st->execute(); !r) return fail(r.error());
  const std::int64_t id = db->last_insert_rowid();
  internal::rest_token_store_generation().fetch_add(1);
  emit_telemetry_event("http.token_issued",
                       json::Object{{"scope", json::Value(scope)}, {"name", json::Value(name)}});
  return json::Value(json::Object{{"id", json::Value(id)},
                                  {"name", json::Value(name)},
                                  {"scope", json::Value(scope)},
                                  {"token", json::Value(std::move(*token))}});
}

std::expected<json::Value, AppError> list_rest_api_tokens(const ConfigDir& config_dir) {
  if (!config_dir) return io_failure(config_dir.error());
  auto db = open_rest_api_tokens_db(*config_dir);
  if (!db) return io_failure(std::move(db.error()));
  // Tokens of the same second come newest first too.
  auto st = db->prepare(
      "SELECT id, name, scope, created_at, revoked_at, last_used_at FROM rest_api_tokens "
      "ORDER BY created_at DESC, id DESC");
  if (!st) return io_failure("准备查询失败：" + st.error().message);
  auto rows = collect_rest_api_token_rows(*st);
  if (!rows) return io_failure("读取 token 列表行失败：" + rows.error().message);
  auto opt = [](const std::optional<std::string>& v) {
    return v ? json::Value(*v) : json::Value(nullptr);
  };
  json::Array out;
  for (const RestApiTokenRow& r : *rows)
    out.push_back(json::Object{{"id", json::Value(r.id)},
                               {"name", json::Value(r.name)},
                               {"scope", json::Value(rest_scope_text(r.scope))},
                               {"createdAt", json::Value(r.created_at)},
                               {"revokedAt", opt(r.revoked_at)},
                               {"lastUsedAt", opt(r.last_used_at)}});
  return json::Value(std::move(out));
}

std::expected<void, AppError> revoke_rest_api_token(const ConfigDir& config_dir, std::int64_t id) {
  if (!config_dir) return io_failure(config_dir.error());
  auto db = open_rest_api_tokens_db(*config_dir);
  if (!db) return io_failure(std::move(db.error()));
  auto st = db->prepare("UPDATE rest_api_tokens SET revoked_at = ?1 WHERE id = ?2");
  auto fail = [](const DbError& e) { return io_failure("吊销 token 失败：" + e.message); };
  if (!st) return fail(st.error());
  for (auto r : {st->bind_text(1, now_utc_seconds_text()), st->bind_int(2, id)})
    if (!r) return fail(r.error());
  if (auto r = st->execute(); !r) return fail(r.error());
  internal::rest_token_store_generation().fetch_add(1);
  emit_telemetry_event("http.token_revoked", json::Object{{"token_id", json::Value(id)}});
  return {};
}

RestTokenLookup lookup_rest_api_token(const fs::path& config_dir, std::string_view token) {
  using K = RestTokenLookup::Kind;
  auto db = open_rest_api_tokens_db(config_dir);
  if (!db) return {K::store_unavailable, {}, {}};
  const std::string hash = sha256_hex(token);
  auto st = db->prepare(
      "SELECT id, scope, token_hash, last_used_at FROM rest_api_tokens WHERE token_hash = ?1 AND "
      "revoked_at IS NULL");
  if (!st || !st->bind_text(1, hash)) return {K::query_failed, {}, {}};
  auto row = st->step();
  if (!row) return {K::query_failed, {}, {}};
  if (!*row) return {K::not_found, {}, {}};
  auto id = st->read_int(0);
  auto scope = st->read_text(1);
  auto stored = st->read_text(2);
  auto last_used = st->read_opt_text(3);
  if (!id || !scope || !stored || !last_used) return {K::query_failed, {}, {}};
  // The index found the row; the comparison that admits it takes the same time for every
  // digest of the same length.
  if (stored->size() != hash.size() || CRYPTO_memcmp(stored->data(), hash.data(), hash.size()) != 0)
    return {K::not_found, {}, {}};
  st.value().reset();
  // Times have whole seconds: a token used again within the second already holds this one,
  // and the store is not written for nothing on every request.
  const std::string now = now_utc_seconds_text();
  if (*last_used != now) {
    if (auto touch = db->prepare("UPDATE rest_api_tokens SET last_used_at = ?1 WHERE id = ?2")) {
      if (touch->bind_text(1, now) && touch->bind_int(2, *id)) (void)touch->execute();
    }
  }
  RestApiScope granted;
  if (*scope == "read_write")
    granted = RestApiScope::ReadWrite;
  else if (*scope == "read")
    granted = RestApiScope::Read;
  else
    return {K::not_found, {}, {}};
  std::string name;
  if (auto by_id = db->prepare("SELECT name FROM rest_api_tokens WHERE id = ?1")) {
    if (by_id->bind_int(1, *id)) {
      if (auto r = by_id->step(); r && *r) {
        if (auto n = by_id->read_text(0)) name = std::move(*n);
      }
    }
  }
  return {K::found, std::move(name), granted};
}

namespace internal {
std::atomic<std::uint64_t>& rest_token_store_generation() {
  static std::atomic<std::uint64_t> generation{0};
  return generation;
}
}  // namespace internal

namespace {

// What the table goes by in the database header, read through the connection's own open file
// so that no other descriptor of the file exists: the file change counter (four big-endian
// bytes at offset 24) and whether the file keeps a rollback journal (the format version bytes
// at 18 and 19 are 1; WAL mode makes them 2). Every connection of this program opens the store
// with a rollback journal, and there every transaction that changed the file moves the
// counter. Another program may switch the file to WAL mode and leave it so; its commits then go
// to the log and leave the counter where it was, so that rows read in that mode cannot be told
// from a later state of the store and are never kept.
// PRAGMA data_version would not do: it moves once for any number of other connections' commits
// seen together, so the table's own write and another program's commit right after it would
// look like its own write alone.
struct Header {
  bool rollback_journal = false;
  std::uint32_t change_counter = 0;
};
std::optional<Header> read_header(Connection& db) {
  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(db.raw(), "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK ||
      !file || !file->pMethods)
    return std::nullopt;
  unsigned char b[10];  // offsets 18 to 27
  if (file->pMethods->xRead(file, b, sizeof b, 18) != SQLITE_OK) return std::nullopt;
  return Header{b[0] == 1 && b[1] == 1, (std::uint32_t{b[6]} << 24) | (std::uint32_t{b[7]} << 16) |
                                            (std::uint32_t{b[8]} << 8) | std::uint32_t{b[9]}};
}

// Whether the connection's file is no longer the one its path names (removed or replaced).
bool has_moved(Connection& db) {
  int moved = 1;
  return sqlite3_file_control(db.raw(), "main", SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK ||
         moved != 0;
}

}  // namespace

RestTokenTable::RestTokenTable(fs::path config_dir, Post post)
    : config_dir_(std::move(config_dir)),
      path_(config_dir_ / kRestApiTokensFile),
      post_(std::move(post)) {}

RestTokenTable::~RestTokenTable() = default;

std::optional<std::uint32_t> RestTokenTable::change_counter_locked() {
  if (!watch_) return std::nullopt;
  const auto header = read_header(*watch_);
  // Without a rollback journal the counter does not show every commit.
  if (!header || !header->rollback_journal) return std::nullopt;
  return header->change_counter;
}

bool RestTokenTable::current_locked() {
  if (!loaded_) return false;
  if (internal::rest_token_store_generation().load() != stamp_.generation) return false;
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0) return false;
  if (st.st_dev != stamp_.dev || st.st_ino != stamp_.ino) return false;
  const auto counter = change_counter_locked();
  if (!counter) return false;
  if (*counter == stamp_.change_counter) return true;
  // The table's own write of last uses, committed or on its way: the rows already hold it.
  if (own_write_ && *counter == *own_write_) {
    stamp_.change_counter = *counter;
    own_write_.reset();
    return true;
  }
  return false;
}

// Reads the live rows and, under the same read lock, the stamp they belong to. Gives the
// outcome of a failure, none on success.
std::optional<RestTokenLookup> RestTokenTable::reload_locked() {
  using K = RestTokenLookup::Kind;
  loaded_ = false;
  const std::uint64_t generation = internal::rest_token_store_generation().load();
  // The file removed or replaced, or left in WAL mode by another program: the connection to it
  // goes, SQLite closing its descriptor only once no other connection of this process holds a
  // lock on it. The new connection puts the file back into rollback-journal mode, as every
  // connection of this program does; while another program has it open in WAL mode that cannot
  // be done, and the store is unavailable rather than read in a mode the table cannot watch.
  if (watch_ && (has_moved(*watch_) || !change_counter_locked())) watch_.reset();
  if (!watch_) {
    auto opened = open_rest_api_tokens_db(config_dir_);
    if (!opened) return RestTokenLookup{K::store_unavailable, {}, {}};
    watch_ = std::move(*opened);
  }
  if (!watch_->execute_batch("BEGIN")) return RestTokenLookup{K::query_failed, {}, {}};
  // Every return before the commit ends the transaction, so that the kept connection holds no
  // read lock between lookups. A connection that read the store in WAL mode (another program
  // switched it after the open) goes too: it would keep the log open, and with it a lock that
  // stops every other connection from putting the file back into rollback-journal mode.
  struct EndRead {
    std::optional<Connection>& watch;
    bool keep = false;
    ~EndRead() {
      if (sqlite3_get_autocommit(watch->raw()) == 0) (void)watch->execute_batch("ROLLBACK");
      if (!keep) watch.reset();
    }
  } end_read{watch_};
  Connection* db = &*watch_;
  std::unordered_map<std::string, Row> rows;
  auto st = db->prepare(
      "SELECT id, name, token_hash, scope, last_used_at FROM rest_api_tokens WHERE revoked_at IS "
      "NULL");
  if (!st) return RestTokenLookup{K::query_failed, {}, {}};
  while (true) {
    auto row = st->step();
    if (!row) return RestTokenLookup{K::query_failed, {}, {}};
    if (!*row) break;
    auto id = st->read_int(0);
    auto name = st->read_text(1);
    auto hash = st->read_text(2);
    auto scope = st->read_text(3);
    auto last_used = st->read_opt_text(4);
    if (!id || !name || !hash || !scope || !last_used)
      return RestTokenLookup{K::query_failed, {}, {}};
    rows.insert_or_assign(std::move(*hash),
                          Row{*id, std::move(*name), std::move(*scope), std::move(*last_used)});
  }
  // The transaction's read lock is still held: no writer can commit between the rows and the
  // stamp read here. The path's device and inode are the connection's file's while the
  // connection's file is still the one the path names.
  // The journal mode cannot change either: leaving or entering WAL mode takes a lock that this
  // read lock excludes.
  struct stat sb {};
  const auto header = read_header(*db);
  if (::stat(path_.c_str(), &sb) != 0 || !header) return RestTokenLookup{K::query_failed, {}, {}};
  const bool named = !has_moved(*db);
  st.value().reset();
  (void)db->execute_batch("COMMIT");
  stamp_ = Stamp{sb.st_dev, sb.st_ino, header->change_counter, generation};
  by_hash_ = std::move(rows);
  end_read.keep = header->rollback_journal;
  // Rows of a file replaced meanwhile, or read in WAL mode, answer this lookup, as they were the
  // store's when read; the next one reads the store again.
  loaded_ = named && header->rollback_journal;
  return std::nullopt;
}

RestTokenLookup RestTokenTable::answer_locked(std::string_view token) {
  using K = RestTokenLookup::Kind;
  const std::string hash = sha256_hex(token);
  auto it = by_hash_.find(hash);
  if (it == by_hash_.end()) return {K::not_found, {}, {}};
  // Found by its digest; the comparison that admits it takes the same time for every digest
  // of the same length.
  if (it->first.size() != hash.size() ||
      CRYPTO_memcmp(it->first.data(), hash.data(), hash.size()) != 0)
    return {K::not_found, {}, {}};
  Row& row = it->second;
  // Times have whole seconds: a token used again within the second already holds this one.
  const std::string now = now_utc_seconds_text();
  if (row.last_used != now) {
    row.last_used = now;
    uses_.insert_or_assign(row.id, now);
    if (!std::exchange(writing_, true)) post_([self = shared_from_this()] { self->drain(); });
  }
  if (row.scope == "read_write") return {K::found, row.name, RestApiScope::ReadWrite};
  if (row.scope == "read") return {K::found, row.name, RestApiScope::Read};
  return {K::not_found, {}, {}};
}

std::optional<RestTokenLookup> RestTokenTable::lookup_if_current(std::string_view token) {
  std::unique_lock hold(mu_, std::try_to_lock);
  if (!hold.owns_lock() || !current_locked()) return std::nullopt;
  return answer_locked(token);
}

RestTokenLookup RestTokenTable::lookup(std::string_view token) {
  std::lock_guard hold(mu_);
  if (!current_locked()) {
    if (auto failed = reload_locked()) return *failed;
  }
  return answer_locked(token);
}

bool RestTokenTable::expect_own_write(Connection& db) {
  std::lock_guard hold(mu_);
  own_write_.reset();
  // The write's connection has the file the rows were read from: the store's path names that
  // file, and the connection's file is still the one the path names.
  struct stat st {};
  if (!loaded_ || internal::rest_token_store_generation().load() != stamp_.generation ||
      ::stat(path_.c_str(), &st) != 0 || st.st_dev != stamp_.dev || st.st_ino != stamp_.ino)
    return false;
  if (has_moved(db)) return false;
  // Under the write lock the write has taken, no other writer can commit: the file's change
  // counter can only move on by one through this write's commit, and another writer's later
  // commit moves it past that. The write does change the file: a use is queued only when it
  // differs from what the rows, the store's, hold.
  const auto counter = change_counter_locked();
  if (!counter || *counter != stamp_.change_counter) return false;
  own_write_ = *counter + 1;
  return true;
}

void RestTokenTable::own_write_ended(bool committed) {
  std::lock_guard hold(mu_);
  if (committed && own_write_) stamp_.change_counter = *own_write_;
  // A write that did not commit may have left the store otherwise: read it again.
  if (!committed) loaded_ = false;
  own_write_.reset();
}

void RestTokenTable::drain() noexcept {
  while (true) {
    write_uses();
    std::lock_guard hold(mu_);
    if (uses_.empty()) {
      writing_ = false;
      return;
    }
  }
}

void RestTokenTable::write_uses() noexcept {
  try {
    std::map<std::int64_t, std::string> uses;
    {
      std::lock_guard hold(mu_);
      uses.swap(uses_);
    }
    if (uses.empty()) return;
    auto db = open_rest_api_tokens_db(config_dir_);
    if (!db) return;
    const bool batch = db->execute_batch("BEGIN IMMEDIATE").has_value();
    // The rows held hold these uses already: when this write is the store's only change since
    // they were read, the table keeps them instead of reading every stored token again.
    const bool kept = batch && expect_own_write(*db);
    for (const auto& [id, at] : uses) {
      auto touch = db->prepare_cached("UPDATE rest_api_tokens SET last_used_at = ?1 WHERE id = ?2");
      if (touch && touch->bind_text(1, at) && touch->bind_int(2, id)) (void)touch->execute();
    }
    const bool committed = batch && db->execute_batch("COMMIT").has_value();
    if (kept) own_write_ended(committed);
  } catch (...) {
    // Bookkeeping only: nothing of it may reach a request.
  }
}

}  // namespace kovrin::app
