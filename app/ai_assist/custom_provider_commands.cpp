#include "app/ai_assist/custom_provider_commands.hpp"

#include <algorithm>
#include <utility>

#include "app/ai_providers/key_check.hpp"
#include "app/ai_providers/key_pool.hpp"
#include "app/ai_providers/provider_table.hpp"
#include "app/endpoint_binding/endpoint_binding.hpp"
#include "base/text.hpp"

namespace kovrin::app {

namespace {

// The stores below answer plain messages without a code: each is the "E-CMD-IO" error's detail.
std::unexpected<AppError> fail(std::string message) {
  return std::unexpected(plain_io_error(std::move(message)));
}

// Why `config` cannot be stored beside `holder`, whose name gives the same identity: said with
// the other service's name, since the teacher never sees an identity. A name without a letter or
// digit (one of Chinese characters only, say) slugs to nothing, so every such name meets every
// other; else the two names differ only in what the slug drops or folds.
std::string ident_taken_text(const CustomProviderConfig& holder,
                             const CustomProviderConfig& config) {
  const std::string other = "已有自定义服务「" + holder.name + "」，";
  if (config.ident == provider_ident({ProviderKind::custom, ""})) {
    return other + "名称只含汉字的服务会共用同一组密钥：请给这个服务的名称加上字母或数字";
  }
  return other + "两个名称只在大小写、汉字或符号上不同，会共用同一组密钥：请换一个名称";
}

}  // namespace

std::vector<CustomProviderConfig> ai_custom_list(const std::filesystem::path& library_root) {
  return load_ai_custom_providers(library_root);
}

std::expected<CustomProviderConfig, AppError> ai_custom_upsert(
    const std::filesystem::path& library_root, CustomProviderConfig config) {
  config.name = std::string(kovrin::trim(config.name));
  config.base_url = normalize_endpoint(config.base_url);
  config.model = std::string(kovrin::trim(config.model));
  if (config.name.empty()) return fail("Custom provider name 不能为空");
  if (config.base_url.empty()) return fail("Custom provider baseURL 不能为空");
  if (!config.base_url.starts_with("http://") && !config.base_url.starts_with("https://")) {
    return fail("Custom provider baseURL 必须以 http:// 或 https:// 开头");
  }
  if (config.model.empty()) return fail("Custom provider model 不能为空");
  if (!admit_custom_base_url(config.base_url)) return fail(std::string(kCustomPlainHttpRefusal));
  config.ident = provider_ident({ProviderKind::custom, config.name});

  auto list = read_ai_custom_providers(library_root);
  if (!list) return fail(std::move(list.error()));
  auto it = std::find_if(list->begin(), list->end(),
                         [&](const CustomProviderConfig& c) { return c.ident == config.ident; });
  if (it != list->end()) {
    if (it->name != config.name) {
      return fail(ident_taken_text(*it, config));
    }
    *it = config;
  } else {
    list->push_back(config);
  }
  if (auto saved = save_ai_custom_providers(library_root, *list); !saved) {
    return fail(std::move(saved.error()));
  }
  return config;
}

std::expected<void, AppError> ai_custom_delete(const std::filesystem::path& library_root,
                                               std::string_view ident, CredentialStore& store) {
  auto list = read_ai_custom_providers(library_root);
  if (!list) return fail(std::move(list.error()));
  auto it = std::find_if(list->begin(), list->end(),
                         [&](const CustomProviderConfig& c) { return c.ident == ident; });
  if (it == list->end()) return fail("未找到 ident=" + std::string(ident) + " 的 Custom provider");
  const Provider provider{ProviderKind::custom, it->name};
  std::erase_if(*list, [&](const CustomProviderConfig& c) { return c.ident == ident; });
  if (auto saved = save_ai_custom_providers(library_root, *list); !saved) {
    return fail(std::move(saved.error()));
  }
  warn_custom_clear_failure("API key", clear_ai_key_pool(provider, store));
  warn_custom_clear_failure("endpoint 绑定", clear_ai_endpoint_binding(provider, store));
  return {};
}

}  // namespace kovrin::app
