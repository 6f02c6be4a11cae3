/*
 * Builds the sign-in configuration as a chain: login_service_settings() picks the settings,
 * oauth_client_config_from() derives the endpoints from their base, and authorization_url() turns
 * the result into a query string. Values placed in that string go through the percent encoder,
 * since they can hold reserved characters such as ":" and "/". pkce_challenge() hashes a verifier
 * and passes the raw digest to base64url(). Nothing is cached between calls, so a configuration
 * already built does not follow later changes of the environment. is_login_callback() recognises
 * the address given as redirect_uri when it comes back.
 */
#include "app/login/oauth_config.hpp"

#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>

#include "base/log.hpp"

namespace kovrin::app {
namespace {

constexpr std::string_view kTarget = "kovrin_local_lib::oauth";

// Compares plain ASCII ranges, because std::isalnum depends on the C locale; bytes from 0x80 up
// never match.
bool ascii_alnum(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// "127.a.b.c" with each part a decimal number of 0..255.
bool loopback_ipv4(std::string_view host) {
  int parts = 0;
  std::size_t i = 0;
  // The bound includes host.size() so that a trailing dot is caught: "127.0.0.1." leaves i at the
  // end, which yields one more, empty part and a refusal.
  while (i <= host.size()) {
    std::size_t j = host.find('.', i);
    if (j == std::string_view::npos) j = host.size();
    std::string_view part = host.substr(i, j - i);
    // At most three digits keep v at 999 or below, so the sum cannot overflow.
    if (part.empty() || part.size() > 3) return false;
    int v = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    if (v > 255 || (parts == 0 && v != 127)) return false;
    ++parts;
    i = j + 1;
    if (j == host.size()) break;
  }
  // Short forms such as "127.1" arrive here with two parts and are refused.
  return parts == 4;
}

}  // namespace

LoginServiceSettings builtin_login_service_settings() {
  return {
      .base = "https://login.kovrin.app",
      .client_id = "k0vr1ndesktop7x3m9q2p",
      .api_resource = "https://api.kovrin.app",
      .sync_resource = "https://sync.kovrin.app",
  };
}

bool is_loopback_http_base(std::string_view base) {
  constexpr std::string_view kScheme = "http://";
  if (!base.starts_with(kScheme)) return false;
  std::string_view rest = base.substr(kScheme.size());
  std::string_view host;
  std::string_view port;
  // Matched before the search for a colon, because this address contains colons itself and would
  // be cut at its first one.
  if (rest.starts_with("[::1]")) {
    host = "[::1]";
    rest.remove_prefix(5);
  } else {
    std::size_t colon = rest.find(':');
    host = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon);
    // A path or user name lands in host or port and fails the digit checks, so an accepted base
    // never ends in "/"; oauth_client_config_from() relies on that when it appends "/oidc".
    if (!loopback_ipv4(host)) return false;
  }
  if (rest.empty()) return true;
  if (rest[0] != ':') return false;
  port = rest.substr(1);
  if (port.empty() || port.size() > 5) return false;
  if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  // With one to five digits std::stoi can neither throw nor overflow; "65536" is parsed and then
  // refused.
  return std::stoi(std::string(port)) <= 65535;
}

LoginServiceSettings login_service_settings(const EnvLookup& env) {
  LoginServiceSettings s = builtin_login_service_settings();
  std::optional<std::string> base = env(kLoginTestOverrideVariables[0]);
  // An empty variable counts as unset, and without a base the other three are not even looked up.
  if (!base || base->empty()) return s;
  if (!is_loopback_http_base(*base)) {
    log_warn(kTarget, "[oauth] 测试登录服务地址不是本机回环 http 地址，已忽略",
             {{"address", *base}});
    return s;
  }
  s.base = *base;
  // Each of these is optional by itself: one that is unset or empty leaves the built-in value
  // beside the overridden base.
  if (auto v = env(kLoginTestOverrideVariables[1]); v && !v->empty()) s.client_id = *v;
  if (auto v = env(kLoginTestOverrideVariables[2]); v && !v->empty()) s.api_resource = *v;
  if (auto v = env(kLoginTestOverrideVariables[3]); v && !v->empty()) s.sync_resource = *v;
  return s;
}

OAuthClientConfig oauth_client_config_from(const LoginServiceSettings& s) {
  return {
      .authorization_endpoint = s.base + "/oidc/auth",
      .token_endpoint = s.base + "/oidc/token",
      .issuer = s.base + "/oidc",
      .client_id = s.client_id,
      .redirect_uri = "kovrin://callback",
      .scope = "openid profile email offline_access",
      .extra_resources = {s.sync_resource},
      .audience = s.client_id,
      .api_resource = s.api_resource,
  };
}

OAuthClientConfig oauth_client_config() {
  return oauth_client_config_from(login_service_settings());
}

std::string jwks_address_of(const OAuthClientConfig& config) { return config.issuer + "/jwks"; }

std::string percent_encode(std::string_view text, std::string_view keep, bool blank_as_plus) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // char may be signed; without the cast a byte such as 0xC3 could be negative and its shift
    // would index outside kHex.
    const auto c = static_cast<unsigned char>(ch);
    if (ascii_alnum(c) || (c < 0x80 && keep.find(ch) != std::string_view::npos)) {
      out.push_back(ch);
    } else if (c == ' ' && blank_as_plus) {
      out.push_back('+');
    } else {
      // Works byte by byte, so a multi-byte UTF-8 character becomes several escapes: C3 A9 gives
      // "%C3%A9".
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

std::string url_component(std::string_view text) { return percent_encode(text, "-._~", false); }

std::string form_component(std::string_view text) { return percent_encode(text, "-._~!()*", true); }

std::string base64url(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One byte left over gives two characters, its low bits filled with zeros: "M" (0x4D) yields the
  // indexes 19 and 16, "TQ". Two bytes left over give three characters.
  if (bytes.size() - i == 1) {
    const unsigned v = at(i) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (bytes.size() - i == 2) {
    const unsigned v = (at(i) << 16) | (at(i + 1) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

// The digest is encoded as raw bytes, not as hex text: 32 bytes make ten groups of three and a
// rest of two, so the challenge has 43 characters.
std::string pkce_challenge(std::string_view verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  return base64url(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

std::string authorization_url(const OAuthClientConfig& c, std::string_view code_challenge,
                              std::string_view state, std::string_view nonce) {
  std::string url = c.authorization_endpoint + "?client_id=" + url_component(c.client_id);
  url += "&redirect_uri=" + url_component(c.redirect_uri);
  url += "&response_type=code&scope=" + url_component(c.scope);
  // Several resources are sent by repeating the parameter, not by joining the values.
  if (c.api_resource) url += "&resource=" + url_component(*c.api_resource);
  for (const std::string& r : c.extra_resources) url += "&resource=" + url_component(r);
  if (c.scope.find("offline_access") != std::string::npos) url += "&prompt=consent";
  url += "&code_challenge=" + url_component(code_challenge);
  url += "&code_challenge_method=S256&state=" + url_component(state);
  url += "&nonce=" + url_component(nonce);
  return url;
}

std::expected<std::string, std::error_code> openssl_random_bytes(std::size_t n) {
  std::string out(n, '\0');
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    // Empties this thread's OpenSSL error queue, so that a later OpenSSL call is not blamed for
    // this failure.
    ERR_clear_error();
    return std::unexpected(std::make_error_code(std::errc::io_error));
  }
  return out;
}

bool is_login_callback(std::string_view url) {
  const std::size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  std::string scheme(url.substr(0, colon));
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "kovrin") return false;
  std::string_view rest = url.substr(colon + 1);
  if (!rest.starts_with("//")) return false;  // no host at all
  rest.remove_prefix(2);
  // Without any of these characters find_first_of gives npos and the whole rest is the authority.
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority.substr(0, authority.find(':'));
  return host == "callback";
}

}  // namespace kovrin::app
