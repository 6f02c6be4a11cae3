#include "app/render_settings/command_rows.hpp"

#include <string>

#include "app/app_config/config_dir.hpp"
#include "app/dispatch/json_reply.hpp"
#include "app/render_settings/render_settings.hpp"
#include "app/render_settings/render_settings_records.hpp"

namespace kovrin::app {
namespace {

using S = std::string;
using ConfigFolder = Service<AppConfigFolder>;
constexpr Runs kBlocking = Runs::async_blocking;

// "typst" or "xelatex".
constexpr json::FieldDesc kRenderSettingsFields[] = {shape_field("engine", contract_type<S>)};
constexpr json::TypeDesc kRenderSettings = shape("RenderSettings", kRenderSettingsFields);

std::string settings_json(const RenderSettings& s) { return serialize_render_settings(s.engine); }

}  // namespace

void register_render_settings_commands(CommandRegistry& r) {
  r.add(command<ConfigFolder>(
      "render_settings_get", kBlocking,
      [](AppConfigFolder& config) {
        return written_reply(render_settings_get(config.dir), settings_json);
      },
      Fails{"E-CMD-IO"}, Returns{&kRenderSettings}));
  r.add(command<Arg<"engine", S>, ConfigFolder>(
      "render_settings_set", kBlocking,
      [](S engine, AppConfigFolder& config) {
        return written_reply(render_settings_set(config.dir, engine), settings_json);
      },
      Fails{"E-CMD-PARSE", "E-CMD-IO"}, Returns{&kRenderSettings}));
}

}  // namespace kovrin::app
