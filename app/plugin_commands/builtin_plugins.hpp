// The plug-ins that ship with the program in "builtin-plugins" of its resource folder: their
// list, marked with what is installed, and installing one of them through the same install as
// a folder the user picks. Both work only in developer mode.
//
//   ProgramResources res{.dir = program_dir};
//   auto items = kovrin::app::list_builtin(state, res);
//   auto summary = kovrin::app::install_builtin(state, res, "hello", {"kv.readwrite"});
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "app/error/app_error.hpp"
#include "app/plugin/plugin_state.hpp"
#include "app/plugin_commands/plugin_management.hpp"

namespace kovrin::app {

// The program's resource folder as the shell resolved it (or why it could not), a managed
// service of the built-in plug-in commands.
struct ProgramResources {
  std::expected<std::filesystem::path, std::string> dir =
      std::unexpected(std::string("未设置程序资源目录"));
};

// "E-PLUGIN-NOT-FOUND: 开发者模式未开启，插件面板不可用" while developer mode is off.
std::expected<void, AppError> require_plugin_dev_mode(const PluginState& state);

// The built-in set in byte order of id (an unlistable folder gives none).
std::expected<std::vector<BuiltinPluginInfo>, AppError> list_builtin(PluginState& state,
                                                                     const ProgramResources& res);

// Installs the built-in plug-in `id` as source builtin. Refuses to replace a user plug-in of
// that id, an id other than a-z, 0-9 and '-' ("非法 id（仅允许小写字母/数字/连字符）：<id>"), a
// missing folder and a manifest whose id is not the folder's name.
std::expected<PluginSummary, AppError> install_builtin(
    PluginState& state, const ProgramResources& res, const std::string& id,
    const std::vector<std::string>& granted, const PluginFileOps& ops = default_plugin_file_ops());

}  // namespace kovrin::app
