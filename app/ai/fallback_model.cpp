#include "app/ai/fallback_model.hpp"

#include "base/text.hpp"

namespace kovrin::app {

std::expected<FallbackModel, std::string> check_fallback_model_entry(const FallbackModel& entry) {
  if (entry.provider.kind == ProviderKind::custom && is_blank(entry.provider.name))
    return std::unexpected(std::string("备用模型的自定义服务商名称不能为空"));
  std::string_view model = trim(entry.model);
  if (model.empty()) return std::unexpected(std::string("备用模型的模型名不能为空"));
  return FallbackModel{entry.provider, std::string(model)};
}

}  // namespace kovrin::app
