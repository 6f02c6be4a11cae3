/*
 * Ties the general key check to the files of a library. The three wrappers forward to overloads
 * that also take a lookups record, and pass the one shared record built here.
 */
#include "app/ai_usage/key_check.hpp"

#include "app/ai_usage/ai_settings_store.hpp"
#include "app/ai_usage/custom_provider.hpp"

namespace kovrin::app {

const KeyCheckLookups& library_key_check_lookups() {
  // Built once, on first use, and alive until the program ends, so the returned reference stays
  // valid. The lambdas capture nothing; the library path comes with each call, so one record
  // serves all libraries.
  static const KeyCheckLookups lookups{
      .load_settings =
          [](const std::filesystem::path& library) { return load_ai_settings(library); },
      .find_custom_provider = [](const std::filesystem::path& library,
                                 const std::string& ident) -> std::optional<CustomModelEndpoint> {
        auto found = find_ai_custom_provider(library, ident);
        if (!found) return std::nullopt;
        return custom_model_endpoint(*found);
      },
  };
  return lookups;
}

std::expected<PingContext, std::string> prepare_ping_context(
    const std::optional<std::filesystem::path>& library_root, const Provider& provider) {
  // The third argument picks the overload that takes lookups; without it this function would call
  // itself endlessly.
  return prepare_ping_context(library_root, provider, library_key_check_lookups());
}

std::expected<void, AiError> ping_provider_key(const PingContext& context,
                                               std::optional<std::string_view> key,
                                               CredentialStore& store) {
  return ping_provider_key(context, key, library_key_check_lookups(), store);
}

KeyPingSummary ping_key_list(const PingContext& context, const std::vector<std::string>& keys,
                             CredentialStore& store) {
  return ping_key_list(context, keys, library_key_check_lookups(), store);
}

}  // namespace kovrin::app
