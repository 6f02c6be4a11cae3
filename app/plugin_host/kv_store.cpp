#include "app/plugin_host/kv_store.hpp"

#include <fmt/format.h>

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
  return coded_failure_text(kPluginKv, fmt::format("{}{}", what, reason));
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
    return std::unexpected(coded_failure_text(
        kPluginKv, fmt::format("kv_set 的 value 体积 {} 字节超出单值上限 {} 字节", value.size(),
                               kKvMaxValueBytes)));
  if (key.size() > kKvMaxKeyBytes)
    return std::unexpected(coded_failure_text(
        kPluginKv,
        fmt::format("kv_set 的 key 体积 {} 字节超出单键上限 {} 字节", key.size(), kKvMaxKeyBytes)));
  // The file with the new entry counted (its key twice: the table's row and the key's index):
  // no write takes the store past the limit by more than SQLite's page rounding.
  std::error_code ec;
  const auto size = std::filesystem::file_size(context.kv_path, ec);
  const std::uint64_t entry = 2 * key.size() + value.size();
  if (!ec && (size > kKvMaxFileBytes || entry > kKvMaxFileBytes - size))
    return std::unexpected(coded_failure_text(
        kPluginKv,
        fmt::format("kv.sqlite 体积已达上限 {} 字节，拒绝继续写入新数据", kKvMaxFileBytes)));
  auto conn = open_plugin_kv_store(context.kv_path);
  if (!conn) return std::unexpected(conn.error());
  const auto write_failed = [](const DbError& e) { return kv_error("写入失败：", e.message); };
  auto st = conn->prepare(kUpsert);
  if (!st) return std::unexpected(write_failed(st.error()));
  if (auto b = st->bind_text(1, key); !b) return std::unexpected(write_failed(b.error()));
  if (auto b = st->bind_text(2, value); !b) return std::unexpected(write_failed(b.error()));
  if (auto done = st->execute(); !done) return std::unexpected(write_failed(done.error()));
  return {};
}

}  // namespace kovrin::app
