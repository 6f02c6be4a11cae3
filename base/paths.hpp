// Per-user application folders. Where the program's Windows heritage reads APPDATA (roaming)
// or LOCALAPPDATA (local), those variables win when set; otherwise the XDG base folders are
// used, and then their defaults under $HOME:
//
//   config: APPDATA, else $XDG_CONFIG_HOME, else ~/.config
//   data:   APPDATA, else $XDG_DATA_HOME,   else ~/.local/share
//   local:  LOCALAPPDATA, else $XDG_STATE_HOME, else ~/.local/state
//
// each joined with the application identifier.
//
//   auto dir = kovrin::app_config_dir();          // e.g. /home/t/.config/com.kovrin.local
//   if (!dir) report(dir.error());
//
// Every function takes the environment as a lookup so tests can pass their own.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kovrin {

// The application identifier: names the per-user folders and the credential-store service.
inline constexpr std::string_view kAppIdentifier = "com.kovrin.local";

// Gives the value of an environment variable, or nothing when it is unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The process environment.
std::optional<std::string> process_env(std::string_view name);

// The base folders above, without the identifier. A variable counts only when it is set,
// non-empty and valid UTF-8; an XDG variable must moreover hold an absolute path. Fails with
// a message when no variable applies and HOME is not set either.
std::expected<std::filesystem::path, std::string> user_config_base(
    const EnvLookup& env = process_env);
std::expected<std::filesystem::path, std::string> user_data_base(
    const EnvLookup& env = process_env);
std::expected<std::filesystem::path, std::string> user_local_base(
    const EnvLookup& env = process_env);

// The base folders joined with kAppIdentifier; app_log_dir is app_local_dir/"logs". Nothing is
// created.
std::expected<std::filesystem::path, std::string> app_config_dir(
    const EnvLookup& env = process_env);
std::expected<std::filesystem::path, std::string> app_data_dir(const EnvLookup& env = process_env);
std::expected<std::filesystem::path, std::string> app_local_dir(const EnvLookup& env = process_env);
std::expected<std::filesystem::path, std::string> app_log_dir(const EnvLookup& env = process_env);

}  // namespace kovrin
