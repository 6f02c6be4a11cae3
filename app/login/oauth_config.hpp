// The sign-in's client configuration and the pieces of its authorisation request: the login
// service's addresses, the public client identifier and the resource indicators; the PKCE
// verifier, challenge and state; the percent encoder of addresses and forms.
//
//   OAuthClientConfig c = oauth_client_config();
//   std::string url = authorization_url(c, pkce_challenge(verifier), state, nonce);
//
// The values are built in. Tests that run a login service on loopback set the variables of
// kLoginTestOverrideVariables; they are read in login_service_settings() only, and only a base
// address of plain http to 127.0.0.0/8 or [::1] is accepted (anything else is ignored with a
// warning, and the built-in values stay).
#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/paths.hpp"

namespace kovrin::app {

struct OAuthClientConfig {
  std::string authorization_endpoint;
  std::string token_endpoint;
  std::string issuer;
  std::string client_id;
  std::string redirect_uri;
  std::string scope;
  std::vector<std::string> extra_resources;  // the synchronisation service's indicator
  std::string audience;                      // the client identifier
  std::optional<std::string> api_resource;
};

// What the configuration is made from.
struct LoginServiceSettings {
  std::string base;  // without a trailing "/"
  std::string client_id;
  std::string api_resource;
  std::string sync_resource;
};

// The built-in values.
LoginServiceSettings builtin_login_service_settings();

// The variables of the test-only override: base address, client id, API resource, sync
// resource. The base decides: the others count only with an accepted base.
inline constexpr std::array<std::string_view, 4> kLoginTestOverrideVariables = {
    "KOVRIN_TEST_LOGIN_BASE", "KOVRIN_TEST_LOGIN_CLIENT_ID", "KOVRIN_TEST_LOGIN_API_RESOURCE",
    "KOVRIN_TEST_LOGIN_SYNC_RESOURCE"};

// True for "http://" followed by an IPv4 address of 127.0.0.0/8 or "[::1]", an optional port
// and nothing else.
bool is_loopback_http_base(std::string_view base);

// The settings in force: the built-in ones, or the test override when its base is accepted.
// Read anew on every call.
LoginServiceSettings login_service_settings(const EnvLookup& env = process_env);

// The configuration made from `settings` (built afresh, never fails).
OAuthClientConfig oauth_client_config_from(const LoginServiceSettings& settings);
OAuthClientConfig oauth_client_config();

// The key-set address: the login service's base + "/oidc/jwks".
std::string jwks_address_of(const OAuthClientConfig& config);

// Percent-encoding: every byte that is not an ASCII letter, a digit or one of `keep` becomes
// "%XX" (upper-case hex); a blank becomes "+" when `blank_as_plus`, else "%20".
std::string percent_encode(std::string_view text, std::string_view keep, bool blank_as_plus);
// The authorisation address's values: keep "-._~", blank as %20.
std::string url_component(std::string_view text);
// The token form's keys and values: keep "-._~!()*", blank as "+".
std::string form_component(std::string_view text);

// Base64url without padding.
std::string base64url(std::string_view bytes);
// Base64url without padding of the SHA-256 digest of `verifier` (the S256 method).
std::string pkce_challenge(std::string_view verifier);

// The authorisation address, parameters in their fixed order, the `nonce` last: the identity
// token of the sign-in carries it back, which ties the token to this request.
std::string authorization_url(const OAuthClientConfig& config, std::string_view code_challenge,
                              std::string_view state, std::string_view nonce);

// The operating system's cryptographic random source: `n` bytes or the failure.
using RandomBytes = std::function<std::expected<std::string, std::error_code>(std::size_t n)>;
// OpenSSL's RAND_bytes.
std::expected<std::string, std::error_code> openssl_random_bytes(std::size_t n);

// True when the URL's scheme (compared lower-cased) is "kovrin" and its host is exactly
// "callback"; any path, query or fragment.
bool is_login_callback(std::string_view url);

}  // namespace kovrin::app
