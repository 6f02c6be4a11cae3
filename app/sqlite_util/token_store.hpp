// The store of the local REST API's access tokens, `rest-api-tokens.db` directly in the
// application configuration folder: one table `rest_api_tokens` (id, name, token_hash, scope,
// created_at, revoked_at, last_used_at) with an index on token_hash. Only the SHA-256 of a
// token's text is ever stored.
//
//   auto db = kovrin::app::open_rest_api_tokens_db(config_dir);
//   if (!db) return fail(db.error());   // "打开连接失败（rest-api-tokens.db）：…"
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "app/db/sqlite.hpp"

namespace kovrin::app {

inline constexpr std::string_view kRestApiTokensFile = "rest-api-tokens.db";

// What a store that stays busy or locked through the whole retry window is told as, before
// SQLite's own words: another program holds it.
inline constexpr std::string_view kRestApiTokensHeldText =
    "另一个程序正占用 token 存储，请关闭它或稍后重试";

// Creates `config_dir` (and its missing parents) and opens the store in it, creating the file,
// the table and the index when missing. Retries every 20 ms for up to 2 s while SQLite reports
// the database busy or locked. Failures: "创建 app config 目录失败：<os error>", or
// "<stage>（rest-api-tokens.db）：<sqlite error>" with the stage "打开连接失败", "设置 PRAGMA 失败"
// or "初始化 schema 失败"; a store still busy or locked when the window ends has
// kRestApiTokensHeldText and "：" before that text. Each use opens its own connection and
// drops it afterwards.
std::expected<Connection, std::string> open_rest_api_tokens_db(
    const std::filesystem::path& config_dir);

}  // namespace kovrin::app
