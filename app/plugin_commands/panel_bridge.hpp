// The way a plug-in's panel reaches the host: the address its entry page is loaded from, and
// the panel's calls of the host functions on the plug-in's behalf, with the permissions the
// user granted it. Both work only in developer mode.
//
//   auto url = kovrin::app::panel_entry_address(state, "hello");
//   // "plugin-panel://localhost/hello/ui/index.html"
//   auto got = kovrin::app::panel_invoke(state, lib, "hello", "kv.get",
//                                        json::Object{{"key", "n"}});   // {"value":…}
//
// The plug-in is the one the interface names: the interface relays a panel frame's calls with
// the id of the plug-in whose frame it created, never one the panel's page gives.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "app/error/app_error.hpp"
#include "app/plugin/plugin_state.hpp"
#include "base/json/value.hpp"

namespace kovrin::app {

// The most JSON text a panel call's params may take (4 MiB): room for the largest key-value
// entry or question, and a bound on what one call hands a host function.
inline constexpr std::size_t kPanelParamsMaxBytes = 4194304;

// The permission a panel method needs: "kv.get" and "kv.set" kv.readwrite, "net.fetch"
// net.fetch, "question.read" and "question.search" question.read, "question.save"
// question.write; any other name (case counts) "unknown".
std::string_view panel_method_permission(std::string_view method);

// Runs `method` with `params` for the plug-in `id` on the library `lib_path`: developer mode,
// then the plug-in (installed, enabled), then the permission, then the size of params ("E-
// PLUGIN-TRAP: 面板调用参数体积超出上限 4194304 字节" past kPanelParamsMaxBytes), then the params
// fields ("E-PLUGIN-TRAP: 参数缺少字符串字段 <field>"), then the host function, whose JSON reply
// is the answer ({} for kv.set and question.save).
std::expected<json::Value, AppError> panel_invoke(PluginState& state, const std::string& lib_path,
                                                  const std::string& id, const std::string& method,
                                                  const json::Value& params);

// The address of the plug-in's panel entry under the "plugin-panel" scheme: the scheme's
// origin, "/", the id, "/", the entry without its leading '/'s. A disabled plug-in has one too.
std::expected<std::string, AppError> panel_entry_address(PluginState& state, const std::string& id);

}  // namespace kovrin::app
