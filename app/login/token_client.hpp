// The client of the login service's token endpoint: the authorization-code exchange and the
// refresh-token grant as ordered form posts, and the rule that turns a failed HTTP call into a
// LoginError (used by the key-set fetch as well).
//
//   auto answer = refresh_oauth_token(oauth_client_config(), refresh_token, std::nullopt);
//   if (!answer && answer.error().oauth_error == "invalid_target") ...;
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/login/http_call.hpp"
#include "app/login/login_error.hpp"
#include "app/login/oauth_config.hpp"
#include "app/login/token_response.hpp"

namespace kovrin::app {

using FormPairs = std::vector<std::pair<std::string, std::string>>;

// Pairs joined by "&", key and value by "=", each form-encoded.
std::string encode_form(const FormPairs& form);

// The authorization-code exchange's form.
FormPairs authorization_code_form(const OAuthClientConfig& config, const std::string& code,
                                  const std::string& code_verifier);
// The refresh grant's form: `resource`, else the API resource, else none.
FormPairs refresh_token_form(const OAuthClientConfig& config, const std::string& refresh_token,
                             const std::optional<std::string>& resource);

// Reads the token answer: an object with "access_token" (required), "refresh_token" and
// "id_token" (text or null), one of these three given twice refused, other keys ignored
// (repeated or not); or the three values as an array.
std::expected<TokenResponse, std::string> parse_token_response(std::string_view body);

// 400/401 the 401 kind (with the answer's OAuth "error" code kept aside), 500..599 the 500 kind,
// other statuses UNKNOWN "HTTP <n>", time-outs TIMEOUT, the rest NETWORK with the failure text.
LoginError login_error_from_http(const HttpCallFailure& failure);

// POSTs the form to the token endpoint (15 seconds); a redirect is refused as a NETWORK error.
std::expected<TokenResponse, LoginError> request_oauth_token(const OAuthClientConfig& config,
                                                             const FormPairs& form);
std::expected<TokenResponse, LoginError> refresh_oauth_token(
    const OAuthClientConfig& config, const std::string& refresh_token,
    const std::optional<std::string>& resource);

}  // namespace kovrin::app
