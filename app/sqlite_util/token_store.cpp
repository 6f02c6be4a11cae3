#include "app/sqlite_util/token_store.hpp"

#include <fmt/format.h>

#include <system_error>
#include <utility>

namespace kovrin::app {
namespace {

constexpr std::string_view kPragmas =
    "PRAGMA journal_mode=DELETE; PRAGMA synchronous=NORMAL; PRAGMA busy_timeout=5000;";
constexpr std::string_view kSchema =
    "CREATE TABLE IF NOT EXISTS rest_api_tokens ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "name TEXT NOT NULL, "
    "token_hash TEXT NOT NULL UNIQUE, "
    "scope TEXT NOT NULL, "
    "created_at TEXT NOT NULL, "
    "revoked_at TEXT, "
    "last_used_at TEXT); "
    "CREATE INDEX IF NOT EXISTS idx_rest_api_tokens_hash ON rest_api_tokens(token_hash);";

struct StageError {
  std::string_view stage;
  DbError error;
};

// Found by retry_while_busy through argument-dependent lookup.
[[maybe_unused]] bool is_busy_or_locked(const StageError& e) noexcept {
  return kovrin::app::is_busy_or_locked(e.error);
}

}  // namespace

std::expected<Connection, std::string> open_rest_api_tokens_db(
    const std::filesystem::path& config_dir) {
  std::error_code ec;
  std::filesystem::create_directories(config_dir, ec);
  if (ec) return std::unexpected(fmt::format("创建 app config 目录失败：{}", ec.message()));
  const std::filesystem::path path = config_dir / kRestApiTokensFile;
  auto attempt = [&]() -> std::expected<Connection, StageError> {
    auto db = Connection::open(path, {.busy_timeout_ms = std::nullopt});
    if (!db) return std::unexpected(StageError{"打开连接失败", std::move(db.error())});
    if (auto r = db->execute_batch(kPragmas); !r)
      return std::unexpected(StageError{"设置 PRAGMA 失败", std::move(r.error())});
    if (auto r = db->execute_batch(kSchema); !r)
      return std::unexpected(StageError{"初始化 schema 失败", std::move(r.error())});
    return std::move(*db);
  };
  auto opened = retry_while_busy(attempt);
  if (!opened) {
    std::string text = fmt::format("{}（{}）：{}", opened.error().stage, kRestApiTokensFile,
                                   opened.error().error.message);
    // A store still busy or locked after the whole retry window is held by another program
    // (each connection of this one lasts one command or lookup): only that program's end or a
    // later try helps, which SQLite's own words do not say.
    if (is_busy_or_locked(opened.error()))
      text = fmt::format("{}：{}", kRestApiTokensHeldText, text);
    return std::unexpected(std::move(text));
  }
  return std::move(*opened);
}

}  // namespace kovrin::app
