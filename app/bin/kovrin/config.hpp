// The command-line program's own settings (`cli-config.json`, key `default_lib`), the
// `config` subcommand, the option helpers every subcommand uses, and where the application
// configuration folder shared with the desktop program lies.
//
//   std::size_t i = 0;  // index of "--lib" in args
//   auto lib = kovrin::cli::take_option_value(args, i, "--lib");   // or "--lib 缺少值"
//   auto root = kovrin::cli::resolve_library_path(lib ? std::optional(*lib) : std::nullopt);
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/paths.hpp"

namespace kovrin::cli {

// The application identifier is the desktop program's, so both find the same folders.
using kovrin::kAppIdentifier;

// Key → value, ascending byte order of keys.
using CliConfig = std::map<std::string, std::string>;

// The value of environment variable `name` when it is set and valid UTF-8.
std::optional<std::string> env_text(const char* name);

// The per-user configuration base: `APPDATA` when set and valid UTF-8; else
// `$XDG_CONFIG_HOME` when absolute; else `$HOME/.config` when HOME is set and not empty; else
// none.
std::optional<std::filesystem::path> per_user_config_base();

// The application configuration folder: `KOVRIN_APP_CONFIG_DIR` exactly as set when it is
// valid UTF-8 and not blank; else the application identifier under per_user_config_base(),
// or under "." when there is none. Touches no file.
std::filesystem::path resolve_app_config_dir();

// `cli-config.json` in the folder "kovrin" under per_user_config_base(); the bare relative
// name (the current folder) when there is no base.
std::filesystem::path cli_config_path();

// Reads a config file's bytes: one JSON object whose members are all strings, white space
// around tokens allowed, the last of repeated keys kept. Anything else (other value kinds,
// invalid UTF-8, a byte order mark, comments, trailing text) gives none.
std::optional<CliConfig> parse_cli_config(std::string_view bytes);

// The file form: "{}" when empty, else one "  \"key\": \"value\"" member per line,
// two-space indentation, no line break after the closing brace.
std::string serialize_cli_config(const CliConfig& config);

// The config at cli_config_path(); an empty map when the file is missing, unreadable or not
// well-formed. Never fails, prints nothing.
CliConfig load_cli_config();

// Writes `config` to cli_config_path(), creating missing parent folders. The file is replaced
// atomically, so a failed write leaves the old file whole. Errors: "创建配置目录失败：{}",
// "写入配置文件失败：{}" with the system's text.
std::expected<void, std::string> save_cli_config(const CliConfig& config);

// The value of the option at args[index]: args[index + 1] when it exists and does not begin
// with "--" (then `index` advances to it). Otherwise "{} 缺少值" with `option`, `index`
// unchanged.
std::expected<std::string, std::string> take_option_value(const std::vector<std::string>& args,
                                                          std::size_t& index,
                                                          std::string_view option);

// The library folder: the "--lib" value when given (unchanged, even empty), else
// `default_lib` from the config, else the error asking for one. Checks nothing on disk.
std::expected<std::filesystem::path, std::string> resolve_library_path(
    const std::optional<std::string>& lib_option);

// `kovrin config get|set|list`: results on standard output, usage and errors on standard
// error. Returns the exit status, 0 or 1.
int run_config_cli(const std::vector<std::string>& args);

}  // namespace kovrin::cli
