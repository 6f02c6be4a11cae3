// AI provider choice and the fallback-model entries of the AI settings.
#pragma once

#include <expected>
#include <string>

namespace kovrin::app {

enum class ProviderKind {
  OpenAi,
  Anthropic,
  Gemini,
  DeepSeek,
  Qwen,
  Zhipu,
  KimiCn,
  KimiIntl,
  MiLm,
  Ollama,
  LmStudio,
  Custom,
};

struct Provider {
  ProviderKind kind = ProviderKind::OpenAi;
  std::string name{};  // only for Custom: the user-defined provider's name
  bool operator==(const Provider&) const = default;
};

// One model to try when the selected one fails.
struct FallbackModel {
  Provider provider{};
  std::string model{};
  bool operator==(const FallbackModel&) const = default;
};

// Checks one entry: a Custom provider whose name is blank gives
// "备用模型的自定义服务商名称不能为空" (checked first), a blank model "备用模型的模型名不能为空".
// Otherwise the entry with its model trimmed; the provider, a Custom name included, is kept exactly
// as given.
std::expected<FallbackModel, std::string> check_fallback_model_entry(const FallbackModel& entry);

}  // namespace kovrin::app
