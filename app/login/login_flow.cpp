/*
 * Carries a sign-in from drawing its secrets to committing its tokens, and refreshes or reads the
 * session that results. A start stores a pending record in the shared LoginState and opens the
 * browser; the callback takes that record out, exchanges the code, verifies the identity token and
 * commits. The session epoch, noted in the pending record or before a refresh, ties the steps
 * together: tokens that arrive under an epoch that has moved on are dropped. The LoginState lock
 * is released before the opener, the token request or the verifier runs.
 */
#include "app/login/login_flow.hpp"

#include <cstdio>
#include <cstdlib>
#include <thread>
#include <utility>

#include "app/login/token_client.hpp"
#include "base/log.hpp"

namespace kovrin::app {
namespace {

constexpr std::string_view kCallbackTarget = "kovrin_local_lib::commands::deep_link_cmds";

[[noreturn]] void random_source_failed() {
  constexpr std::string_view text = "系统随机数源不可用";
  log_error("kovrin_local_lib::oauth", text);
  // Written to stderr as well as the log, since the process ends on the next line.
  std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
  std::abort();
}

std::string random_b64(const RandomBytes& random, std::size_t n) {
  auto bytes = random(n);
  // A draw of the wrong length counts as a failure too, so no secret is ever shorter than asked.
  // 32 bytes become 43 characters, 16 become 22.
  if (!bytes || bytes->size() != n) random_source_failed();
  return base64url(*bytes);
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A form-encoded component: "+" a blank, "%XX" its byte (a broken escape stays as it is).
std::string form_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // "co+de%2B1" gives "co de+1": the escape is 2 * 16 + 11 = 43, the plus sign. "%4" at the end
    // or "%zz" fails the test below and is copied unchanged.
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 &&
               hex_value(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

}  // namespace

LoginCallbackParams login_callback_params(std::string_view url) {
  LoginCallbackParams p;
  // The fragment ends the address's query, and a "?" inside it starts none.
  url = url.substr(0, url.find('#'));
  const std::size_t q = url.find('?');
  if (q == std::string_view::npos) return p;
  std::string_view query = url.substr(q + 1);
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    // Pairs are cut at "&" and "=" before decoding, so an escaped separator stays inside its
    // value: "code=a%26b" gives "a&b".
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    const std::size_t eq = pair.find('=');
    const std::string name = form_decode(pair.substr(0, eq));
    // A name without "=" is present with an empty value, which differs from an absent name.
    const std::string value =
        eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
    if (name == "code") p.code = value;
    if (name == "state") p.state = value;
    if (name == "error") p.error = value;
  }
  return p;
}

std::expected<void, AppError> start_login(LoginState& logins, LoginSessionStore& session,
                                          const OAuthClientConfig& config,
                                          const RandomBytes& random, const UrlOpener& opener) {
  const std::string verifier = random_b64(random, 32);
  const std::string state = random_b64(random, 16);
  const std::string nonce = random_b64(random, 16);
  const std::string challenge = pkce_challenge(verifier);
  // Advancing the epoch makes a sign-in or refresh still under way stale, so its tokens can no
  // longer be stored over this one's. It is not undone if the browser fails to open.
  const std::uint64_t epoch = session.advance_session_epoch();
  {
    // Replaces an earlier pending sign-in, so just the latest start can be completed. The record
    // is in place before the browser opens because the callback may come back at once, on another
    // thread.
    auto guard = lock_login_state(logins);
    *guard = PendingLogin{verifier, state, std::chrono::system_clock::now(), epoch, nonce};
  }
  const std::string url = authorization_url(config, challenge, state, nonce);
  auto opened = opener(url);
  if (opened) return {};
  {
    auto guard = lock_login_state(logins);
    // The lock was free while the opener ran, so a newer start may have put its own record here;
    // comparing the state keeps that one.
    if (guard->has_value() && (*guard)->state == state) guard->reset();
  }
  return std::unexpected(
      command_error("E-CMD-LOGIN-OPEN", "errors.cmd.io", "打开系统浏览器失败：" + opened.error()));
}

std::expected<void, AppError> auth_start_login(LoginState& logins, const LoginOpener& opener) {
  return start_login(logins, login_session_store(), oauth_client_config(), &openssl_random_bytes,
                     opener.open);
}

void clear_pending_login(LoginState& logins) {
  auto guard = lock_login_state(logins);
  guard->reset();
}

CallbackContext default_callback_context() {
  return {&login_session_store(), oauth_client_config(),
          [](const OAuthClientConfig& c, std::string_view t, std::string_view nonce) {
            return verify_sign_in_token(c, t, nonce);
          },
          [] { return std::chrono::system_clock::now(); }};
}

std::expected<Claims, LoginError> complete_login_callback(const std::string& url,
                                                          LoginState& logins,
                                                          const CallbackContext& ctx) {
  if (!is_login_callback(url))
    return std::unexpected(
        LoginError{LoginErrorKind::callback, "非 Logto 登录回调 URL：" + url, {}});
  const LoginCallbackParams p = login_callback_params(url);
  // An error answer wins over a code in the same address, and it leaves the pending sign-in in
  // place.
  if (p.error) {
    if (*p.error == "access_denied")
      return std::unexpected(LoginError{LoginErrorKind::cancelled, {}, {}});
    return std::unexpected(
        LoginError{LoginErrorKind::callback, "Logto 返回 error=" + *p.error, {}});
  }
  if (!p.code)
    return std::unexpected(LoginError{LoginErrorKind::callback, "回调 URL 缺 code 参数", {}});
  if (!p.state)
    return std::unexpected(LoginError{LoginErrorKind::callback, "回调 URL 缺 state 参数", {}});
  PendingLogin accepted;
  {
    auto guard = lock_login_state(logins);
    const auto now = ctx.now();
    // The age must lie between 0 and 600 seconds, both included. The first comparison refuses a
    // record that seems to come from the future, as after the system clock was set back.
    const bool ok = guard->has_value() && now >= (*guard)->created_at &&
                    now - (*guard)->created_at <= kPendingLoginLifetime &&
                    (*guard)->state == *p.state;
    if (!ok) return std::unexpected(LoginError{LoginErrorKind::state, {}, {}});
    // Checked and taken under one lock, so two callbacks with the same state cannot both go on. A
    // failure from here on needs a new start, since the record is gone.
    accepted = std::move(**guard);
    guard->reset();  // one use only
  }
  auto tokens = request_oauth_token(
      ctx.config, authorization_code_form(ctx.config, *p.code, accepted.code_verifier));
  if (!tokens) return std::unexpected(std::move(tokens.error()));
  if (!tokens->id_token)
    return std::unexpected(LoginError{LoginErrorKind::parse, "token 响应缺 id_token", {}});
  // Verification comes before the commit, so a refused token leaves the stored credentials as they
  // were.
  auto claims = ctx.verify(ctx.config, *tokens->id_token, accepted.nonce);
  if (!claims) return std::unexpected(std::move(claims.error()));
  // Commits under the epoch of this sign-in's start, not the current one: that is how a start made
  // during the exchange is noticed and reported as a state error below.
  auto committed = ctx.session->commit_login_session(accepted.epoch, *tokens);
  if (!committed)
    return std::unexpected(LoginError{LoginErrorKind::unknown, committed.error(), {}});
  if (*committed == CommitOutcome::superseded)
    return std::unexpected(LoginError{LoginErrorKind::state, {}, {}});
  return std::move(*claims);
}

json::Value auth_session_json(const Claims& c) {
  auto opt = [](const std::optional<std::string>& v) {
    return v ? json::Value(*v) : json::Value(nullptr);
  };
  return json::Object{
      {"sub", c.sub}, {"email", opt(c.email)}, {"name", opt(c.name)}, {"picture", opt(c.picture)}};
}

void handle_login_callback(AppHandle& app, LoginState& logins, const std::string& url,
                           const CallbackContext& ctx) {
  auto result = complete_login_callback(url, logins, ctx);
  if (!result) {
    // Formats the error before it is moved into the event below; the other order would log a
    // moved-from detail.
    log_warn(kCallbackTarget, "[oauth] 登录回调处理失败：" + fmt_login_error(result.error()));
    emit_app_event(
        app, "auth://login-result",
        json::Object{
            {"status", "error"},
            {"error", app_error_into_json(login_error_to_app_error(std::move(result.error())))}});
    return;
  }
  emit_app_event(app, "auth://login-result",
                 json::Object{{"status", "success"}, {"session", auth_session_json(*result)}});
}

bool dispatch_login_links(AppHandle& app, LoginState& logins,
                          const std::vector<std::string>& urls) {
  for (const std::string& url : urls) {
    if (!is_login_callback(url)) continue;
    // The address is copied because the caller's vector may be gone when the thread runs; `app`
    // and `logins` are held by reference.
    std::thread([&app, &logins, url] {
      handle_login_callback(app, logins, url, default_callback_context());
    }).detach();
    return true;
  }
  return false;
}

std::expected<void, AppError> refresh_login_session(LoginSessionStore& session,
                                                    const OAuthClientConfig& config) {
  // Held across the whole request, so a second refresh waits and then reads the token the first
  // one stored. Without it both could send the same refresh token, which a rotating service
  // accepts once.
  std::lock_guard refresh(session.token_refresh_lock());
  // Read before the credentials and the request, so that a logout or new sign-in in between is
  // seen when the answer is stored.
  const std::uint64_t epoch = session.current_session_epoch();
  auto token = session.read_session_credentials(epoch, kRefreshEntry);
  if (!token) return std::unexpected(app_error_from_message(token.error()));
  if (!*token)
    return std::unexpected(
        command_error_from_str("E-CMD-LOGIN-NO-SESSION", "errors.cmd.io", "尚未登录，无法刷新"));
  auto answer = refresh_oauth_token(config, **token, std::nullopt);
  if (!answer) return std::unexpected(login_error_to_app_error(std::move(answer.error())));
  auto stored = session.store_refreshed_session(epoch, *answer);
  if (!stored) return std::unexpected(app_error_from_message(stored.error()));
  // False means the epoch moved on during the request; the new tokens are dropped.
  if (!*stored)
    return std::unexpected(command_error_from_str("E-CMD-LOGIN-NO-SESSION", "errors.cmd.io",
                                                  "登录会话已变化，已丢弃过期刷新结果"));
  return {};
}

std::expected<std::optional<Claims>, AppError> load_current_session(LoginSessionStore& session,
                                                                    const OAuthClientConfig& config,
                                                                    const IdTokenVerifier& verify) {
  auto token = session.read_login_entry(kIdEntry);
  if (!token) return std::unexpected(app_error_from_message(token.error()));
  // An absent entry is the normal signed-out case, not an error, and the verifier is not called.
  if (!*token) return std::optional<Claims>();
  auto claims = verify(config, **token);
  if (!claims) return std::unexpected(login_error_to_app_error(std::move(claims.error())));
  return std::optional<Claims>(std::move(*claims));
}

}  // namespace kovrin::app
