// A library's own AI providers: servers the user names by a base address and a wire format,
// kept as a list in `<library>/.index/ai-custom-providers.json`. Elsewhere a custom provider
// is the `custom` variant of Provider; its ident ("custom:" + slug of the name) names its key
// pool, endpoint binding, log rows and price lookup.
//
//   auto reply = kovrin::app::invoke_custom_provider(root, request, key);
//
// A base address may be "http://" only on this machine or a private network, which local
// servers need; anywhere else a key would travel in clear, so such an address is refused when
// it is saved and again when a call would send a key there (a hand-edited file). Only the
// OpenAI-compatible format is served by the chat call; the others can be stored and listed but
// a call through them fails with Unimplemented.
// Warnings: target kovrin_local_lib::ai::custom_provider, texts headed "[ai::custom_provider] ".
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/ai/ai_error.hpp"
#include "app/ai_providers/ai_call.hpp"
#include "base/credential_store.hpp"
#include "base/json/codec.hpp"

namespace kovrin::app {

enum class AiApiFormat : std::uint8_t { openai_compatible, anthropic_compatible, raw_http };

struct CustomProviderConfig {
  std::string name{};
  std::string ident{};  // derived from `name` on every load
  std::string base_url{};
  std::string model{};  // sent when a call names none
  AiApiFormat api_format = AiApiFormat::openai_compatible;

  friend bool operator==(const CustomProviderConfig&, const CustomProviderConfig&) = default;
};

// The format as its name, or {"name": null}; any other value is refused with the three names.
extern const json::Type<AiApiFormat> kAiApiFormatJson;
// Every one of the five keys required; other keys ignored; a repeated key refused.
extern const json::Type<CustomProviderConfig> kCustomProviderConfigJson;

// `<root>/.index/ai-custom-providers.json`.
std::filesystem::path custom_providers_path(const std::filesystem::path& library_root);

// The list as stored, each record with the ident its name gives (a differing stored ident is
// logged and replaced). A missing file is the empty list; a file that cannot be read or parsed
// fails with "读 ai-custom-providers.json 失败：…" or "ai-custom-providers.json 解析失败：…", so
// that a command which rewrites the list never replaces an unreadable file.
std::expected<std::vector<CustomProviderConfig>, std::string> read_ai_custom_providers(
    const std::filesystem::path& library_root);

// As read_ai_custom_providers, but a failure is logged as a warning and gives the empty list.
std::vector<CustomProviderConfig> load_ai_custom_providers(
    const std::filesystem::path& library_root);

// Replaces the whole file (two-space indentation, keys in field order, "[]" for none),
// creating `.index`. Errors "建 .index 目录失败：…", "序列化 custom 失败：…", "原子写 custom
// 失败：…".
std::expected<void, std::string> save_ai_custom_providers(
    const std::filesystem::path& library_root, const std::vector<CustomProviderConfig>& list);

// Logs "[ai::custom_provider] 清 <label> 失败：<error>" when `result` failed.
void warn_custom_clear_failure(std::string_view label,
                               const std::expected<void, std::string>& result);

// The compact reply form: {"name":…,"ident":…,"base_url":…,"model":…,"api_format":…}.
void serialize_custom_provider_config(json::Writer& w, const CustomProviderConfig& config);

// The first record of the list (as load_ai_custom_providers gives it) with this ident, or none.
std::optional<CustomProviderConfig> find_ai_custom_provider(
    const std::filesystem::path& library_root, std::string_view ident);

// What the model lists and key checks need of a record: its base address and whether its
// format is the OpenAI-compatible one.
CustomModelEndpoint custom_model_endpoint(const CustomProviderConfig& config);

// The record a `custom` provider stands for, ready to receive `key`: the first record with the
// provider's ident, its base address admitted (admit_custom_base_url), the key's address
// binding checked against it, then its format (only OpenAI-compatible is served). Fails with
// Unknown "未找到 Custom provider: <name>", EndpointChanged with the address's or the binding's
// refusal (the key is then never sent), or Unimplemented.
std::expected<CustomProviderConfig, AiError> resolve_custom_provider(
    const std::filesystem::path& library_root, const Provider& provider,
    std::optional<std::string_view> key, CredentialStore& store = system_credential_store());

// The chat call of a `custom` provider: the first record with the request's ident, the key's
// address binding checked against its base address (before the format), a blank model
// replaced by the record's, then the OpenAI-compatible client at that base. Fails with
// Unknown "invoke_custom 只处理 Custom 变体" / "未找到 Custom provider: <name>", EndpointChanged
// with the binding's refusal, Unimplemented, or the client's own error.
std::expected<ChatReply, AiError> invoke_custom_provider(
    const std::filesystem::path& library_root, const ChatRequest& request,
    std::optional<std::string_view> key, CredentialStore& store = system_credential_store());

}  // namespace kovrin::app
