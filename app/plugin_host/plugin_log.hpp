// The plug-in's own log: lines appended to plugin.log in the plug-in's folder (beside
// kv.sqlite), which is rotated by size into plugin.log.1 and plugin.log.2. Needs no
// permission; nothing of it reaches the application's own log.
//
//   kovrin::app::log(ctx, "info", "loaded");
//   // plugin.log: "[2026-01-05T08:30:12.345Z] [info] loaded\n"
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "app/plugin_host/host_context.hpp"

namespace kovrin::app {

// plugin.log is rotated before a write once it has reached this size.
inline constexpr std::uint64_t kPluginLogRotateBytes = 5242880;
// Longer messages are cut on a character boundary at or below this many bytes.
inline constexpr std::size_t kPluginLogMaxMessageBytes = 4096;

// Appends "[<UTC time, milliseconds>Z] [<level>] <message><suffix>\n", the message cut to
// 4096 bytes with the suffix "...[截断，原长度 <bytes> 字节]" when longer. Fails with
// "E-PLUGIN-IO: …".
std::expected<void, std::string> log(const HostContext& context, std::string_view level,
                                     std::string_view message);

// The line `log` writes at `unix_ms` (milliseconds since 1970, UTC).
std::string plugin_log_line(std::int64_t unix_ms, std::string_view level, std::string_view message);

}  // namespace kovrin::app
