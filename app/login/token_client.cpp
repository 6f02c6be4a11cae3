/*
 * Builds the forms for the two OAuth grants, posts them to the token endpoint and turns the
 * outcome into a TokenResponse or a LoginError. Both grants go through request_oauth_token: the
 * form is encoded, sent by http_call, and the answer goes to parse_token_response, or the failure
 * to login_error_from_http. Failures are logged there before they are returned. Nothing is kept
 * between calls, so storing the tokens is left to the caller.
 */
#include "app/login/token_client.hpp"

#include <algorithm>

#include "base/json/reader.hpp"
#include "base/log.hpp"

namespace kovrin::app {
namespace {

constexpr std::string_view kTarget = "kovrin_local_lib::oauth";

// A member that is a text, or null/absent as none; anything else is refused.
std::expected<std::optional<std::string>, std::string> optional_text(const json::Value* v,
                                                                     std::string_view key) {
  // An absent key arrives as a null pointer and counts the same as a JSON null.
  if (v == nullptr || v->is_null()) return std::optional<std::string>();
  if (!v->is_string())
    return std::unexpected("invalid type for field `" + std::string(key) + "`, expected a string");
  return std::optional<std::string>(v->as_string());
}

// The OAuth "error" member of a refusal's body, when it is a JSON object that has one.
std::string oauth_error_code(std::string_view body) {
  // A body that does not parse, is no object or has no text under the key gives an empty code, so
  // an odd error page never hides the HTTP failure itself.
  auto v = json::parse(body);
  if (!v || !v->is_object()) return {};
  const json::Value* e = v->find("error");
  if (e == nullptr || !e->is_string()) return {};
  return e->as_string();
}

}  // namespace

std::string encode_form(const FormPairs& form) {
  std::string out;
  for (const auto& [key, value] : form) {
    // Each pair adds at least "=", so an empty out can only mean the first pair. The pairs (a, 1)
    // and (b, 2) give a=1&b=2.
    if (!out.empty()) out += '&';
    out += form_component(key) + "=" + form_component(value);
  }
  return out;
}

FormPairs authorization_code_form(const OAuthClientConfig& config, const std::string& code,
                                  const std::string& code_verifier) {
  FormPairs form = {{"grant_type", "authorization_code"},
                    {"code", code},
                    {"redirect_uri", config.redirect_uri},
                    {"code_verifier", code_verifier},
                    {"client_id", config.client_id}};
  if (config.api_resource) form.emplace_back("resource", *config.api_resource);
  return form;
}

FormPairs refresh_token_form(const OAuthClientConfig& config, const std::string& refresh_token,
                             const std::optional<std::string>& resource) {
  FormPairs form = {{"grant_type", "refresh_token"},
                    {"refresh_token", refresh_token},
                    {"client_id", config.client_id}};
  // The optional is tested, not its text: a resource that is present but empty still wins over the
  // configured one.
  if (resource) {
    form.emplace_back("resource", *resource);
  } else if (config.api_resource) {
    form.emplace_back("resource", *config.api_resource);
  }
  return form;
}

std::expected<TokenResponse, std::string> parse_token_response(std::string_view body) {
  // Every member kept: only the three keys read here may not come twice.
  auto v = json::parse(body, json::RepeatedKey::keep_all);
  if (!v) return std::unexpected(v.error().text());
  const json::Value* access = nullptr;
  const json::Value* refresh = nullptr;
  const json::Value* id = nullptr;
  if (v->is_object()) {
    // This has to come before the lookups, since find hands back a single member and would hide a
    // repeat. Two id_token members are refused even when their values are equal, while a repeated
    // unknown key passes.
    for (std::string_view key : {"access_token", "refresh_token", "id_token"}) {
      if (std::ranges::count(v->as_object(), key, &json::Member::key) > 1)
        return std::unexpected("duplicate field `" + std::string(key) + "`");
    }
    access = v->find("access_token");
    refresh = v->find("refresh_token");
    id = v->find("id_token");
  } else if (v->is_array()) {
    const auto& a = v->as_array();
    // The array form goes by position: access, refresh, identity. ["A", null, "I"] gives access
    // token A, no refresh token and identity token I; an empty array or one of four elements is
    // refused.
    if (a.empty() || a.size() > 3)
      return std::unexpected(std::string("invalid length ") + std::to_string(a.size()) +
                             ", expected 1 to 3 elements");
    // These pointers look into v, so v must outlive them; the result holds its own strings.
    access = &a[0];
    if (a.size() > 1) refresh = &a[1];
    if (a.size() > 2) id = &a[2];
  } else {
    return std::unexpected(std::string("invalid type, expected a token response"));
  }
  // Only an absent key is missing. A JSON null gets past this test and is refused by the type
  // check below, while an empty string is accepted.
  if (access == nullptr) return std::unexpected(std::string("missing field `access_token`"));
  if (!access->is_string())
    return std::unexpected(std::string("invalid type for field `access_token`, expected a string"));
  auto r = optional_text(refresh, "refresh_token");
  if (!r) return std::unexpected(r.error());
  auto i = optional_text(id, "id_token");
  if (!i) return std::unexpected(i.error());
  return TokenResponse{access->as_string(), std::move(*r), std::move(*i)};
}

LoginError login_error_from_http(const HttpCallFailure& f) {
  switch (f.kind) {
    case HttpCallFailure::Kind::status:
      // Only these two statuses have their body searched for an OAuth code. A 404 falls through to
      // the text "HTTP 404", and a 503 becomes the server kind with no text.
      if (f.status == 400 || f.status == 401)
        return {LoginErrorKind::unauthorized, {}, oauth_error_code(f.body)};
      if (f.status >= 500 && f.status <= 599) return {LoginErrorKind::server, {}, {}};
      return {LoginErrorKind::unknown, "HTTP " + std::to_string(f.status), {}};
    case HttpCallFailure::Kind::timed_out:
      return {LoginErrorKind::timeout, {}, {}};
    case HttpCallFailure::Kind::other:
      // Leaves the switch for the network error below, which carries the transport's own text.
      break;
  }
  return {LoginErrorKind::network, f.text, {}};
}

std::expected<TokenResponse, LoginError> request_oauth_token(const OAuthClientConfig& config,
                                                             const FormPairs& form) {
  HttpCallRequest request{
      .method = "POST",
      .url = config.token_endpoint,
      .headers = {"Content-Type: application/x-www-form-urlencoded"},
      .body = encode_form(form),
      .time_limit_seconds = 15,
      // The form carries the code and verifier or the refresh token: never re-posted elsewhere.
      .follow_redirects = false,
  };
  auto answer = http_call(request);
  if (!answer) {
    const HttpCallFailure& f = answer.error();
    // The form is left out of the log because it holds the code and verifier or the refresh token.
    // The status is an empty text unless the server answered with one.
    log_warn(kTarget, "oauth: token 请求失败",
             {{"endpoint", config.token_endpoint},
              {"status",
               f.kind == HttpCallFailure::Kind::status ? std::to_string(f.status) : std::string()},
              {"error", f.text}});
    return std::unexpected(login_error_from_http(f));
  }
  // An over-long body is never parsed. It becomes an error text here, so it shares the logging and
  // the parse kind below with malformed answers.
  auto parsed = answer->body_too_large
                    ? std::expected<TokenResponse, std::string>(
                          std::unexpected("响应体超过 " + std::to_string(kBodyCap) + " 字节上限"))
                    : parse_token_response(answer->body);
  if (!parsed) {
    log_warn(kTarget, "oauth: token 响应解析失败",
             {{"endpoint", config.token_endpoint}, {"error", parsed.error()}});
    return std::unexpected(
        LoginError{LoginErrorKind::parse, "解析 token 响应失败：" + parsed.error(), {}});
  }
  return std::move(*parsed);
}

std::expected<TokenResponse, LoginError> refresh_oauth_token(
    const OAuthClientConfig& config, const std::string& refresh_token,
    const std::optional<std::string>& resource) {
  // Sends the refresh grant down the same path as the code exchange, so both have the same time
  // limit, redirect rule and error mapping.
  return request_oauth_token(config, refresh_token_form(config, refresh_token, resource));
}

}  // namespace kovrin::app
