// The login session: its tokens in the credential store (entries "access", "refresh", "id"
// under one service name), the session epoch that every change of who is signed in advances
// under the session lock, the mark that the stored tokens are not to be used in this process,
// and the lock that lets one refresh-token grant run at a time. A flow that works with the
// session over time captures the epoch first; the store refuses to write for a flow whose
// epoch is no longer current.
//
//   auto& s = login_session_store();
//   std::lock_guard refresh(s.token_refresh_lock());
//   const auto epoch = s.current_session_epoch();
//   auto token = s.read_session_credentials(epoch, "refresh");
//   ...
//   auto stored = s.store_refreshed_session(epoch, answer);   // false: stale, nothing written
//
// Lock order: the refresh lock, then the session lock, then the sync token cache's lock. No
// network request is made under the session lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "app/error/app_error.hpp"
#include "app/login/token_response.hpp"
#include "base/credential_store.hpp"
#include "base/poison_mutex.hpp"

namespace kovrin::app {

inline constexpr std::string_view kAccessEntry = "access";
inline constexpr std::string_view kRefreshEntry = "refresh";
inline constexpr std::string_view kIdEntry = "id";

// The sync client's access token, with when it stops being served (Unix seconds) and the
// session epoch it was obtained under.
struct CachedSyncToken {
  std::string token;
  std::uint64_t expires_at = 0;
  std::uint64_t epoch = 0;
};

// The sync client's cached access token; emptied with every epoch change.
PoisonMutex<std::optional<CachedSyncToken>>& sync_token_cache();
void clear_sync_token_cache();

enum class CommitOutcome { committed, superseded };

class LoginSessionStore {
 public:
  // `clear_sync_cache` empties the sync client's cached token; `mirror_mark` also keeps the
  // process-wide logged-out mark of login_session in step with the flag.
  LoginSessionStore(CredentialStore& store, std::string service,
                    std::function<void()> clear_sync_cache, bool mirror_mark);

  std::uint64_t current_session_epoch();
  // Adds 1 under the write lock and empties the sync token cache; the new value.
  std::uint64_t advance_session_epoch();
  bool invalidated() const noexcept { return invalidated_.load(std::memory_order_acquire); }

  // The entry ("access" or "id"); none while the session is marked unusable.
  std::expected<std::optional<std::string>, std::string> read_login_entry(std::string_view entry);
  // The entry ("refresh" or "access") for a flow that captured `expected`: "登录会话已变化"
  // when the session changed since.
  std::expected<std::optional<std::string>, std::string> read_session_credentials(
      std::uint64_t expected, std::string_view entry);
  // Writes the set (the caller holds the session lock); on a failure clears all entries.
  std::expected<void, std::string> write_login_credentials(const TokenResponse& tokens);
  // Deletes the three entries, each attempted.
  std::expected<void, std::string> clear_login_credentials();
  // Ends the session when `expected` is current; the caller's message with what was done.
  std::string invalidate_login_session(std::uint64_t expected, std::string message);
  // True: stored; false: stale (nothing written); a failure ends the session.
  std::expected<bool, std::string> store_refreshed_session(std::uint64_t expected,
                                                           const TokenResponse& tokens);
  // The last step of a sign-in started under `epoch`.
  std::expected<CommitOutcome, std::string> commit_login_session(std::uint64_t epoch,
                                                                 const TokenResponse& tokens);
  // Ends the session whatever its epoch and removes `folder`/"avatar" when given.
  std::expected<void, AppError> logout_session(const std::optional<std::filesystem::path>& folder);

  // Runs `f` under the session's shared lock when the epoch is still `expected`; false (and
  // `f` not run) otherwise.
  bool with_session_epoch(std::uint64_t expected, const std::function<void()>& f);
  // Writes the refresh entry alone (an empty token deletes it) under the shared lock for a
  // flow that captured `expected`: false when the session changed or was ended since (nothing
  // written), the store's error text when the write failed.
  std::expected<bool, std::string> write_rotated_refresh_token(std::uint64_t expected,
                                                               std::string_view token);

  std::mutex& token_refresh_lock() noexcept { return refresh_lock_; }

  // Tests only: the epoch's next value would overflow.
  void set_epoch_for_test(std::uint64_t epoch);

 private:
  std::uint64_t bump_epoch_locked();
  void set_invalidated(bool value);

  CredentialStore& store_;
  std::string service_;
  std::function<void()> clear_sync_cache_;
  bool mirror_mark_;
  std::shared_mutex session_lock_;
  std::uint64_t epoch_ = 0;
  std::atomic<bool> invalidated_{false};
  std::mutex refresh_lock_;
};

// The process-wide session over the system credential store under kAppIdentifier.
LoginSessionStore& login_session_store();

}  // namespace kovrin::app
