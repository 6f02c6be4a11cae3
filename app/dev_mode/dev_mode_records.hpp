// Whether developer mode is on: the reply of the developer-mode commands and the content of
// `dev-mode.json`, both the one-key object {"enabled": true | false}.
//
//   kovrin::app::serialize_dev_mode_state(false);   // {"enabled":false}
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "base/json/error.hpp"

namespace kovrin::app {

struct DevModeState {
  bool enabled = false;
  friend bool operator==(const DevModeState&, const DevModeState&) = default;
};

// The whole compact reply object.
std::string serialize_dev_mode_state(bool enabled);

// Reads the settings file's content: `enabled` (a boolean) is required, unknown keys are
// skipped. Errors name the record "struct SettingsFile".
std::expected<DevModeState, json::Error> deserialize_dev_mode_file(std::string_view text);

}  // namespace kovrin::app
