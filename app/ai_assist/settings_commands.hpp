// The AI settings commands of the interface: consent on or off, a library's provider settings,
// the user's fallback models, and the settings panel's view (effective settings plus, per
// provider that takes a key, how many keys are stored and whether reading them failed; never
// the keys themselves).
//
//   auto s = kovrin::app::ai_set_consent(root, true);        // AiSettings after the change
//   auto view = kovrin::app::ai_get_settings(root);          // never fails on its own data
//
// Failures are E-CMD-IO application errors carrying the store's text ("第 2 条：备用模型的模型名
// 不能为空", "解析 ai-settings.json 失败：…", …). Blocking.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/ai/ai_settings.hpp"
#include "app/ai/provider.hpp"
#include "app/ai_providers/key_pool.hpp"
#include "app/error/app_error.hpp"
#include "base/credential_store.hpp"
#include "base/json/writer.hpp"

namespace kovrin::app {

std::expected<AiSettings, AppError> ai_set_consent(const std::filesystem::path& library_root,
                                                   bool consented);

// An absent value keeps its setting (see write_library_ai_settings).
std::expected<AiSettings, AppError> ai_update_settings(const std::filesystem::path& library_root,
                                                       std::optional<Provider> default_provider,
                                                       std::optional<std::string> ollama_endpoint,
                                                       std::optional<std::string> lmstudio_endpoint,
                                                       std::optional<std::string> milm_endpoint,
                                                       std::optional<std::string> selected_model);

std::expected<std::vector<FallbackModel>, AppError> ai_get_fallback_models(
    const std::filesystem::path& library_root);

// Every entry checked first ("第 <n> 条：<reason>" for the first refused, nothing written), then
// the list saved under the fallback-list lock; gives the checked list.
std::expected<std::vector<FallbackModel>, AppError> ai_set_fallback_models(
    const std::vector<FallbackModel>& models);

// Writes a fallback list as a compact array of {"provider":…,"model":…}.
void serialize_fallback_models(json::Writer& w, const std::vector<FallbackModel>& models);

struct AiSettingsView {
  AiSettings settings{};
  // One entry per listed provider, in list order: the ten built-in providers that take a key,
  // then one per custom provider of the library.
  std::vector<ProviderKeyStatus> keys{};
};

// Providers whose keys are counted together on their own threads.
inline constexpr std::size_t kKeyCountBatch = 16;

// The listed providers: openai … lm_studio (no ollama), then the library's custom providers.
std::vector<Provider> ai_key_listed_providers(const std::filesystem::path& library_root);

// The view; a worker that throws fails it with "读取 AI 设置后台任务异常终止：<reason>".
std::expected<AiSettingsView, AppError> ai_get_settings(
    const std::filesystem::path& library_root, CredentialStore& store = system_credential_store());

// {"settings":…,"keys_present":{…},"key_counts":{…},"key_errors":{…},"ollama":null,
// "lmstudio":null}; of two providers with one ident the later one's values stand.
void serialize_ai_settings_view(json::Writer& w, const AiSettingsView& view);

}  // namespace kovrin::app
