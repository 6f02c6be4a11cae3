/*
 * Turns RenderSettings into JSON and back through one static record description, so the command
 * reply and the settings file share their key. Reading passes codec errors on unchanged and does
 * not check the engine name.
 */
#include "app/render_settings/render_settings_records.hpp"

#include "base/json/codec.hpp"
#include "base/json/writer.hpp"

namespace kovrin::app {
namespace {

constexpr json::FieldDesc kFields[] = {
    json::field<&RenderSettings::engine>("engine"),
};
constexpr auto kSettings = json::record<RenderSettings>("SettingsFile", kFields);

}  // namespace

std::string serialize_render_settings(std::string_view engine) {
  // One string member: the writer has nothing to refuse.
  std::string out;
  json::Writer w(out);
  json::write(w, kSettings, RenderSettings{std::string(engine)});
  return out;
}

std::expected<RenderSettings, json::Error> deserialize_render_settings_file(std::string_view text) {
  return json::from_text(text, kSettings);
}

}  // namespace kovrin::app
