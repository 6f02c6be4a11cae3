// The fixed table through which every AI operation addresses a provider: its identity text
// (the name of its key pool, address binding, price row and stored embeddings), the base
// address its requests are built on, and the check a key passes before it goes into a header.
//
//   kovrin::app::provider_ident({ProviderKind::custom, "My Provider"});   // "custom:my-provider"
//   kovrin::app::openai_compatible_url("https://x.test/v1/", "models");   //
//   "https://x.test/v1/models" if (!kovrin::app::clean_api_key(key)) return unauthorized(); //
//   nothing sent
//
// All functions are pure (apart from the test seam) and never fail.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/ai/provider.hpp"

namespace kovrin::app {

// The credential-store service under which AI keys, key pools and address bindings live.
std::string ai_key_service();

// The identity text: "openai", "anthropic", "gemini", "deepseek", "qwen", "zhipu", "kimi_cn",
// "kimi_intl", "milm", "ollama", "lm_studio", or for `custom` "custom:" + the slug of its name
// (ASCII letters lower-cased, digits, "-" and "_" kept, each ASCII white-space character one
// "-", everything else dropped; "custom:unnamed" when nothing is left).
std::string provider_ident(const Provider& provider);

// True when `text` holds a control character (U+0000..U+001F, U+007F..U+009F); such a text
// must never go into a header.
bool holds_control_character(std::string_view text);

// The usable form of a key: trimmed of White_Space; none when absent, blank, or holding a
// control character (U+0000..U+001F, U+007F..U+009F).
std::optional<std::string> clean_api_key(std::optional<std::string_view> key);

// `base` trimmed, trailing "/" removed, then "/" + path when it ends in "/v1" (case-sensitive),
// else "/v1/" + path. `path` has no leading "/".
std::string openai_compatible_url(std::string_view base, std::string_view path);

// The built-in base address of a cloud provider (no trailing "/"; Gemini's ends in "/v1beta",
// Qwen's in "/compatible-mode", Zhipu's in "/api/paas/v4"); none for mi_lm, ollama, lm_studio
// and custom, whose addresses are settings.
std::optional<std::string> cloud_base_address(ProviderKind kind);

// The local defaults used when the endpoint setting is empty.
inline constexpr std::string_view kOllamaDefaultEndpoint = "http://127.0.0.1:11434";
inline constexpr std::string_view kLmStudioDefaultEndpoint = "http://127.0.0.1:1234/v1";

// Test seam: points a cloud provider at another base address (none restores the built-in
// one). Tests hand it loopback addresses only. Not for production code.
void set_cloud_base_address_for_test(ProviderKind kind, std::optional<std::string> base);

}  // namespace kovrin::app
