// Telemetry consent and the anonymous distinct id. Both persistent values live in the
// credential store under the application's service name: the consent flag ("true" or
// "false") and a random per-installation salt; the distinct id is the first 16 hexadecimal
// digits of SHA-256 over the device fingerprint's hash followed by the salt, computed once
// per process and cached in the state.
//
//   kovrin::app::init_telemetry_identity(state);              // start-up thread
//   std::string id = kovrin::app::telemetry_distinct_id(*state);
//
// Failures never reach the user: an unreadable flag means consent off; a fingerprint that
// cannot be had gives the empty id; a salt that cannot be read, made or stored gives a random
// id for this process only. The last two print one "[telemetry] ..." line.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "app/telemetry/state.hpp"
#include "base/credential_store.hpp"
#include "base/paths.hpp"

namespace kovrin::app {

inline constexpr std::string_view kTelemetryCredentialService = kAppIdentifier;
inline constexpr std::string_view kTelemetryConsentAccount = "telemetry_consent";
inline constexpr std::string_view kTelemetrySaltAccount = "telemetry_distinct_id_salt";

enum class ConsentFlag { on, off, unset };

// On for exactly "true", off for exactly "false"; unset for no entry, a store that cannot be
// read, or any other text.
ConsentFlag read_telemetry_consent_flag(CredentialStore& store);

// Writes "true" or "false"; fails with the store's error text.
std::expected<void, std::string> write_telemetry_consent_flag(CredentialStore& store, bool value);

// The cached distinct id, computed on first use (may block on the fingerprint and the
// credential store). Empty, and not cached, without a configuration folder.
std::string telemetry_distinct_id(TelemetryState& state);

// Start-up: loads the stored flag into `consent` unless a command set it first, and fills the
// id cache when consent is on. A null state does nothing.
void init_telemetry_identity(TelemetryState* state);

// Fills the id cache when consent is on; for the thread started when consent is granted.
void warm_telemetry_distinct_id(TelemetryState* state);

namespace internal {
// 32 or 16 hexadecimal digits: the salt's and the pending-delete id's forms.
bool is_hex_of_length(std::string_view s, std::size_t n) noexcept;
}  // namespace internal

}  // namespace kovrin::app
