// Verification of the login service's identity tokens (signed JSON Web Tokens) against its
// published key set, with OpenSSL: RS256/384/512 and ES256/384 only, a "kid" required, the
// issuer exact, the client among the audiences, "exp" present, "nbf" at most 60 seconds ahead.
// The key set is cached for 3000 seconds and fetched anew when a token names a key the cache
// does not hold.
//
// A kept token (the session shown, the avatar) is read again long after its sign-in, so its
// "exp" is not compared with the clock: the session lives on through its refresh token. The
// token of a sign-in is checked as OpenID Connect asks of a fresh one: not expired ("exp" at
// most 60 seconds past), issued now ("iat" present, at most 60 seconds ahead) and for this
// sign-in (its "nonce" the one the authorisation request sent).
//
//   auto claims = verify_id_token(oauth_client_config(), token);          // a kept token
//   auto fresh = verify_sign_in_token(oauth_client_config(), token, pending.nonce);
//   if (claims) show(claims->sub);
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/login/login_error.hpp"
#include "app/login/oauth_config.hpp"
#include "base/json/value.hpp"
#include "base/poison_mutex.hpp"

namespace kovrin::app {

struct Claims {
  std::string sub;
  std::optional<std::string> email;
  std::optional<std::string> name;
  std::optional<std::string> picture;
};

// The cached key set: its keys and the monotonic instant of the fetch.
class JwksCache {
 public:
  struct Entry {
    std::vector<json::Value> keys;
    std::chrono::steady_clock::time_point fetched_at;
  };
  // The key with `kid` from a set fetched less than 3000 seconds before `now`.
  std::optional<json::Value> fresh_key(std::string_view kid,
                                       std::chrono::steady_clock::time_point now);
  void replace(std::vector<json::Value> keys, std::chrono::steady_clock::time_point now);
  void clear();
  bool empty();

 private:
  PoisonMutex<std::optional<Entry>> entry_;
};

// The process-wide cache.
JwksCache& jwks_cache();

struct VerifyClock {
  std::function<std::int64_t()> unix_seconds;                        // "nbf", "exp", "iat"
  std::function<std::chrono::steady_clock::time_point()> monotonic;  // for the cache
};
VerifyClock system_verify_clock();

// What a sign-in's token must satisfy besides the checks of every token.
struct SignInChecks {
  std::string_view nonce;  // the pending sign-in's
};

std::expected<Claims, LoginError> verify_id_token(const OAuthClientConfig& config,
                                                  std::string_view id_token);
std::expected<Claims, LoginError> verify_sign_in_token(const OAuthClientConfig& config,
                                                       std::string_view id_token,
                                                       std::string_view nonce);
// `sign_in` null: a kept token; else the token of a sign-in.
std::expected<Claims, LoginError> verify_id_token_with(const OAuthClientConfig& config,
                                                       std::string_view id_token, JwksCache& cache,
                                                       const VerifyClock& clock,
                                                       const SignInChecks* sign_in = nullptr);

// Base64url without padding, decoded; none for a character outside the alphabet.
std::optional<std::string> base64url_decode(std::string_view text);

}  // namespace kovrin::app
