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

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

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

}  // namespace kovrin::app
