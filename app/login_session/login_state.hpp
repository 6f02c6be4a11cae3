// The logins under way: between the start of a login in the browser and its callback link,
// each pending login is kept under its `state` value with the two texts the callback needs
// (the PKCE verifier and the redirect address). Only a callback whose `state` is here can
// complete a login; the map starts empty.
//
//   kovrin::app::LoginState logins;
//   (*logins.lock())->emplace(state, PendingLogin{verifier, "kovrin://callback"});
#pragma once

#include <string>
#include <unordered_map>

#include "base/poison_mutex.hpp"

namespace kovrin::app {

struct PendingLogin {
  std::string code_verifier;
  std::string redirect_uri;
};

using LoginState = PoisonMutex<std::unordered_map<std::string, PendingLogin>>;

// True when `state` names a pending login (a poisoned lock is read all the same).
inline bool login_state_pending(LoginState& logins, const std::string& state) {
  auto held = logins.lock();
  auto& guard = held ? *held : held.error().guard;
  return guard->contains(state);
}

}  // namespace kovrin::app
