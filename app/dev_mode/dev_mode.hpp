// Developer mode: the switch that unlocks the plug-in developer surfaces. It is stored in
// dev-mode.json in the application configuration folder and mirrored in a flag while the
// program runs; the flag changes only after the file has been written.
//
//   std::atomic<bool> flag{false};
//   flag = load_dev_mode(app_config_dir(), plugin_count);        // at start
//   auto reply = dev_mode_set(flag, true, app_config_dir());      // {"enabled":true} or E-CMD-IO
//
// Start-up problems never fail the start: they are logged as warnings and end in the default
// rule (on when plug-ins are registered, off otherwise).
#pragma once

#include <atomic>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

#include "app/dev_mode/dev_mode_records.hpp"
#include "app/error/app_error.hpp"

namespace kovrin::app {

inline constexpr std::string_view kDevModeFile = "dev-mode.json";

// Creates the missing parent folders of `path`, then writes {"enabled":…} atomically.
std::expected<void, std::error_code> save_dev_mode(const std::filesystem::path& path, bool enabled);

// The flag at start: the file's value when it holds a valid state; else (missing, unreadable
// or invalid, the last two logged) on exactly when `plugin_count` > 0, in which case true is
// also written to the file. Off, with a warning, when the folder cannot be resolved.
bool load_dev_mode(const std::expected<std::filesystem::path, std::string>& config_dir,
                   std::size_t plugin_count);

// The current flag; reads nothing from disk.
DevModeState dev_mode_get(const std::atomic<bool>& flag);

// Persists `enabled`, then sets the flag. Fails with E-CMD-IO / errors.cmd.io when the folder
// cannot be resolved or the file cannot be written; the flag is then unchanged.
std::expected<DevModeState, AppError> dev_mode_set(
    std::atomic<bool>& flag, bool enabled,
    const std::expected<std::filesystem::path, std::string>& config_dir);

}  // namespace kovrin::app
