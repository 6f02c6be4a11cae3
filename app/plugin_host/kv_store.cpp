#include "app/plugin_host/kv_store.hpp"

#include <fmt/format.h>

#include <optional>
#include <system_error>

#include "app/plugin_host/failure_codes.hpp"
#include "base/json/value.hpp"
#include "base/json/writer.hpp"

namespace kovrin::app {

namespace {

constexpr std::string_view kCreateTable =
    "CREATE TABLE IF NOT EXISTS kv (key TEXT PRIMARY KEY, value TEXT NOT NULL)";
constexpr std::string_view kSelect = "SELECT value FROM kv WHERE key = ?1";
constexpr std::string_view kUpsert =
    "INSERT INTO kv (key, value) VALUES (?1, ?2)\n"
    "         ON CONFLICT(key) DO UPDATE SET value = excluded.value";

std::string kv_error(std::string_view what, std::string_view reason) {
  return plugin_failure_text(kPluginKv, fmt::format("{}{}", what, reason));
}

// The size of the file on disk; none when it cannot be read (no store yet).
std::optional<std::uint64_t> kv_file_size(const std::filesystem::path& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return std::nullopt;
  return size;
}

// What the entry stored under `key` takes: its key twice and its value's bytes; 0 for none.
std::expected<std::uint64_t, DbError> stored_entry_bytes(Connection& conn, std::string_view key) {
  auto st = conn.prepare("SELECT length(CAST(value AS BLOB)) FROM kv WHERE key = ?1");
  if (!st) return std::unexpected(st.error());
  if (auto b = st->bind_text(1, key); !b) return std::unexpected(b.error());
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return 0;
  auto bytes = st->read_int(0);
  if (!bytes) return std::unexpected(bytes.error());
  return 2 * key.size() + static_cast<std::uint64_t>(*bytes);
}

}  // namespace

std::expected<Connection, std::string> open_plugin_kv_store(const std::filesystem::path& path) {
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(kv_error("创建插件目录失败：", ec.message()));
  }
  OpenOptions options;
  options.busy_timeout_ms = kBusyTimeoutMs;
  auto conn = Connection::open(path, options);
  if (!conn)
    return std::unexpected(
        kv_error(fmt::format("打开 {} 失败：", path.string()), conn.error().message));
  if (auto made = conn->execute_batch(kCreateTable); !made)
    return std::unexpected(kv_error("建表失败：", made.error().message));
  return std::move(*conn);
}

std::expected<std::string, std::string> kv_get(const HostContext& context, std::string_view key) {
  if (auto ok = check_host_call_budget(context.clock); !ok) return std::unexpected(ok.error());
  if (auto ok = check_host_permission(context, "kv_get", kPermKvReadWrite); !ok)
    return std::unexpected(ok.error());
  auto conn = open_plugin_kv_store(context.kv_path);
  if (!conn) return std::unexpected(conn.error());
  const auto query_failed = [](const DbError& e) { return kv_error("查询失败：", e.message); };
  auto st = conn->prepare(kSelect);
  if (!st) return std::unexpected(query_failed(st.error()));
  if (auto b = st->bind_text(1, key); !b) return std::unexpected(query_failed(b.error()));
  auto row = st->step();
  if (!row) return std::unexpected(query_failed(row.error()));
  json::Value value = nullptr;
  if (*row) {
    auto text = st->read_text(0);
    if (!text) return std::unexpected(query_failed(text.error()));
    value = std::move(*text);
  }
  auto out = json::to_text(json::Object{{"value", std::move(value)}});
  if (!out) return std::unexpected(kv_error("查询失败：", out.error().message));
  return std::move(*out);
}

std::expected<void, std::string> kv_set(const HostContext& context, std::string_view key,
                                        std::string_view value) {
  if (auto ok = check_host_call_budget(context.clock); !ok) return std::unexpected(ok.error());
  if (auto ok = check_host_permission(context, "kv_set", kPermKvReadWrite); !ok)
    return std::unexpected(ok.error());
  if (value.size() > kKvMaxValueBytes)
    return std::unexpected(plugin_failure_text(
        kPluginKv, fmt::format("kv_set 的 value 体积 {} 字节超出单值上限 {} 字节", value.size(),
                               kKvMaxValueBytes)));
  if (key.size() > kKvMaxKeyBytes)
    return std::unexpected(plugin_failure_text(
        kPluginKv,
        fmt::format("kv_set 的 key 体积 {} 字节超出单键上限 {} 字节", key.size(), kKvMaxKeyBytes)));
  const auto full = [] {
    return std::unexpected(plugin_failure_text(
        kPluginKv,
        fmt::format("kv.sqlite 体积已达上限 {} 字节，拒绝继续写入新数据", kKvMaxFileBytes)));
  };
  // A file already past the limit takes no write, not even one that shortens a value, and is
  // not opened for it.
  if (auto size = kv_file_size(context.kv_path); size && *size > kKvMaxFileBytes) return full();
  auto conn = open_plugin_kv_store(context.kv_path);
  if (!conn) return std::unexpected(conn.error());
  const auto write_failed = [](const DbError& e) { return kv_error("写入失败：", e.message); };
  // The measure and the write in one write transaction, so that no other writer's entry comes
  // between them; a refusal leaves it to the connection's close, which rolls it back.
  if (auto begun = conn->execute_batch("BEGIN IMMEDIATE"); !begun)
    return std::unexpected(write_failed(begun.error()));
  // The store with the new entry in place of the one it replaces (each counted with its key
  // twice: the table's row and the key's index): a key can be overwritten with a value of its
  // size at the limit, and no write takes the file past it by more than SQLite's page rounding.
  auto old_entry = stored_entry_bytes(*conn, key);
  if (!old_entry) return std::unexpected(write_failed(old_entry.error()));
  const std::uint64_t size = kv_file_size(context.kv_path).value_or(0);
  const std::uint64_t kept = size > *old_entry ? size - *old_entry : 0;
  const std::uint64_t entry = 2 * key.size() + value.size();
  if (size > kKvMaxFileBytes || entry > kKvMaxFileBytes - kept) return full();
  auto st = conn->prepare(kUpsert);
  if (!st) return std::unexpected(write_failed(st.error()));
  if (auto b = st->bind_text(1, key); !b) return std::unexpected(write_failed(b.error()));
  if (auto b = st->bind_text(2, value); !b) return std::unexpected(write_failed(b.error()));
  if (auto done = st->execute(); !done) return std::unexpected(write_failed(done.error()));
  if (auto committed = conn->execute_batch("COMMIT"); !committed)
    return std::unexpected(write_failed(committed.error()));
  return {};
}

}  // namespace kovrin::app
