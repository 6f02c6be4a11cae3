/*
 * Pins the exact compact JSON that serialize_ai_settings writes, once for settings that are nearly
 * all default and once with every field set. Both tests compare the full string, so a renamed,
 * moved or dropped key fails them.
 */
#include "app/ai/ai_settings.hpp"

#include <gtest/gtest.h>

#include "app/testing/json_cases.hpp"

namespace kovrin::app {
namespace {

std::string written(const AiSettings& s) {
  return testing::written([&](json::Writer& w) { serialize_ai_settings(w, s); });
}

TEST(AiSettingsReply, AbsentValuesAreNullAndNoFallbacksAnEmptyList) {
  // The zhipu provider is written with `kind` alone, while empty endpoints stay as "" and the
  // unset optionals become null, so no top-level key disappears.
  EXPECT_EQ(
      written(AiSettings{.default_provider = {ProviderKind::zhipu}}),
      R"({"consented":false,"default_provider":{"kind":"zhipu"},"ollama_endpoint":"",)"
      R"("lmstudio_endpoint":"","milm_endpoint":"","consented_at":null,"selected_model":null,)"
      R"("embedding_model":null,"fallback_models":[]})");
}

TEST(AiSettingsReply, WritesEveryKeyInOrder) {
  const AiSettings s{.consented = true,
                     .default_provider = {ProviderKind::custom, "团队"},
                     .ollama_endpoint = "http://127.0.0.1:11434",
                     .lmstudio_endpoint = "http://127.0.0.1:1234/v1",
                     .milm_endpoint = "https://milm.example",
                     .consented_at = "2024-05-01T08:00:00Z",
                     .selected_model = "glm-4",
                     .embedding_model = "embedding-3",
                     .fallback_models = {{{ProviderKind::deep_seek}, "deepseek-chat"},
                                         {{ProviderKind::custom, "c"}, "m"}}};
  // Only the custom providers here carry a `name` key; the deep_seek fallback has just its kind.
  // The two fallbacks must come out in list order.
  EXPECT_EQ(
      written(s),
      R"({"consented":true,"default_provider":{"kind":"custom","name":"团队"},)"
      R"("ollama_endpoint":"http://127.0.0.1:11434","lmstudio_endpoint":"http://127.0.0.1:1234/v1",)"
      R"("milm_endpoint":"https://milm.example","consented_at":"2024-05-01T08:00:00Z",)"
      R"("selected_model":"glm-4","embedding_model":"embedding-3","fallback_models":[)"
      R"({"provider":{"kind":"deep_seek"},"model":"deepseek-chat"},)"
      R"({"provider":{"kind":"custom","name":"c"},"model":"m"}]})");
}

}  // namespace
}  // namespace kovrin::app
