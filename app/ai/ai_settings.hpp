// The effective AI settings as the AI settings commands reply them to the interface. The reply
// holds no API key: keys stay in the credential store.
//
//   kovrin::app::AiSettings s{.consented = true, .default_provider = {ProviderKind::zhipu}};
//   kovrin::app::serialize_ai_settings(writer, s);
//   // {"consented":true,"default_provider":{"kind":"zhipu"},"ollama_endpoint":"",…,
//   //  "fallback_models":[]}
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "app/ai/provider.hpp"
#include "base/json/writer.hpp"

namespace kovrin::app {

struct AiSettings {
  bool consented = false;
  Provider default_provider = {};
  std::string ollama_endpoint = {};
  std::string lmstudio_endpoint = {};
  std::string milm_endpoint = {};  // the service of the provider `mi_lm`
  std::optional<std::string> consented_at = {};
  std::optional<std::string> selected_model = {};
  std::optional<std::string> embedding_model = {};
  std::vector<FallbackModel> fallback_models = {};  // in their order

  friend bool operator==(const AiSettings&, const AiSettings&) = default;
};

extern const json::Type<AiSettings> kAiSettingsJson;

// Writes the settings as one object, keys in the order of the fields above, an absent value as
// null and no fallback models as []. Compact or pretty as the writer is set up; replies use a
// compact writer. Cannot fail.
void serialize_ai_settings(json::Writer& w, const AiSettings& settings);

// The loaded settings, or after a failed load the default settings (AI off), the failure
// logged as "[ai::consent] 读设置失败，UI 层用默认渲染：…".
AiSettings ai_settings_or_default(std::expected<AiSettings, std::string> loaded);

}  // namespace kovrin::app
