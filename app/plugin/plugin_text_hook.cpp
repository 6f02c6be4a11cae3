#include "app/plugin/plugin_text_hook.hpp"

#include <fmt/format.h>

#include <utility>

#include "app/plugin/plugin_instances.hpp"
#include "app/plugin_host/failure_codes.hpp"

namespace kovrin::app {

namespace fs = std::filesystem;

std::expected<std::string, AppError> passthrough_plugin_text_hook(std::string_view, const fs::path&,
                                                                  const json::Value& payload,
                                                                  std::string_view member) {
  const json::Value* v = payload.find(member);
  if (!v || !v->is_string()) {
    return std::unexpected(
        known_code_error(kPluginTrap.text, fmt::format("插件返回值缺少 {} 字段", member)));
  }
  return v->as_string();
}

PluginTextHook plugin_text_hook(PluginState& state) {
  return [&state](std::string_view hook, const fs::path& library, const json::Value& payload,
                  std::string_view member) -> std::expected<std::string, AppError> {
    auto text = run_plugin_text_hook(state, hook, library.string(), payload, member);
    if (!text) return std::unexpected(app_error_from_message(std::move(text.error())));
    return std::move(*text);
  };
}

}  // namespace kovrin::app
