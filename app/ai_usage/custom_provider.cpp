#include "app/ai_usage/custom_provider.hpp"

#include <algorithm>
#include <system_error>

#include "app/ai_providers/key_check.hpp"
#include "app/ai_providers/openai_chat.hpp"
#include "app/ai_providers/provider_table.hpp"
#include "base/atomic_file.hpp"
#include "base/log.hpp"
#include "base/text.hpp"

namespace kovrin::app {
namespace {

constexpr std::string_view kTarget = "kovrin_local_lib::ai::custom_provider";

constexpr json::VariantDesc kFormatVariants[] = {
    json::unit_variant("openai_compatible", "unit variant AiApiFormat::OpenaiCompatible"),
    json::unit_variant("anthropic_compatible", "unit variant AiApiFormat::AnthropicCompatible"),
    json::unit_variant("raw_http", "unit variant AiApiFormat::RawHttp"),
};

constexpr json::FieldDesc kFields[] = {
    json::field<&CustomProviderConfig::name>("name"),
    json::field<&CustomProviderConfig::ident>("ident"),
    json::field<&CustomProviderConfig::base_url>("base_url"),
    json::field<&CustomProviderConfig::model>("model"),
    json::field<&CustomProviderConfig::api_format>("api_format", kAiApiFormatJson),
};

// The file holds each record as an object, never as the array of its values that the
// command's argument may be.
constexpr auto kFileRecord =
    json::record<CustomProviderConfig>("CustomProviderConfig", kFields, {.objects_only = true});
constexpr auto kList = json::list_of(kFileRecord);

std::string ident_of_name(const std::string& name) {
  return provider_ident({ProviderKind::custom, name});
}

}  // namespace

constinit const json::Type<AiApiFormat> kAiApiFormatJson =
    json::enumeration<AiApiFormat>("AiApiFormat", kFormatVariants);
constinit const json::Type<CustomProviderConfig> kCustomProviderConfigJson =
    json::record<CustomProviderConfig>("CustomProviderConfig", kFields);

std::filesystem::path custom_providers_path(const std::filesystem::path& library_root) {
  return library_root / ".index" / "ai-custom-providers.json";
}

std::expected<std::vector<CustomProviderConfig>, std::string> read_ai_custom_providers(
    const std::filesystem::path& library_root) {
  auto text = read_optional_utf8_file(custom_providers_path(library_root));
  if (!text) return std::unexpected("读 ai-custom-providers.json 失败：" + text.error());
  if (!*text) return std::vector<CustomProviderConfig>{};
  auto list = json::from_text(**text, kList);
  if (!list) return std::unexpected("ai-custom-providers.json 解析失败：" + list.error().text());
  for (CustomProviderConfig& c : *list) {
    std::string derived = ident_of_name(c.name);
    if (c.ident != derived) {
      log_warn(kTarget, "[ai::custom_provider] 配置里 ident 与 name 不一致（" + c.ident +
                            " vs 由 name 推出的 " + derived + "），以 name 为准");
      c.ident = std::move(derived);
    }
  }
  return std::move(*list);
}

std::vector<CustomProviderConfig> load_ai_custom_providers(
    const std::filesystem::path& library_root) {
  auto list = read_ai_custom_providers(library_root);
  if (list) return std::move(*list);
  log_warn(kTarget, "[ai::custom_provider] " + list.error());
  return {};
}

std::expected<void, std::string> save_ai_custom_providers(
    const std::filesystem::path& library_root, const std::vector<CustomProviderConfig>& list) {
  std::error_code ec;
  std::filesystem::create_directories(library_root / ".index", ec);
  if (ec) return std::unexpected("建 .index 目录失败：" + ec.message());
  auto text = json::to_text(list, kList, json::Layout::pretty);
  if (!text) return std::unexpected("序列化 custom 失败：" + text.error().message);
  if (auto w = write_file_atomic(custom_providers_path(library_root), *text); !w) {
    return std::unexpected("原子写 custom 失败：" + w.error().message());
  }
  return {};
}

void warn_custom_clear_failure(std::string_view label,
                               const std::expected<void, std::string>& result) {
  if (result) return;
  log_warn(kTarget, "[ai::custom_provider] 清 " + std::string(label) + " 失败：" + result.error());
}

void serialize_custom_provider_config(json::Writer& w, const CustomProviderConfig& config) {
  json::write(w, kCustomProviderConfigJson, config);
}

std::optional<CustomProviderConfig> find_ai_custom_provider(
    const std::filesystem::path& library_root, std::string_view ident) {
  std::vector<CustomProviderConfig> list = load_ai_custom_providers(library_root);
  auto it = std::find_if(list.begin(), list.end(),
                         [&](const CustomProviderConfig& c) { return c.ident == ident; });
  if (it == list.end()) return std::nullopt;
  return std::move(*it);
}

CustomModelEndpoint custom_model_endpoint(const CustomProviderConfig& config) {
  return {config.base_url, config.api_format == AiApiFormat::openai_compatible};
}

std::expected<CustomProviderConfig, AiError> resolve_custom_provider(
    const std::filesystem::path& library_root, const Provider& provider,
    std::optional<std::string_view> key, CredentialStore& store) {
  const std::string ident = provider_ident(provider);
  auto found = find_ai_custom_provider(library_root, ident);
  if (!found) {
    return std::unexpected(
        ai_error(AiErrorKind::Unknown, "未找到 Custom provider: " + provider.name));
  }
  if (auto admitted = admit_custom_provider_key(ident, custom_model_endpoint(*found), key, store);
      !admitted) {
    return std::unexpected(std::move(admitted.error()));
  }
  return std::move(*found);
}

std::expected<ChatReply, AiError> invoke_custom_provider(const std::filesystem::path& library_root,
                                                         const ChatRequest& request,
                                                         std::optional<std::string_view> key,
                                                         CredentialStore& store) {
  if (request.provider.kind != ProviderKind::custom) {
    return std::unexpected(ai_error(AiErrorKind::Unknown, "invoke_custom 只处理 Custom 变体"));
  }
  auto entry = resolve_custom_provider(library_root, request.provider, key, store);
  if (!entry) return std::unexpected(std::move(entry.error()));
  ChatRequest sent = request;
  if (is_blank(sent.model)) sent.model = entry->model;
  return chat_openai_compatible(sent, key, entry->base_url);
}

}  // namespace kovrin::app
