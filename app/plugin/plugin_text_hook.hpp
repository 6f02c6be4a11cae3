// The plug-in text hook as the commands that run one take it: a function from the hook's name,
// the library, the payload and the payload member that holds the text to the text to use.
//
//   PluginTextHook hook = kovrin::app::plugin_text_hook(plugins);
//   auto text = hook("question.beforeSave", lib, json::Object{{"qid", id}, {"content", c}},
//                    "content");
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "app/error/app_error.hpp"
#include "app/plugin/plugin_state.hpp"
#include "base/json/value.hpp"

namespace kovrin::app {

// The plug-in text hook: (hook name, library path, payload, member name) -> the text to use, or the
// error the plug-in host answers for it (E-PLUGIN-TRAP, E-PLUGIN-TIMEOUT, …).
using PluginTextHook = std::function<std::expected<std::string, AppError>(
    std::string_view hook, const std::filesystem::path& library, const json::Value& payload,
    std::string_view member)>;

// The hook while no plug-in is installed: the payload's string member `member`, unchanged;
// E-PLUGIN-TRAP "插件返回值缺少 content 字段" when the payload has no such member.
std::expected<std::string, AppError> passthrough_plugin_text_hook(
    std::string_view hook, const std::filesystem::path& library, const json::Value& payload,
    std::string_view member);

// The hook of the plug-ins installed in `state` (which must outlive it): their text hook chain
// on the library, its error texts read back into application errors. The input comes back
// unchanged while developer mode is off.
PluginTextHook plugin_text_hook(PluginState& state);

}  // namespace kovrin::app
