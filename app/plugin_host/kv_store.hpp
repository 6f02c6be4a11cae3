// The plug-in's own key-value store: one SQLite file, kv.sqlite, in the plug-in's folder
// (the context's kv_path), one table kv(key TEXT PRIMARY KEY, value TEXT NOT NULL), opened
// for each operation and closed after it. Keys hold at most 64 KiB and values at most 1 MiB;
// a write is taken only when the file stays within 20 MiB with the new entry in place of the
// one it replaces.
//
//   auto got = kovrin::app::kv_get(ctx, "last");   // {"value":"…"} or {"value":null}
//   auto set = kovrin::app::kv_set(ctx, "last", "x");
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "app/db/sqlite.hpp"
#include "app/plugin_host/host_context.hpp"

namespace kovrin::app {

inline constexpr std::uint64_t kKvMaxValueBytes = 1048576;
inline constexpr std::uint64_t kKvMaxKeyBytes = 65536;
inline constexpr std::uint64_t kKvMaxFileBytes = 20971520;

// Creates the file's folder, opens (creating) the file with a busy timeout of 5000 ms and no
// other setting, and creates the table when missing. Fails with "E-PLUGIN-KV: …".
std::expected<Connection, std::string> open_plugin_kv_store(const std::filesystem::path& path);

// {"value": the stored text} or {"value":null}; needs "kv.readwrite".
std::expected<std::string, std::string> kv_get(const HostContext& context, std::string_view key);

// Stores `value` under `key`, replacing an earlier value; needs "kv.readwrite". Refuses a
// value over 1 MiB or a key over 64 KiB before anything is created, a file already over 20 MiB
// before it is opened, and a write after which the file could pass 20 MiB: its size now, less
// the entry the key holds, plus the new one (each its key twice and its value), measured and
// written in one write transaction.
std::expected<void, std::string> kv_set(const HostContext& context, std::string_view key,
                                        std::string_view value);

}  // namespace kovrin::app
