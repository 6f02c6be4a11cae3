// The render engine setting of the whole application: which engine an exam paper or rich block
// tries first. Held once per process, settled by the first load of `render-settings.json` or a
// successful set, whichever comes first; a set always wins over a load still running.
//
//   load_render_settings(config_dir);                 // at start, on a background thread
//   RenderEngine e = current_render_engine();           // at the start of each render
//   auto reply = render_settings_set(app_config_dir(), "xelatex");   // RenderSettings or AppError
//
// Reading the file follows the settings-file rule: a missing file means the default silently,
// an unreadable or invalid file is logged as a warning and means the default (typst).
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "app/error/app_error.hpp"
#include "app/render_settings/render_settings_records.hpp"

namespace kovrin::app {

enum class RenderEngine { typst, xelatex };

inline constexpr std::string_view kRenderSettingsFileName = "render-settings.json";

// "typst" or "xelatex".
std::string_view render_engine_name(RenderEngine engine) noexcept;

// The engine in force (the default until settled). Does not read the file.
RenderEngine current_render_engine();

// Settles the engine from `<config_dir>/render-settings.json` unless already settled. Never
// fails; problems are logged and give typst.
void load_render_settings(const std::filesystem::path& config_dir);

// Writes {"engine":"<name>"} to `path` atomically, making its folder first.
std::expected<void, std::error_code> save_render_settings(RenderEngine engine,
                                                          const std::filesystem::path& path);

// The two commands, with the configuration folder as the shell resolved it (or its error).
std::expected<RenderSettings, AppError> render_settings_get(
    const std::expected<std::filesystem::path, std::string>& config_dir);
std::expected<RenderSettings, AppError> render_settings_set(
    const std::expected<std::filesystem::path, std::string>& config_dir, std::string_view engine);

// Start-up: logs the warning when the folder is unknown, else loads on a background thread.
void start_render_settings_load(
    const std::expected<std::filesystem::path, std::string>& config_dir);

namespace testing_only {
// Back to the unsettled default, for tests that need a fresh process state.
void reset_render_settings();
}  // namespace testing_only

}  // namespace kovrin::app
