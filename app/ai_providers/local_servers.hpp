// The probes of the model servers that run on the user's own machine (Ollama, LM Studio):
// whether one answers and which models it offers, each result kept 30 seconds, and the check
// that binds a stored LM Studio token to its server address.
//
//   kovrin::app::LocalModelProbe p = kovrin::app::probe_ollama("http://127.0.0.1:11434/");
//   if (!p.available) show(*p.error);
//
// Probes never fail: every problem is `available` false with an `error` text (and
// `auth_required` when LM Studio wants another token). A probe request may take 3 seconds.
// Only a fingerprint of a token is ever kept in memory, never the token.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "app/ai/local_model_probe.hpp"
#include "base/credential_store.hpp"

namespace kovrin::app {

// GET <address>/api/tags, where the address is the endpoint (none: the local default) with its
// trailing "/" removed. A result of that address younger than 30 seconds, failed ones too, is
// returned without a request.
LocalModelProbe probe_ollama(std::optional<std::string_view> endpoint);
// Drops the cached result of that address (of every address when none), then probes.
LocalModelProbe probe_ollama_fresh(std::optional<std::string_view> endpoint);

// GET <root>/api/v0/models (root: the address without a final "/v1"), falling back to the
// OpenAI-style models listing; the token, when there is one, goes as a Bearer header. Results
// are kept per address and token fingerprint for 30 seconds, except authentication refusals.
LocalModelProbe probe_lmstudio(std::optional<std::string_view> endpoint,
                               std::optional<std::string_view> token);
// Drops every cached LM Studio result of that address, whatever its token (all when none).
void forget_lmstudio_probe(std::optional<std::string_view> endpoint);

// Checks that a stored token belongs to the server root it is about to be sent to (the
// endpoint binding of account "lm_studio"); a success is remembered 30 seconds. No token (or a
// blank one) passes without touching the store. Fails with the binding's refusal text.
std::expected<void, std::string> check_lmstudio_key_binding(
    std::optional<std::string_view> endpoint, std::optional<std::string_view> token,
    CredentialStore& store = system_credential_store());
// Forgets the remembered success; a check already under way will not store its own.
void forget_lmstudio_binding_check();

// SipHash-1-3 with both keys zero over the trimmed token's bytes and one byte 0xFF.
std::uint64_t token_fingerprint(std::string_view token);

}  // namespace kovrin::app
