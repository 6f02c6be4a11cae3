#include "app/dev_mode/dev_mode_records.hpp"

#include "base/json/codec.hpp"
#include "base/json/writer.hpp"

namespace kovrin::app {
namespace {

constexpr json::FieldDesc kFields[] = {
    json::field<&DevModeState::enabled>("enabled"),
};
constexpr auto kState = json::record<DevModeState>("SettingsFile", kFields);

}  // namespace

std::string serialize_dev_mode_state(bool enabled) {
  std::string out;
  json::Writer w(out);
  json::write(w, kState, DevModeState{enabled});
  return out;
}

std::expected<DevModeState, json::Error> deserialize_dev_mode_file(std::string_view text) {
  return json::from_text(text, kState);
}

}  // namespace kovrin::app
