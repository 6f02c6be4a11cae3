// The codes that plug-in failures begin with, and the text form those failures travel in. A
// host function answers the runtime and the plug-in with a text "CODE: detail", a plug-in's
// call fails with the text its host functions and its own code gave, and the command that
// answers reads it back into the reply's error (app_error_from_message): text is what crosses
// the plug-in's boundary. The plug-in modules write those texts with these codes of the
// application's table, so that a code the table lacks does not compile.
//
//   return std::unexpected(plugin_failure_text(kPluginIo, "创建插件目录失败：" + ec.message()));
//   // "E-PLUGIN-IO: 创建插件目录失败：…"
//   return std::unexpected(plugin_error(kPluginNotFound, "插件 " + id + " 未安装"));
//   // the command's own refusal, as a value
#pragma once

#include <string>
#include <string_view>
#include <utility>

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

// The failure text "CODE: detail" of a plug-in failure, for any code of the table. For the codes
// of READ_BACK_ERROR_CODES (all those above among them) app_error_from_message reads it back
// into known_code_error(code, detail), a detail that begins with white space losing it there.
inline std::string plugin_failure_text(TableCode code, std::string_view detail) {
  std::string text(code.text);
  text += ": ";
  text += detail;
  return text;
}

// A command's own refusal of a plug-in call, which never travels as text: the error that its
// text plugin_failure_text(code, detail) would be read back as, for the codes above.
inline AppError plugin_error(TableCode code, std::string detail) {
  return known_code_error(code.text, std::move(detail));
}

}  // namespace kovrin::app
