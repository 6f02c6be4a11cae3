// The checks of fallback-model entries of the AI settings. The provider and fallback-model
// records themselves live in app/ai/provider.hpp.
//
//   auto ok = kovrin::app::check_fallback_model_entry({{ProviderKind::deep_seek}, " m "});
//   // ok->model == "m"
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "app/ai/provider.hpp"

namespace kovrin::app {

// Checks one entry: a custom provider whose name is blank gives
// "备用模型的自定义服务商名称不能为空" (checked first), a blank model "备用模型的模型名不能为空".
// Otherwise the entry with its model trimmed; the provider, a custom name included, is kept exactly
// as given.
std::expected<FallbackModel, std::string> check_fallback_model_entry(const FallbackModel& entry);

// Checks every entry with check_fallback_model_entry, in order; the first failure gives
// "第 <position from 1> 条：<failure>" and nothing else.
std::expected<std::vector<FallbackModel>, std::string> map_fallback_model_entries(
    const std::vector<FallbackModel>& entries);

}  // namespace kovrin::app
