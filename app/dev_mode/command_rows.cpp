#include "app/dev_mode/command_rows.hpp"

#include "app/app_config/config_dir.hpp"
#include "app/dev_mode/dev_mode.hpp"
#include "app/dev_mode/dev_mode_records.hpp"
#include "app/dispatch/json_reply.hpp"
#include "app/plugin/plugin_state.hpp"

namespace kovrin::app {
namespace {

using PluginSt = State<"pluginState", PluginState, "PluginState">;
using ConfigFolder = Service<AppConfigFolder>;
constexpr Runs kAsync = Runs::async_task;

constexpr json::FieldDesc kDevModeFields[] = {shape_field("enabled", contract_type<bool>)};
constexpr json::TypeDesc kDevModeState = shape("DevModeState", kDevModeFields);

}  // namespace

void register_dev_mode_commands(CommandRegistry& r) {
  r.add(command<PluginSt>(
      "dev_mode_get", kAsync,
      [](PluginState& plugins) {
        return parsed_reply(serialize_dev_mode_state(dev_mode_get(plugins.dev_mode).enabled));
      },
      Returns{&kDevModeState}));
  r.add(command<Arg<"enabled", bool>, PluginSt, ConfigFolder>(
      "dev_mode_set", kAsync,
      [](bool enabled, PluginState& plugins, AppConfigFolder& config) {
        return written_reply(
            dev_mode_set(plugins.dev_mode, enabled, config.dir),
            [](const DevModeState& s) { return serialize_dev_mode_state(s.enabled); });
      },
      Fails{"E-CMD-IO"}, Returns{&kDevModeState}));
}

}  // namespace kovrin::app
