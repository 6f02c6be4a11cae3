/*
 * Describes AiSettings to the JSON codec with one field table, writes settings through it, and
 * replaces a failed load by defaults.
 */
#include "app/ai/ai_settings.hpp"

#include "base/json/codec.hpp"
#include "base/log.hpp"

namespace kovrin::app {
namespace {

constexpr auto kFallbackModels = json::list_of(kFallbackModelJson);

// Table order is the key order of the written object, so moving an entry changes the reply text.
constexpr json::FieldDesc kFields[] = {
    json::field<&AiSettings::consented>("consented"),
    json::field<&AiSettings::default_provider>("default_provider", kProviderJson),
    json::field<&AiSettings::ollama_endpoint>("ollama_endpoint"),
    json::field<&AiSettings::lmstudio_endpoint>("lmstudio_endpoint"),
    json::field<&AiSettings::milm_endpoint>("milm_endpoint"),
    json::field<&AiSettings::consented_at>("consented_at"),
    json::field<&AiSettings::selected_model>("selected_model"),
    json::field<&AiSettings::embedding_model>("embedding_model"),
    json::field<&AiSettings::fallback_models>("fallback_models", kFallbackModels),
};
}  // namespace

// constinit forces compile-time initialisation, so code running during another unit's static
// initialisation can already use this type.
constinit const json::Type<AiSettings> kAiSettingsJson =
    json::record<AiSettings>("AiSettings", kFields);

void serialize_ai_settings(json::Writer& w, const AiSettings& settings) {
  json::write(w, kAiSettingsJson, settings);
}

AiSettings ai_settings_or_default(std::expected<AiSettings, std::string> loaded) {
  // `loaded` is a by-value parameter, so its settings can be moved out.
  if (loaded) return std::move(*loaded);
  log_warn("kovrin_local_lib::ai::consent",
           "[ai::consent] 读设置失败，UI 层用默认渲染：" + loaded.error());
  return AiSettings{};
}

}  // namespace kovrin::app
