// The sign-in under way: between the start of a sign-in in the browser and its callback link
// the one pending sign-in is kept here with what the callback needs (the PKCE verifier), the
// `state` value a callback must bring back, when it started, the session epoch it started
// under and the `nonce` the identity token of this sign-in must carry. A new start replaces it;
// only a callback whose `state` is this one's can complete a sign-in, once. Empty at first.
//
//   kovrin::app::LoginState logins;
//   **logins.lock() = PendingLogin{verifier, state, now, epoch, nonce};
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "base/poison_mutex.hpp"

namespace kovrin::app {

struct PendingLogin {
  std::string code_verifier;  // 43 characters
  std::string state;          // 22 characters
  std::chrono::system_clock::time_point created_at{};
  std::uint64_t epoch = 0;  // the session epoch after the start's advance
  std::string nonce;        // 22 characters, sent with the authorisation request
};

// At most one pending sign-in. Every user reads a poisoned lock all the same.
using LoginState = PoisonMutex<std::optional<PendingLogin>>;

// The guard of `logins`, poisoned or not.
inline LoginState::Guard lock_login_state(LoginState& logins) {
  auto held = logins.lock();
  if (held) return std::move(*held);
  return std::move(held.error().guard);
}

// True when `state` is the pending sign-in's, byte for byte.
inline bool login_state_pending(LoginState& logins, const std::string& state) {
  auto guard = lock_login_state(logins);
  return guard->has_value() && (*guard)->state == state;
}

}  // namespace kovrin::app
