// Binds each stored API key to the endpoint it was first used with, so that a changed
// provider address cannot make the program send the key to another server. The binding is a
// credential-store entry beside the key: same service, account "<account>.endpoint", value
// the normalised endpoint. Saving or clearing a key removes the binding (its callers' job).
//
//   if (auto r = kovrin::app::verify_endpoint_binding(service, "open_ai", base_url, key); !r)
//     return endpoint_changed(r.error());
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/credential_store.hpp"

namespace kovrin::app {

// White space trimmed at both ends, then every trailing '/' removed. Case, scheme, port and
// path are kept as they are.
std::string normalize_endpoint(std::string_view endpoint);

// The normalised address of a configured endpoint; none when there is none or it normalises to
// nothing (blank, or separators only): a key must never be bound to an empty address.
std::optional<std::string> configured_endpoint(std::optional<std::string_view> endpoint);

// Gives nothing when the call may proceed, or the refusal text when it must be aborted:
// - no key, or a blank one: proceeds without touching the store;
// - the binding cannot be read: refused (fail closed);
// - a binding exists: proceeds when it equals the endpoint after normalising both, else
//   refused with both addresses in the text;
// - no binding yet: records the normalised endpoint and proceeds; a failed write is logged
//   as a warning and the call proceeds all the same.
std::expected<void, std::string> verify_endpoint_binding(
    std::string_view service, std::string_view account, std::string_view endpoint,
    std::optional<std::string_view> key, CredentialStore& store = system_credential_store());

}  // namespace kovrin::app
