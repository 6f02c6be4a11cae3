// The change of a library's AI provider settings that the settings command makes: merge the
// given values into the effective settings, check them, and write `.index/ai-settings.json`.
//
//   auto s = kovrin::app::write_library_ai_settings(root, {}, {}, {}, " https://h/v1/// ", {});
//   // s->milm_endpoint == "https://h/v1"
//
// Nothing is written before every check passed, and the write is atomic, so a failure leaves
// the file as it was. Failures are application errors made from their texts (E-CMD-IO).
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "app/ai/ai_settings.hpp"
#include "app/ai/provider.hpp"
#include "app/error/app_error.hpp"

namespace kovrin::app {

// An absent argument keeps its setting. The provider and the Ollama and LM Studio addresses
// are stored exactly as given; the MiMo address is trimmed and loses its trailing "/", and
// unless empty must begin with "http://" or "https://" ("小米 MiMo endpoint 必须以 http:// 或
// https:// 开头"); the model is trimmed, a blank one clears it. Other errors: the loader's
// text, "创建 .index 目录失败：…", "序列化设置失败：…", "原子写设置失败：…". Gives the
// effective settings after the change.
std::expected<AiSettings, AppError> write_library_ai_settings(
    const std::filesystem::path& library_root, std::optional<Provider> default_provider,
    std::optional<std::string> ollama_endpoint, std::optional<std::string> lmstudio_endpoint,
    std::optional<std::string> milm_endpoint, std::optional<std::string> selected_model);

}  // namespace kovrin::app
