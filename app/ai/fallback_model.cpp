/*
 * Validates fallback-model entries and returns cleaned copies, leaving the input as it was. The
 * list function runs the single-entry check in order and stops at the first failure, so a partial
 * list never comes out.
 */
#include "app/ai/fallback_model.hpp"

#include <fmt/format.h>

#include "base/text.hpp"

namespace kovrin::app {

std::expected<FallbackModel, std::string> check_fallback_model_entry(const FallbackModel& entry) {
  // Only a custom provider needs a name; other kinds pass with a blank one.
  if (entry.provider.kind == ProviderKind::custom && is_blank(entry.provider.name))
    return std::unexpected(std::string("备用模型的自定义服务商名称不能为空"));
  std::string_view model = trim(entry.model);
  if (model.empty()) return std::unexpected(std::string("备用模型的模型名不能为空"));
  return FallbackModel{entry.provider, std::string(model)};
}

std::expected<std::vector<FallbackModel>, std::string> map_fallback_model_entries(
    const std::vector<FallbackModel>& entries) {
  std::vector<FallbackModel> out;
  out.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    auto checked = check_fallback_model_entry(entries[i]);
    if (!checked) return std::unexpected(fmt::format("第 {} 条：{}", i + 1, checked.error()));
    out.push_back(std::move(*checked));
  }
  return out;
}

}  // namespace kovrin::app
