/*
 * Guards the stored tokens with two things: an epoch number, changed only under the exclusive
 * session lock, and an atomic mark that can be read without it. Flows that write for a captured
 * epoch hold the lock shared while they compare and write, so the session cannot change hands
 * between the two steps. Sign-in, logout and invalidation take the lock exclusively, advance the
 * epoch first, which also empties the sync token cache, then set the mark and only then touch the
 * store. Only a fully written sign-in lifts the mark again.
 */
#include "app/login/session_store.hpp"

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <system_error>
#include <utility>
#include <vector>

#include "app/login_session/login_session.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"

namespace kovrin::app {
namespace {

constexpr std::string_view kChanged = "登录会话已变化";

// Aborts without unwinding. The length is passed to fprintf because a string_view need not end in
// a NUL.
[[noreturn]] void fatal(std::string_view text) {
  log_error("kovrin_local_lib::auth", text);
  std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
  std::abort();
}

}  // namespace

PoisonMutex<std::optional<CachedSyncToken>>& sync_token_cache() {
  static PoisonMutex<std::optional<CachedSyncToken>> cache;
  return cache;
}

void clear_sync_token_cache() {
  auto held = sync_token_cache().lock();
  // A poisoned lock still hands over its guard inside the error; the value is thrown away anyway,
  // so its state does not matter and the reset always happens.
  auto& guard = held ? *held : held.error().guard;
  guard->reset();
}

LoginSessionStore::LoginSessionStore(CredentialStore& store, std::string service,
                                     std::function<void()> clear_sync_cache, bool mirror_mark)
    : store_(store),
      service_(std::move(service)),
      clear_sync_cache_(std::move(clear_sync_cache)),
      mirror_mark_(mirror_mark) {}

// The caller holds the session lock exclusively. The callback runs under that lock, so it must not
// call back into a method that takes it.
std::uint64_t LoginSessionStore::bump_epoch_locked() {
  // Tested before the increment: wrapping to 0 would let epochs captured long ago match again.
  if (epoch_ == std::numeric_limits<std::uint64_t>::max()) fatal("认证会话版本计数器溢出");
  ++epoch_;
  if (clear_sync_cache_) clear_sync_cache_();
  return epoch_;
}

void LoginSessionStore::set_invalidated(bool value) {
  // The release store pairs with the acquire load in invalidated(), which readers call without the
  // session lock.
  invalidated_.store(value, std::memory_order_release);
  if (mirror_mark_) set_session_logged_out(value);
}

void LoginSessionStore::set_epoch_for_test(std::uint64_t epoch) {
  std::unique_lock lock(session_lock_);
  epoch_ = epoch;
}

std::uint64_t LoginSessionStore::current_session_epoch() {
  std::shared_lock lock(session_lock_);
  return epoch_;
}

std::uint64_t LoginSessionStore::advance_session_epoch() {
  std::unique_lock lock(session_lock_);
  return bump_epoch_locked();
}

// `f` runs with the lock held, so it must not call methods of this store that lock the session,
// such as advance_session_epoch(): a std::shared_mutex may not be locked again by the thread that
// holds it.
bool LoginSessionStore::with_session_epoch(std::uint64_t expected, const std::function<void()>& f) {
  std::shared_lock lock(session_lock_);
  if (epoch_ != expected) return false;
  f();
  return true;
}

std::expected<bool, std::string> LoginSessionStore::write_rotated_refresh_token(
    std::uint64_t expected, std::string_view token) {
  if (invalidated()) return false;
  std::shared_lock lock(session_lock_);
  // Compared under the lock that stays held through the write; a logout either comes first and is
  // noticed here, or waits and then deletes what was written.
  if (epoch_ != expected) return false;
  auto r = token.empty() ? store_.delete_entry(service_, kRefreshEntry)
                         : store_.write_entry(service_, kRefreshEntry, token);
  if (!r) return std::unexpected(r.error().message);
  return true;
}

// Takes no lock and compares no epoch, so the value is not tied to a particular session;
// read_session_credentials() gives that tie.
std::expected<std::optional<std::string>, std::string> LoginSessionStore::read_login_entry(
    std::string_view entry) {
  if (invalidated()) return std::optional<std::string>();
  auto v = store_.read_entry(service_, entry);
  if (!v) return std::unexpected(v.error().message);
  return std::move(*v);
}

std::expected<std::optional<std::string>, std::string> LoginSessionStore::read_session_credentials(
    std::uint64_t expected, std::string_view entry) {
  if (invalidated()) return std::unexpected(std::string(kChanged));
  std::shared_lock lock(session_lock_);
  if (epoch_ != expected) return std::unexpected(std::string(kChanged));
  if (invalidated()) return std::optional<std::string>();
  auto v = store_.read_entry(service_, entry);
  if (!v) return std::unexpected(v.error().message);
  return std::move(*v);
}

std::expected<void, std::string> LoginSessionStore::clear_login_credentials() {
  std::vector<std::string> failures;
  // Goes on after a failed deletion, so one stuck entry does not keep the others alive; the
  // failures are joined into one text.
  for (std::string_view account : {kAccessEntry, kRefreshEntry, kIdEntry}) {
    auto r = store_.delete_entry(service_, account);
    if (!r) failures.push_back(std::string(account) + ": " + r.error().message);
  }
  if (failures.empty()) return {};
  std::string text = "清除登录凭据失败：";
  for (std::size_t i = 0; i < failures.size(); ++i) {
    if (i > 0) text += "；";
    text += failures[i];
  }
  return std::unexpected(std::move(text));
}

std::expected<void, std::string> LoginSessionStore::write_login_credentials(
    const TokenResponse& tokens) {
  auto put = [&](std::string_view account,
                 const std::string& value) -> std::expected<void, CredentialError> {
    // An empty value deletes the entry, whereas an absent optional leaves it as stored: a refresh
    // answer without a refresh token keeps the old one.
    if (value.empty()) return store_.delete_entry(service_, account);
    return store_.write_entry(service_, account, value);
  };
  std::expected<void, CredentialError> r = put(kAccessEntry, tokens.access_token);
  // Each step runs only if the previous ones succeeded, so r holds the first failure.
  if (r && tokens.refresh_token) r = put(kRefreshEntry, *tokens.refresh_token);
  if (r && tokens.id_token) r = put(kIdEntry, *tokens.id_token);
  if (r) return {};
  const std::string write_error = r.error().message;
  // A partly written set could mix tokens of two answers, so all entries are removed rather than
  // left half updated.
  auto cleared = clear_login_credentials();
  if (cleared) return std::unexpected("写入刷新后的登录凭据失败，已清除本机会话：" + write_error);
  return std::unexpected("写入刷新后的登录凭据失败，且清理本机会话失败：" + write_error + "；" +
                         cleared.error());
}

std::string LoginSessionStore::invalidate_login_session(std::uint64_t expected,
                                                        std::string message) {
  std::unique_lock lock(session_lock_);
  if (epoch_ != expected) return message + "；会话已由其他认证转换取代";
  bump_epoch_locked();
  // Marked before the deletion, so that the tokens stay unusable in this process even if the store
  // fails to delete them.
  set_invalidated(true);
  auto cleared = clear_login_credentials();
  if (cleared) return message + "；已使本机会话失效";
  return message + "；使本机会话失效时清理凭据失败：" + cleared.error();
}

std::expected<bool, std::string> LoginSessionStore::store_refreshed_session(
    std::uint64_t expected, const TokenResponse& tokens) {
  if (invalidated()) return false;
  std::expected<void, std::string> written;
  {
    std::shared_lock lock(session_lock_);
    if (epoch_ != expected) return false;
    written = write_login_credentials(tokens);
  }
  if (written) return true;
  // The shared lock is released by now, since invalidate_login_session() needs it exclusively and
  // a shared_mutex cannot be upgraded. Another change may slip in between; the epoch is compared
  // again there, and a newer session is left alone.
  return std::unexpected(invalidate_login_session(expected, written.error()));
}

// Two sign-ins started under epoch 4 cannot both win: the first to arrive moves the epoch to 5,
// and the other finds 5 and returns superseded with nothing written.
std::expected<CommitOutcome, std::string> LoginSessionStore::commit_login_session(
    std::uint64_t epoch, const TokenResponse& tokens) {
  std::unique_lock lock(session_lock_);
  if (epoch_ != epoch) return CommitOutcome::superseded;
  bump_epoch_locked();
  set_invalidated(true);
  // Cleared first because write_login_credentials() leaves entries for absent tokens untouched,
  // which would carry the previous user's id or refresh token over.
  auto cleared = clear_login_credentials();
  if (!cleared) return std::unexpected(cleared.error());
  auto written = write_login_credentials(tokens);
  // Both error returns leave the mark set and the epoch advanced, so the earlier session does not
  // come back.
  if (!written) return std::unexpected(written.error());
  set_invalidated(false);
  return CommitOutcome::committed;
}

std::expected<void, AppError> LoginSessionStore::logout_session(
    const std::optional<std::filesystem::path>& folder) {
  std::expected<void, std::string> cleared;
  {
    std::unique_lock lock(session_lock_);
    bump_epoch_locked();
    set_invalidated(true);
    cleared = clear_login_credentials();
  }
  // Returns before the folder is touched, though the session has already ended in this process.
  if (!cleared) return std::unexpected(app_error_from_message(cleared.error()));
  if (folder) {
    std::error_code ec;
    std::filesystem::remove_all(*folder / "avatar", ec);  // a failure is of no consequence
  }
  return {};
}

LoginSessionStore& login_session_store() {
  // Created on the first call, once even with several threads; this store mirrors its mark to the
  // process-wide one.
  static LoginSessionStore store(system_credential_store(), std::string(kAppIdentifier),
                                 &clear_sync_token_cache, true);
  return store;
}

}  // namespace kovrin::app
