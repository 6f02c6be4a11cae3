// Checking API keys before any real call: one authenticated request per key (a models listing
// for a cloud provider, a fresh probe for a local server), no model called. A key that cannot
// go into a header is refused as 401 with nothing sent; a key bound to another address is
// refused as EndpointChanged and never sent. What a check needs of a library (its AI settings,
// its custom providers) comes through KeyCheckLookups, so that the file-backed check and the
// key commands with their own seams are one check.
//
//   auto ctx = kovrin::app::prepare_ping_context(root, provider, lookups);
//   if (!ctx) return fail(plain_io_error(ctx.error()));   // a message without a code
//   auto summary = kovrin::app::ping_key_list(*ctx, keys, lookups, store);   // total, passed, …
//
// Blocking; nothing retried; failures are values, their texts scrubbed of the key checked (a
// server may quote it back, as in a redirect's Location). The only log line is the warning of
// an Ollama check whose settings could not be read (the defaults are used). Cloud checks use
// the shared 5-second client; the reply body of a listing is never read.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/ai/ai_error.hpp"
#include "app/ai/ai_settings.hpp"
#include "app/ai/provider.hpp"
#include "base/credential_store.hpp"
#include "base/json/writer.hpp"

namespace kovrin::app {

// What a check reads of a library.
struct KeyCheckLookups {
  // The effective AI settings of a library, or the loader's failure text. Unset: the failure
  // "AI 设置不可用".
  std::function<std::expected<AiSettings, std::string>(const std::filesystem::path& library)>
      load_settings;
  // The library's first custom provider whose ident equals `ident`, or none. Unset: none.
  std::function<std::optional<CustomModelEndpoint>(const std::filesystem::path& library,
                                                   const std::string& ident)>
      find_custom_provider;
};

struct PingContext {
  std::optional<std::filesystem::path> library_root{};
  std::optional<AiSettings> settings{};
  Provider provider{};
};

struct KeyPingFailure {
  std::uint64_t index = 0;  // position in the list of keys checked, from the first index given
  std::string code{};       // e.g. "E-EXT-AI-401"
  std::string message{};

  friend bool operator==(const KeyPingFailure&, const KeyPingFailure&) = default;
};

struct KeyPingSummary {
  std::uint64_t total = 0;
  std::uint64_t passed = 0;
  std::vector<KeyPingFailure> failures{};  // in key order

  friend bool operator==(const KeyPingSummary&, const KeyPingSummary&) = default;
};

// mi_lm, lm_studio and custom need a library ("小米 MiMo ping 需 lib_path", "LM Studio ping 需
// lib_path", "Custom provider ping 需 lib_path"); mi_lm and lm_studio load its settings (their
// failure is the error), ollama with a library loads them or, logging the failure, takes the
// defaults; custom keeps only the root; every other case holds neither.
std::expected<PingContext, std::string> prepare_ping_context(
    const std::optional<std::filesystem::path>& library_root, const Provider& provider,
    const KeyCheckLookups& lookups);

// Checks one key (none: a check without a key, meaningful for ollama and lm_studio).
std::expected<void, AiError> ping_provider_key(const PingContext& context,
                                               std::optional<std::string_view> key,
                                               const KeyCheckLookups& lookups,
                                               CredentialStore& store);

// Checks every key in order, one after the other; an empty list is one check without a key.
// A failure's index is the key's position counted from `first_index`.
KeyPingSummary ping_key_list(const PingContext& context, const std::vector<std::string>& keys,
                             const KeyCheckLookups& lookups, CredentialStore& store,
                             std::uint64_t first_index = 0);

// The per-provider check; an absent endpoint is the provider's default. `custom` is not
// served here (Unimplemented): ping_provider_key looks its endpoint up first.
std::expected<void, AiError> check_key_by_listing_models(
    const Provider& provider, std::optional<std::string_view> key,
    std::optional<std::string_view> ollama_endpoint, std::optional<std::string_view> milm_endpoint,
    std::optional<std::string_view> lmstudio_endpoint,
    CredentialStore& store = system_credential_store());

// GET openai_compatible_url(base, "models") with the cleaned key as Bearer token; any 2xx is ok.
std::expected<void, AiError> fetch_openai_compatible_models(std::optional<std::string_view> key,
                                                            std::string_view base);

// The refusal of a custom provider whose address a key may not be sent to (key_address.hpp).
inline constexpr std::string_view kCustomPlainHttpRefusal =
    "Custom provider baseURL 使用 http:// 时只能指向本机或局域网地址"
    "（如 127.0.0.1、192.168.x.x）；其他地址请使用 https://，以免 API key 被明文发送";

// Whether a custom provider's base address may receive a key: https, or plain http only to
// this machine or a private address literal. Else EndpointChanged with kCustomPlainHttpRefusal.
// Checked when the provider is saved and again before every check, listing or call, since the
// providers file may have been edited by hand.
std::expected<void, AiError> admit_custom_base_url(std::string_view base_url);

// What a key must pass before it goes to a custom provider (a check or a call): its address
// (admit_custom_base_url), its address binding to `endpoint.base_url` under the account
// `ident` (EndpointChanged with the refusal, the key then never sent), then the format (only
// OpenAI-compatible: else Unimplemented).
std::expected<void, AiError> admit_custom_provider_key(std::string_view ident,
                                                       const CustomModelEndpoint& endpoint,
                                                       std::optional<std::string_view> key,
                                                       CredentialStore& store);

// {"index":…,"code":…,"message":…}
void serialize_key_ping_failure(json::Writer& w, const KeyPingFailure& failure);
// {"total":…,"passed":…,"failures":[…]}
void serialize_key_ping_summary(json::Writer& w, const KeyPingSummary& summary);

}  // namespace kovrin::app
