// Test helper: an in-memory credential store whose reads, writes and deletions can be made
// to fail, and which counts the calls it receives.
//
//   kovrin::testing::FakeCredentialStore store;
//   store.fail_reads = "keyring locked";
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/credential_store.hpp"

namespace kovrin::testing {

class FakeCredentialStore final : public CredentialStore {
 public:
  std::optional<std::string> fail_reads, fail_writes, fail_deletes;
  int reads = 0, writes = 0, deletes = 0;

  std::expected<std::optional<std::string>, CredentialError> read_entry(
      std::string_view service, std::string_view account) override {
    std::lock_guard lock(mu_);
    ++reads;
    if (fail_reads) return std::unexpected(CredentialError{*fail_reads});
    auto it = entries_.find(key(service, account));
    if (it == entries_.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }

  std::expected<void, CredentialError> write_entry(std::string_view service,
                                                   std::string_view account,
                                                   std::string_view value) override {
    std::lock_guard lock(mu_);
    ++writes;
    if (fail_writes) return std::unexpected(CredentialError{*fail_writes});
    entries_[key(service, account)] = std::string(value);
    return {};
  }

  std::expected<void, CredentialError> delete_entry(std::string_view service,
                                                    std::string_view account) override {
    std::lock_guard lock(mu_);
    ++deletes;
    if (fail_deletes) return std::unexpected(CredentialError{*fail_deletes});
    entries_.erase(key(service, account));
    return {};
  }

  // Direct access for arranging and checking, bypassing the counters and failures.
  void put(std::string_view service, std::string_view account, std::string_view value) {
    std::lock_guard lock(mu_);
    entries_[key(service, account)] = std::string(value);
  }
  std::optional<std::string> get(std::string_view service, std::string_view account) const {
    std::lock_guard lock(mu_);
    auto it = entries_.find(key(service, account));
    if (it == entries_.end()) return std::nullopt;
    return it->second;
  }

 private:
  static std::pair<std::string, std::string> key(std::string_view s, std::string_view a) {
    return {std::string(s), std::string(a)};
  }
  mutable std::mutex mu_;
  std::map<std::pair<std::string, std::string>, std::string> entries_;
};

}  // namespace kovrin::testing
