#include "app/rest_api/tokens.hpp"

#include <openssl/crypto.h>

#include <ctime>
#include <utility>

#include "app/mcp/mcp_settings.hpp"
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

}  // namespace kovrin::app
