// The key check on a library's own files: its AI settings (load_ai_settings) and its custom
// provider list (`ai-custom-providers.json`, an unreadable list counting as empty). The check
// itself, its records and its JSON forms are those of app/ai_providers/key_check.hpp.
//
//   auto ctx = kovrin::app::prepare_ping_context(root, provider);
//   if (!ctx) return fail(plain_io_error(ctx.error()));   // a message without a code
//   auto summary = kovrin::app::ping_key_list(*ctx, keys);   // total, passed, failures
//
// Blocking; failures are values, as in the check itself.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/ai_providers/key_check.hpp"

namespace kovrin::app {

// Settings through load_ai_settings, custom providers through load_ai_custom_providers.
const KeyCheckLookups& library_key_check_lookups();

std::expected<PingContext, std::string> prepare_ping_context(
    const std::optional<std::filesystem::path>& library_root, const Provider& provider);

std::expected<void, AiError> ping_provider_key(const PingContext& context,
                                               std::optional<std::string_view> key,
                                               CredentialStore& store = system_credential_store());

KeyPingSummary ping_key_list(const PingContext& context, const std::vector<std::string>& keys,
                             CredentialStore& store = system_credential_store());

}  // namespace kovrin::app
