// The operating system's credential store: secrets (API keys, endpoint bindings, consent
// flags) kept under a service name and an account name. On Linux this is the Secret Service
// (GNOME Keyring, KWallet) through libsecret. There is no plaintext fallback: without a
// running Secret Service every call fails with the store's own error text.
//
//   auto v = kovrin::system_credential_store().read_entry("com.kovrin.local.ai-key", "open_ai");
//   if (!v) refuse(v.error().message);        // the store could not be asked
//   else if (!*v) first_use();                // no such entry
//
// Tests that need failures use kovrin::testing::FakeCredentialStore.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace kovrin {

struct CredentialError {
  std::string message;  // the store's error text
};

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;

  // The value of the entry (service, account); nothing when no such entry exists; the
  // store's failure when it cannot be asked.
  virtual std::expected<std::optional<std::string>, CredentialError> read_entry(
      std::string_view service, std::string_view account) = 0;

  // Creates the entry or replaces its value.
  virtual std::expected<void, CredentialError> write_entry(std::string_view service,
                                                           std::string_view account,
                                                           std::string_view value) = 0;

  // Removes the entry; removing an entry that does not exist succeeds.
  virtual std::expected<void, CredentialError> delete_entry(std::string_view service,
                                                            std::string_view account) = 0;
};

// The process-wide Secret Service store. Thread-safe; calls block on D-Bus.
CredentialStore& system_credential_store();

}  // namespace kovrin
