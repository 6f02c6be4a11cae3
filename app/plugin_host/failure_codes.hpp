// The codes that plug-in failures begin with. A plug-in failure travels as a text "CODE: detail"
// and becomes the reply's error through app_error_from_message where a command answers; the
// plug-in modules write those texts from the application's code table with these codes, so
// that a code the table lacks does not compile.
//
//   return std::unexpected(coded_failure_text(kPluginIo, "创建插件目录失败：" + ec.message()));
//   // "E-PLUGIN-IO: 创建插件目录失败：…"
#pragma once

#include "app/error/app_error.hpp"

namespace kovrin::app {

inline constexpr TableCode kPluginManifest = "E-PLUGIN-MANIFEST";
inline constexpr TableCode kPluginIo = "E-PLUGIN-IO";
inline constexpr TableCode kPluginNotFound = "E-PLUGIN-NOT-FOUND";
inline constexpr TableCode kPluginPermDenied = "E-PLUGIN-PERM-DENIED";
inline constexpr TableCode kPluginTimeout = "E-PLUGIN-TIMEOUT";
inline constexpr TableCode kPluginTrap = "E-PLUGIN-TRAP";
inline constexpr TableCode kPluginKv = "E-PLUGIN-KV";
inline constexpr TableCode kPluginNet = "E-PLUGIN-NET";

}  // namespace kovrin::app
