// The render engine setting: the reply of the render settings commands and the content of
// `render-settings.json`, both the one-key object {"engine": "typst" | "xelatex"}.
//
//   kovrin::app::serialize_render_settings("typst");   // {"engine":"typst"}
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "base/json/error.hpp"

namespace kovrin::app {

struct RenderSettings {
  std::string engine;  // "typst" or "xelatex"; the caller checks the text
  friend bool operator==(const RenderSettings&, const RenderSettings&) = default;
};

// The whole compact reply object for `engine`.
std::string serialize_render_settings(std::string_view engine);

// Reads the settings file's content: `engine` (a string) is required, unknown keys are
// skipped. Errors name the record "struct SettingsFile"; the caller decides the fallback.
std::expected<RenderSettings, json::Error> deserialize_render_settings_file(std::string_view text);

}  // namespace kovrin::app
