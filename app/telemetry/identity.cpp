/*
 * Keeps the telemetry consent flag and derives the anonymous id that events are sent under. At
 * start-up the stored flag is moved into the shared state, and if consent is then on, the id is
 * computed ahead of its first use. The computation combines the fingerprint hash with a salt from
 * the credential store, creating the salt when needed. It runs under the lock on the state's id
 * cache, so threads asking at the same time wait and get one id.
 */
#include "app/telemetry/identity.hpp"

#include <fmt/format.h>

#include "base/digest.hpp"
#include "base/random.hpp"
#include "base/text.hpp"

namespace kovrin::app {
namespace {

// An id of the usual form that ties nothing to this machine, for a process that has no salt.
std::string random_process_id() {
  // Eight bytes give 16 digits, the length of a regular id. If the system has no random bytes to
  // give, the id is empty.
  auto bytes = try_os_random_bytes(8);
  return bytes ? lower_hex(*bytes) : std::string();
}

// A stored salt, or why none can be used: an absent or malformed one is replaced by a new
// one; a failed read is not, so a stored salt is never lost to a passing failure.
std::expected<std::string, std::string> obtain_salt(CredentialStore& store) {
  // The result has two layers: an error means the read failed, while an empty optional means there
  // is no entry. Only the latter, or a malformed value, leads on to a new salt.
  auto stored = store.read_entry(kTelemetryCredentialService, kTelemetrySaltAccount);
  if (!stored) return std::unexpected(stored.error().message);
  if (*stored && internal::is_hex_of_length(**stored, 32)) return **stored;
  auto bytes = try_os_random_bytes(16);
  if (!bytes) return std::unexpected(bytes.error().message());
  std::string salt = lower_hex(*bytes);
  // A salt is returned only once it is stored; otherwise the next process could not derive the
  // same id from it.
  if (auto w = store.write_entry(kTelemetryCredentialService, kTelemetrySaltAccount, salt); !w)
    return std::unexpected(w.error().message);
  return salt;
}

}  // namespace

namespace internal {
bool is_hex_of_length(std::string_view s, std::size_t n) noexcept {
  if (s.size() != n) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}
}  // namespace internal

ConsentFlag read_telemetry_consent_flag(CredentialStore& store) {
  auto v = store.read_entry(kTelemetryCredentialService, kTelemetryConsentAccount);
  if (!v || !*v) return ConsentFlag::unset;
  if (**v == "true") return ConsentFlag::on;
  if (**v == "false") return ConsentFlag::off;
  return ConsentFlag::unset;
}

std::expected<void, std::string> write_telemetry_consent_flag(CredentialStore& store, bool value) {
  auto w = store.write_entry(kTelemetryCredentialService, kTelemetryConsentAccount,
                             value ? "true" : "false");
  if (!w) return std::unexpected(w.error().message);
  return {};
}

std::string telemetry_distinct_id(TelemetryState& state) {
  if (!state.config_dir) return {};
  auto held = state.distinct_id.lock();
  // A failed lock still carries a guard to the value, so the cache is used either way.
  std::optional<std::string>& cache = held ? **held : *held.error().guard;
  // An empty string counts as cached too, so a failed fingerprint is neither retried nor reported
  // again in this process.
  if (cache) return *cache;

  std::string id;
  auto hash = state.services.fingerprint_hash
                  ? state.services.fingerprint_hash(*state.config_dir)
                  : std::expected<std::string, std::string>(
                        std::unexpected(std::string("no fingerprint source")));
  if (!hash) {
    state.print_error("[telemetry] 设备指纹采集失败，distinct_id 为空：" + hash.error());
  } else if (auto salt = obtain_salt(state.services.credential_store()); salt) {
    // Hash and salt are joined as text, hash first; changing the order or the letter case of
    // either would change every existing id.
    id = sha256_hex(*hash + *salt).substr(0, 16);
  } else {
    state.print_error("[telemetry] salt 采集失败，distinct_id 用无 salt 兜底：" + salt.error());
    id = random_process_id();
  }
  store_cached_distinct_id(state, cache, id);
  return id;
}

void init_telemetry_identity(TelemetryState* state) {
  if (!state) return;
  const std::uint8_t stored =
      read_telemetry_consent_flag(state->services.credential_store()) == ConsentFlag::on
          ? kConsentOn
          : kConsentOff;
  std::uint8_t expected = kConsentUnknown;
  // The exchange succeeds only while consent is still unknown. If a command has already set it to
  // off, a stored "true" does not turn it back on.
  state->consent.compare_exchange_strong(expected, stored);
  // Reads the shared value again instead of using `stored`, since a command's choice may have won
  // the exchange.
  if (state->consent.load() == kConsentOn) (void)telemetry_distinct_id(*state);
}

void warm_telemetry_distinct_id(TelemetryState* state) {
  if (state && state->consent.load() == kConsentOn) (void)telemetry_distinct_id(*state);
}

}  // namespace kovrin::app
