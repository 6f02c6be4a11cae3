// The plug-in state the commands share: for now the developer-mode switch, which unlocks the
// plug-in developer surfaces. It is false when built, set at start from the stored setting and
// afterwards only by the developer-mode command.
//
//   auto state = std::make_shared<PluginState>();
//   state->dev_mode = load_dev_mode(app_config_dir(), plugin_count);
#pragma once

#include <atomic>

namespace kovrin::app {

struct PluginState {
  std::atomic<bool> dev_mode{false};
};

}  // namespace kovrin::app
