// The access tokens of the local REST API, application-wide, in `rest-api-tokens.db` of the
// configuration folder: creating one (its text, 32 random bytes as 64 lower-case hexadecimal
// digits, is shown once in the reply; the store keeps only the SHA-256 of that text), listing
// them newest first (revoked ones too), revoking one, and the lookup every request runs.
//
//   auto made = create_rest_api_token(dir, "marking sheet", "read");   //
//   {"id","name","scope","token"} RestTokenLookup who = lookup_rest_api_token(dir, presented); //
//   on a blocking worker
//
// No token text or hash is ever logged. Every statement binds its values.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "app/db/sqlite.hpp"
#include "app/error/app_error.hpp"
#include "app/sqlite_util/store_rows.hpp"
#include "base/json/value.hpp"

namespace kovrin::app {

using RestApiScope = TokenScope;

// "read" or "read_write".
std::string_view rest_scope_text(RestApiScope scope) noexcept;

struct RestTokenLookup {
  enum class Kind { found, store_unavailable, not_found, query_failed };
  Kind kind = Kind::not_found;
  std::string name;                         // found
  RestApiScope scope = RestApiScope::Read;  // found
};

// E-CMD-IFACE-BAD_SCOPE "scope 必须是 read 或 read_write" (before anything is opened) unless
// `scope` is exactly "read" or "read_write"; otherwise stores a new token and sends
// "http.token_issued" {scope, name}. Reply {"id","name","scope","token"}. Other failures: the
// E-CMD-IO error of the store's text or "写入 token 失败：…".
std::expected<json::Value, AppError> create_rest_api_token(
    const std::expected<std::filesystem::path, std::string>& config_dir, const std::string& name,
    const std::string& scope);

// Every token, newest first (created_at descending, then id descending for tokens of the same
// second): [{"id","name","scope","createdAt","revokedAt","lastUsedAt"}]. Failures: E-CMD-IO of
// the store's text, "准备查询失败：…" or "读取 token 列表行失败：…".
std::expected<json::Value, AppError> list_rest_api_tokens(
    const std::expected<std::filesystem::path, std::string>& config_dir);

// Sets the token's revoked_at to now (an unknown id changes nothing and succeeds), then sends
// "http.token_revoked" {token_id}. Failures: E-CMD-IO of the store's text or "吊销 token 失败：…".
std::expected<void, AppError> revoke_rest_api_token(
    const std::expected<std::filesystem::path, std::string>& config_dir, std::int64_t id);

// The active token whose hash is that of `token` (compared in constant time), with its
// last_used_at moved to now. Blocks on the store: run it on a blocking worker.
RestTokenLookup lookup_rest_api_token(const std::filesystem::path& config_dir,
                                      std::string_view token);

// The current UTC time as 2025-03-01T08:05:09Z.
std::string now_utc_seconds_text();

// The token store as a running REST server checks it on every request, without opening it: the
// live rows are held in memory and read again once the store has changed (a token made or
// revoked by this process, any write of another program, the file removed or replaced), and the
// last-use times are written in batches by one job at a time on the server's blocking pool, so
// that a request never waits for the store's lock or journal. The table's own writes of last
// uses, which its rows already hold, do not make it read the store again: otherwise every batch
// would cost a read of every stored token, and a server whose clients each use their own token
// would read the whole table several times a second. What the store holds is what
// lookup_rest_api_token leaves there; only the moment of the write differs. The rows are held
// only while the store keeps the rollback journal every connection of this program gives it:
// one that another program left in WAL mode, whose commits its change counter does not show, is
// put back into that mode when read again, and while another program holds it open in WAL mode
// it is unavailable, as it is to lookup_rest_api_token.
//
//   auto tokens = std::make_shared<RestTokenTable>(config_dir, post_to_pool);
//   if (auto who = tokens->lookup_if_current(presented)) use(*who);   // on the server's thread
//   else use(tokens->lookup(presented));                               // on a blocking worker
class RestTokenTable : public std::enable_shared_from_this<RestTokenTable> {
 public:
  using Post = std::function<void(std::function<void()>)>;
  RestTokenTable(std::filesystem::path config_dir, Post post);
  ~RestTokenTable();
  RestTokenTable(const RestTokenTable&) = delete;
  RestTokenTable& operator=(const RestTokenTable&) = delete;

  // The answer of lookup_rest_api_token for `token` from the rows held, when they are the
  // store's as it stands (a stat of the path, and the change counter of the file the table's
  // connection has open while the file keeps a rollback journal, tell); none when the store
  // must be read first or another thread is reading it. Does not block on the store.
  std::optional<RestTokenLookup> lookup_if_current(std::string_view token);

  // The same, reading the store first when it changed: store_unavailable when it cannot be
  // opened, query_failed when its rows cannot be read. Blocks: run it on a blocking worker.
  RestTokenLookup lookup(std::string_view token);

  // Writes the last-use times queued so far, in one transaction; a failure drops them, as the
  // lookup's own update was dropped. Blocks. The server's job calls it; so may a test.
  void write_uses() noexcept;

 private:
  struct Row {
    std::int64_t id = 0;
    std::string name;
    std::string scope;  // as stored
    std::optional<std::string> last_used;
  };
  // What tells the store as read from any later state of it.
  struct Stamp {
    dev_t dev = 0;
    ino_t ino = 0;
    std::uint32_t change_counter = 0;
    std::uint64_t generation = 0;
  };
  void drain() noexcept;
  // With the write lock of this table's write of last uses held on `db`: when the store is
  // still as the rows were read, the change counter this write's commit gives is taken for the
  // rows', so that no lookup reads the store again for it, and true. After the write, committed
  // or not, own_write_ended().
  bool expect_own_write(Connection& db);
  void own_write_ended(bool committed);
  bool current_locked();
  RestTokenLookup answer_locked(std::string_view token);
  std::optional<RestTokenLookup> reload_locked();
  // The change counter of the file the table's connection has open; none without that
  // connection or when the file keeps no rollback journal.
  std::optional<std::uint32_t> change_counter_locked();

  std::filesystem::path config_dir_;
  std::filesystem::path path_;
  Post post_;
  std::mutex mu_;
  bool loaded_ = false;
  Stamp stamp_;
  // The store as read in rollback-journal mode, kept open for its change counter. The file is read
  // through SQLite only: a descriptor of its own would drop, when closed, the POSIX locks every
  // other connection of this process holds on the file.
  std::optional<Connection> watch_;
  std::unordered_map<std::string, Row> by_hash_;  // live rows by token_hash
  std::map<std::int64_t, std::string> uses_;      // id -> last-use time not yet written
  bool writing_ = false;
  std::optional<std::uint32_t> own_write_;  // the change counter of the table's own write
};

namespace internal {
// Counts the token store's changes made by this process (creation, revocation), so that the
// tables of running servers read it again at their next request.
std::atomic<std::uint64_t>& rest_token_store_generation();
}  // namespace internal

}  // namespace kovrin::app
