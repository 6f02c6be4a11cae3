/*
 * Exercises the sign-in from the authorisation address to the stored session, with a real HTTP
 * server on the loopback address standing for the login service. Most tests combine that server
 * with an in-memory credential store and pass in the clock, random source, opener or verifier, so
 * that times and bytes can be chosen exactly. Tables list an input with the kind and the exact
 * detail text expected, which pins down the order of checks as well as their outcome. The servers
 * run on threads of their own, so counters and recorded bodies are read under the service's mutex.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/event_auth/testing/recording_app.hpp"
#include "app/login/id_token.hpp"
#include "app/login/login_error.hpp"
#include "app/login/login_flow.hpp"
#include "app/login/oauth_config.hpp"
#include "app/login/session_store.hpp"
#include "app/login/testing/token_minter.hpp"
#include "app/login/token_client.hpp"
#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "base/testing/fake_credential_store.hpp"
#include "base/testing/keyring_session.hpp"
#include "base/testing/temp_dir.hpp"

namespace kovrin::app {
namespace {

using namespace std::chrono_literals;
using kovrin::testing::FakeCredentialStore;
constexpr std::string_view kService = "com.kovrin.local";

// A login service on 127.0.0.1: the token endpoint answers with `token_status`/`token_body`
// (or rotates refresh tokens when `rotate` is set) and counts requests; the key set answers
// with `jwks_status` and the keys.
class FakeLoginService {
 public:
  // Both handlers are registered before the server thread starts, and each holds the mutex for its
  // whole run, so requests are handled one at a time. A test that sends a request while it holds
  // `mu` itself would wait forever.
  FakeLoginService() {
    server_.Post("/oidc/token", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu);
      ++token_requests;
      bodies.push_back(req.body);
      // 307 asks a client to repeat the same method and body at the new address, so a client that
      // followed it would hand over the whole form with its code or refresh token.
      if (!token_redirect.empty()) {
        res.status = 307;
        res.set_header("Location", token_redirect);
        return;
      }
      if (rotate) {
        ++generation;
        // The first grant answers a1 and r1, the second a2 and r2. There is no id_token in this
        // answer, so it also stands for a refresh that brings no new identity token.
        res.set_content(R"({"access_token":"a)" + std::to_string(generation) +
                            R"(","refresh_token":"r)" + std::to_string(generation) + R"("})",
                        "application/json");
        // Delays the answer so that two refreshes started together overlap; a client that did not
        // take turns would have sent its second request with the old token by then.
        std::this_thread::sleep_for(50ms);
        return;
      }
      res.status = token_status;
      res.set_content(token_body, "application/json");
    });
    server_.Get("/oidc/jwks", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mu);
      ++jwks_requests;
      if (!jwks_redirect.empty()) {
        res.status = 302;
        res.set_header("Location", jwks_redirect);
        return;
      }
      res.status = jwks_status;
      json::Array keys_json;
      for (const auto& k : keys) keys_json.push_back(k);
      res.set_content(json::to_text(json::Value(json::Object{{"keys", keys_json}})).value(),
                      "application/json");
    });
    // Bound before the thread starts, so the port is known as soon as the constructor returns. The
    // system picks a free one, which lets tests run side by side.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
  }
  // Stops the server before joining, since the thread is inside the listen call until then. The
  // wait in the constructor makes sure the stop meets a running server.
  ~FakeLoginService() {
    server_.stop();
    thread_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Built from the base address through the same function the program uses, so the endpoints and
  // the issuer follow the port chosen for this instance.
  OAuthClientConfig config() const {
    return oauth_client_config_from(
        {base(), "testclient", "https://api.test", "https://sync.test"});
  }

  // Guards the fields below, which the handlers read and write on server threads. Take it to read
  // a counter or `bodies`, and let go of it before the next request.
  std::mutex mu;
  int token_status = 200;
  std::string token_body = R"({"access_token":"at","refresh_token":"rt","id_token":"it"})";
  bool rotate = false;
  int generation = 0;
  int token_requests = 0;
  std::vector<std::string> bodies;
  int jwks_status = 200;
  int jwks_requests = 0;
  std::vector<json::Value> keys;
  std::string token_redirect;  // set: the token endpoint answers 307 to this address
  std::string jwks_redirect;   // set: the key set answers 302 to this address

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

// A second listener on 127.0.0.1 that a redirect may point at: it records whatever reaches it
// and answers every request with a token answer and a key set of its own.
class RedirectTarget {
 public:
  // One handler serves any path for GET and POST, so a followed redirect is recorded whichever
  // endpoint it came from and whichever method the client kept.
  RedirectTarget() {
    auto handle = [this](const httplib::Request& req, httplib::Response& res) {
      {
        // The lock covers just the recording; the answer needs no shared state.
        std::lock_guard lock(mu_);
        seen_.push_back(req.method + " " + req.path + " " + req.body);
      }
      // The answer would do both as a token response and as a key set, so a client that followed
      // the redirect would get something it can parse, and the failure the tests expect would not
      // appear by accident.
      res.set_content(R"({"access_token":"x","refresh_token":"x","id_token":"x","keys":[]})",
                      "application/json");
    };
    server_.Get(".*", handle);
    server_.Post(".*", handle);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~RedirectTarget() {
    server_.stop();
    thread_.join();
  }
  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  std::vector<std::string> seen() {
    // Returns a copy made under the lock, so the caller can compare it while the server still
    // runs.
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> seen_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

// ---- Authorisation request ----

TEST(AuthorisationRequest, AddressIsByteEqualWithInjectedRandomBytes) {
  FakeCredentialStore store;
  LoginSessionStore session(store, std::string(kService), nullptr, false);
  LoginState logins;
  int draws = 0;
  // Each draw gets its own run of byte values: 0 to 31 for the verifier, 100 to 115 for the state
  // and 200 to 215 for the nonce. Drawing in another order would change the expected address.
  RandomBytes random = [&](std::size_t n) -> std::expected<std::string, std::error_code> {
    std::string out;
    const int first = 100 * draws++;  // verifier, state, nonce
    for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<char>(first + i));
    return out;
  };
  std::string opened;
  auto r = start_login(logins, session, oauth_client_config_from(builtin_login_service_settings()),
                       random, [&](const std::string& url) -> std::expected<void, std::string> {
                         opened = url;
                         return {};
                       });
  ASSERT_TRUE(r);
  // The address holds the challenge but not the verifier, and `resource` occurs twice, once for
  // each service. The state decodes to the bytes 100 to 115, the text "defghijklmnopqrs".
  EXPECT_EQ(opened,
            "https://login.kovrin.app/oidc/auth?client_id=k0vr1ndesktop7x3m9q2p"
            "&redirect_uri=kovrin%3A%2F%2Fcallback&response_type=code"
            "&scope=openid%20profile%20email%20offline_access"
            "&resource=https%3A%2F%2Fapi.kovrin.app&resource=https%3A%2F%2Fsync.kovrin.app"
            "&prompt=consent&code_challenge=6oZqdX5MOLq_qBJ8vppAnT4fk6AP8UiP9zX8-Rev_9A"
            "&code_challenge_method=S256&state=ZGVmZ2hpamtsbW5vcHFycw"
            "&nonce=yMnKy8zNzs_Q0dLT1NXW1w");
  auto guard = lock_login_state(logins);
  ASSERT_TRUE(guard->has_value());
  const PendingLogin& p = **guard;
  EXPECT_EQ(p.code_verifier, "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8");
  EXPECT_EQ(p.state, "ZGVmZ2hpamtsbW5vcHFycw");
  EXPECT_EQ(p.nonce, "yMnKy8zNzs_Q0dLT1NXW1w");
  // A new store starts at epoch 0 and the start advances it once; the pending sign-in must carry
  // the value after that step.
  EXPECT_EQ(p.epoch, 1u);
  // The challenge is what the command-line tools make of the verifier.
  const std::string tools = kovrin::testing::sh(
      "printf %s " + p.code_verifier + " | openssl dgst -sha256 -binary | basenc --base64url");
  // The tool pads its output with "=", while the challenge has no padding, so the text is cut
  // there. A SHA-256 digest of 32 bytes leaves 43 characters.
  std::string want = tools.substr(0, tools.find('='));
  EXPECT_EQ(pkce_challenge(p.code_verifier), want);
  EXPECT_EQ(want.size(), 43u);
}

TEST(AuthorisationRequest, ScopeWithoutOfflineAccessHasNoConsentPrompt) {
  OAuthClientConfig c = oauth_client_config_from(builtin_login_service_settings());
  // Without offline_access in the scope there is no prompt parameter, and with the API resource
  // reset only the sync resource is left. Nothing else moves, so the order of the parameters is
  // checked too.
  c.scope = "openid";
  c.api_resource.reset();
  EXPECT_EQ(authorization_url(c, "ch", "st", "nn"),
            "https://login.kovrin.app/oidc/auth?client_id=k0vr1ndesktop7x3m9q2p"
            "&redirect_uri=kovrin%3A%2F%2Fcallback&response_type=code&scope=openid"
            "&resource=https%3A%2F%2Fsync.kovrin.app&code_challenge=ch"
            "&code_challenge_method=S256&state=st&nonce=nn");
}

TEST(AuthorisationRequest, OpenerFailureWithdrawsOnlyItsOwnPendingLogin) {
  FakeCredentialStore store;
  LoginSessionStore session(store, std::string(kService), nullptr, false);
  LoginState logins;
  const auto config = oauth_client_config_from(builtin_login_service_settings());
  // The opener fails after the pending sign-in was stored, so this checks that the entry is taken
  // back out.
  auto r = start_login(logins, session, config, &openssl_random_bytes,
                       [](const std::string&) -> std::expected<void, std::string> {
                         return std::unexpected(std::string("no browser"));
                       });
  ASSERT_FALSE(r);
  const auto& cmd = std::get<AppError::Command>(r.error().value);
  EXPECT_EQ(cmd.code, "E-CMD-LOGIN-OPEN");
  EXPECT_EQ(cmd.detail, "打开系统浏览器失败：no browser");
  EXPECT_FALSE(lock_login_state(logins)->has_value());
  EXPECT_EQ(session.current_session_epoch(), 1u);  // not undone
  // A newer start replaced the entry meanwhile: the failure removes nothing.
  r = start_login(logins, session, config, &openssl_random_bytes,
                  [&](const std::string&) -> std::expected<void, std::string> {
                    **logins.lock() = PendingLogin{"v", "newer", {}, 9, ""};
                    // This opener takes the same lock that start_login uses, so the test would
                    // hang if the lock were still held during the call. Its entry has another
                    // state, which is what spares it from the removal.
                    return std::unexpected(std::string("no browser"));
                  });
  ASSERT_FALSE(r);
  EXPECT_EQ((*lock_login_state(logins))->state, "newer");
}

TEST(AuthorisationRequestDeathTest, FailingRandomSourceStopsTheProcess) {
  FakeCredentialStore store;
  LoginSessionStore session(store, std::string(kService), nullptr, false);
  LoginState logins;
  // A death test runs the statement in a child process and matches what that process writes to
  // stderr, so the text must be printed there and not just logged. The logins and session of this
  // process stay unchanged.
  EXPECT_DEATH((void)start_login(
                   logins, session, oauth_client_config_from(builtin_login_service_settings()),
                   [](std::size_t) -> std::expected<std::string, std::error_code> {
                     return std::unexpected(std::make_error_code(std::errc::io_error));
                   },
                   [](const std::string&) -> std::expected<void, std::string> { return {}; }),
               "系统随机数源不可用");
}

// A blank is "%20" in an address but "+" in a form, and "!()*" is escaped in an address but kept
// in a form. A literal plus is escaped in both, or a form decoder would read it as a blank. Text
// outside ASCII is escaped byte by byte: one character of three UTF-8 bytes gives three escapes.
TEST(PercentEncoding, KeepSetAndBlankDifferBetweenAddressAndForm) {
  const struct {
    std::string_view in, url, form;
  } cases[] = {
      {"a b", "a%20b", "a+b"},
      {"-._~", "-._~", "-._~"},
      {"!()*", "%21%28%29%2A", "!()*"},
      {"kovrin://callback", "kovrin%3A%2F%2Fcallback", "kovrin%3A%2F%2Fcallback"},
      {"题", "%E9%A2%98", "%E9%A2%98"},
      {"+&=", "%2B%26%3D", "%2B%26%3D"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(url_component(c.in), c.url) << c.in;
    EXPECT_EQ(form_component(c.in), c.form) << c.in;
  }
}

TEST(LoginCallbackAddress, SchemeAndHostAsTheParserSeesThem) {
  const struct {
    std::string_view url;
    bool is;
  } cases[] = {
      {"kovrin://callback", true},      {"kovrin://callback?code=1&state=2", true},
      {"KOVRIN://callback?x", true},    {"kovrin://callback/path#f", true},
      {"kovrin://other?code=1", false}, {"https://callback/", false},
      {"kovrin:callback", false},       {"kovrin://callbackx", false},
      {"kovrin://CALLBACK", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_login_callback(c.url), c.is) << c.url;
}

TEST(TestOverride, AcceptedOnlyForLoopbackHttp) {
  const struct {
    std::string_view base;
    bool accepted;
  } cases[] = {
      {"http://127.0.0.1:8080", true},
      {"http://127.9.8.7", true},
      {"http://[::1]:9", true},
      {"https://127.0.0.1", false},
      {"http://128.0.0.1", false},
      {"http://localhost:80", false},
      {"http://127.0.0.1.evil.example", false},
      {"http://127.0.0.1:8080/x", false},
      {"http://127.0.0.1@evil.example", false},
      {"http://[::2]", false},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> env = {{"KOVRIN_TEST_LOGIN_BASE", std::string(c.base)},
                                              {"KOVRIN_TEST_LOGIN_CLIENT_ID", "cid"}};
    auto lookup = [&](std::string_view k) -> std::optional<std::string> {
      auto it = env.find(std::string(k));
      return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    const LoginServiceSettings s = login_service_settings(lookup);
    if (c.accepted) {
      EXPECT_EQ(s.base, c.base);
      EXPECT_EQ(s.client_id, "cid");
    } else {
      // A refused base also drops the client id that came with it: the settings are taken together
      // or not at all, so the real service is not addressed with a test's client id.
      EXPECT_EQ(s.base, builtin_login_service_settings().base) << c.base;
      EXPECT_EQ(s.client_id, builtin_login_service_settings().client_id) << c.base;
    }
  }
}

// ---- Login errors ----

TEST(LoginErrors, KeysTextsAndApplicationError) {
  // The OAuth code is set here so that the comparisons below also show it in neither the displayed
  // text nor the serialized error.
  LoginError e{LoginErrorKind::unauthorized, {}, "invalid_target"};
  EXPECT_EQ(fmt_login_error(e), "[E-EXT-LOGTO-401] 登录凭证无效或已过期，请重新登录");
  const json::Value v = serialize_app_error(login_error_to_app_error(e));
  EXPECT_EQ(json::to_text(v).value(),
            R"({"kind":"external","provider":"logto","status":null,"code":"E-EXT-LOGTO-401",)"
            R"("messageKey":"errors.logto.ext_logto_401","retryable":false,)"
            R"("detail":"登录凭证无效或已过期，请重新登录"})");
  EXPECT_EQ(login_error_message_key(LoginErrorKind::server), "errors.logto.ext_logto_500");
  // A kind that shows a detail keeps its colon even when the detail is empty.
  EXPECT_EQ(login_error_message({LoginErrorKind::network, "", {}}), "网络异常：");
  EXPECT_EQ(fmt_login_error({LoginErrorKind::callback, "回调 URL 缺 code 参数", {}}),
            "[E-EXT-LOGTO-CALLBACK] 登录回调数据异常：回调 URL 缺 code 参数");
  // These kinds concern the connection or the service, where the same request may succeed later;
  // the ones in the next loop concern the answer or the credential itself.
  for (auto k : {LoginErrorKind::network, LoginErrorKind::timeout, LoginErrorKind::server,
                 LoginErrorKind::jwks})
    EXPECT_TRUE(login_error_retryable(k));
  for (auto k : {LoginErrorKind::sig, LoginErrorKind::parse, LoginErrorKind::unauthorized})
    EXPECT_FALSE(login_error_retryable(k));
}

// ---- Token endpoint ----

TEST(TokenEndpoint, StatusesBecomeTheirKindsAndTheOAuthCodeIsKept) {
  // One service is used for the whole table, with status and body changed between requests. 400
  // and 401 become unauthorized and 503 a server error; 403 falls to unknown with the status as
  // its detail, and its body's error code is not kept. A 400 whose body is not JSON still counts
  // as unauthorized, with no OAuth code.
  FakeLoginService svc;
  const struct {
    int status;
    std::string body;
    LoginErrorKind kind;
    std::string detail;
    std::string oauth;
  } cases[] = {
      {400, R"({"error":"invalid_target","error_description":"x"})", LoginErrorKind::unauthorized,
       "", "invalid_target"},
      {401, R"({"error":"invalid_grant"})", LoginErrorKind::unauthorized, "", "invalid_grant"},
      {400, "not json", LoginErrorKind::unauthorized, "", ""},
      {403, R"({"error":"forbidden"})", LoginErrorKind::unknown, "HTTP 403", ""},
      {503, "", LoginErrorKind::server, "", ""},
  };
  for (const auto& c : cases) {
    svc.token_status = c.status;
    svc.token_body = c.body;
    auto r = refresh_oauth_token(svc.config(), "rt", std::nullopt);
    ASSERT_FALSE(r) << c.status;
    EXPECT_EQ(r.error().kind, c.kind) << c.status;
    EXPECT_EQ(r.error().detail, c.detail) << c.status;
    EXPECT_EQ(r.error().oauth_error, c.oauth) << c.status;
    // The OAuth code is never in the displayed text.
    EXPECT_EQ(fmt_login_error(r.error()).find("invalid_"), std::string::npos);
  }
}

// Bodies are compared as whole strings, so the order of fields and the escaping are fixed here.
// "co de+1" travels as "co+de%2B1", while "r!t(*)" needs no escape in a form.
TEST(TokenEndpoint, FormBodiesAreByteEqual) {
  FakeLoginService svc;
  const auto c = svc.config();
  ASSERT_TRUE(request_oauth_token(c, authorization_code_form(c, "co de+1", "ver")));
  ASSERT_TRUE(refresh_oauth_token(c, "r!t(*)", std::nullopt));
  // With a resource given, it replaces the configured one; the two calls before it send the API
  // resource.
  ASSERT_TRUE(refresh_oauth_token(c, "rt", std::string("https://sync.test")));
  std::lock_guard lock(svc.mu);
  ASSERT_EQ(svc.bodies.size(), 3u);
  EXPECT_EQ(svc.bodies[0],
            "grant_type=authorization_code&code=co+de%2B1&redirect_uri=kovrin%3A%2F%2Fcallback"
            "&code_verifier=ver&client_id=testclient&resource=https%3A%2F%2Fapi.test");
  EXPECT_EQ(svc.bodies[1],
            "grant_type=refresh_token&refresh_token=r!t(*)&client_id=testclient"
            "&resource=https%3A%2F%2Fapi.test");
  EXPECT_EQ(svc.bodies[2],
            "grant_type=refresh_token&refresh_token=rt&client_id=testclient"
            "&resource=https%3A%2F%2Fsync.test");
}

// An access token of type string is required, and an array is read by position: access, refresh,
// identity. A second occurrence of a key that is read fails even when the first was null, while
// text after the closing brace fails the whole answer.
TEST(TokenEndpoint, AnswersThatDoNotParse) {
  const struct {
    std::string body;
    bool ok;
  } cases[] = {
      {R"({"access_token":"a"})", true},
      {R"(["a",null,"i"])", true},
      {R"({"token_type":"Bearer"})", false},
      {R"({"access_token":"a","access_token":"b"})", false},
      {R"({"access_token":"a"} x)", false},
      {R"({"access_token":1})", false},
      // Keys the answer does not read may come twice; the three it reads may not.
      {R"({"access_token":"a","scope":"x","scope":"y"})", true},
      {R"({"token_type":"Bearer","access_token":"a","token_type":"Bearer"})", true},
      {R"({"access_token":"a","extra":{"k":1,"k":2}})", true},
      {R"({"access_token":"a","id_token":"i","id_token":"j"})", false},
      {R"({"access_token":"a","refresh_token":null,"refresh_token":"r"})", false},
  };
  FakeLoginService svc;
  for (const auto& c : cases) {
    svc.token_body = c.body;
    auto r = refresh_oauth_token(svc.config(), "rt", std::nullopt);
    EXPECT_EQ(r.has_value(), c.ok) << c.body;
    if (!r) {
      EXPECT_EQ(r.error().kind, LoginErrorKind::parse) << c.body;
      EXPECT_TRUE(r.error().detail.starts_with("解析 token 响应失败：")) << r.error().detail;
    }
  }
}

// The code and PKCE verifier, or the refresh token, go to the token endpoint and nowhere
// else: a redirect is refused, the address it names gets nothing, and the session keeps the
// tokens it had.
TEST(TokenEndpoint, ARedirectIsRefusedAndItsTargetGetsNothing) {
  // Covers both grants against the same redirecting endpoint: first the code exchange, then a
  // refresh that has stored tokens to lose.
  FakeLoginService svc;
  RedirectTarget elsewhere;
  svc.token_redirect = elsewhere.url("/steal");
  const auto c = svc.config();

  auto exchange = request_oauth_token(c, authorization_code_form(c, "the-code", "the-verifier"));
  ASSERT_FALSE(exchange);
  EXPECT_EQ(exchange.error().kind, LoginErrorKind::network);
  EXPECT_EQ(login_error_message(exchange.error()), "网络异常：拒绝跟随重定向（HTTP 307）");

  // The three entries get values of their own, so a partial overwrite by the redirect target's
  // answer would show.
  FakeCredentialStore st;
  st.put(kService, "access", "a0");
  st.put(kService, "refresh", "r0");
  st.put(kService, "id", "i0");
  LoginSessionStore s(st, std::string(kService), nullptr, false);
  auto refreshed = refresh_login_session(s, c);
  ASSERT_FALSE(refreshed);
  EXPECT_EQ(std::get<AppError::External>(refreshed.error().value).code, "E-EXT-LOGTO-NETWORK");
  EXPECT_EQ(st.get(kService, "access"), "a0");
  EXPECT_EQ(st.get(kService, "refresh"), "r0");
  EXPECT_EQ(st.get(kService, "id"), "i0");

  EXPECT_EQ(elsewhere.seen(), std::vector<std::string>{});
  std::lock_guard lock(svc.mu);
  // One request for the exchange and one for the refresh: a refused redirect is not tried again.
  EXPECT_EQ(svc.token_requests, 2);
}

TEST(TokenEndpoint, UnreachableServiceIsANetworkError) {
  // Port 1 on the loopback address is expected to have no listener, so the connection itself fails
  // and no HTTP status exists to map.
  OAuthClientConfig c = oauth_client_config_from({"http://127.0.0.1:1", "x", "a", "s"});
  auto r = refresh_oauth_token(c, "rt", std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, LoginErrorKind::network);
}

// ---- Identity-token verification ----

struct VerifyFixture {
  // Members are initialised in this order, and the clock's function holds a pointer to the
  // fixture, so a fixture is used where it was made and not copied.
  FakeLoginService svc;
  test_support::SigningKey key = test_support::SigningKey::ec("k1");
  JwksCache cache;
  // A fixed time for the claims keeps the edges exact to the second, however long a test runs. The
  // cache uses the real monotonic clock, since no test here waits for a key set to grow old.
  std::int64_t now = 1'800'000'000;
  VerifyClock clock{[this] { return now; }, [] { return std::chrono::steady_clock::now(); }};
  VerifyFixture() { svc.keys = {key.jwk()}; }
  // The smallest set of claims that passes, plus an email to read back. Each failing row changes
  // one thing, so its error can come from that change alone.
  json::Object claims() {
    return {{"iss", svc.config().issuer},
            {"aud", "testclient"},
            {"sub", "u1"},
            {"exp", now + 3600},
            {"email", "t@example.com"}};
  }
  // Passes no sign-in checks, so tokens are read as kept ones.
  std::expected<Claims, LoginError> verify(const std::string& token) {
    return verify_id_token_with(svc.config(), token, cache, clock);
  }
};

TEST(VerifyIdToken, TableOfTokens) {
  VerifyFixture f;
  auto with = [&](std::function<void(json::Object&)> change) {
    json::Object c = f.claims();
    change(c);
    return json::Value(c);
  };
  // Replaces the value in place when the key exists. Appending instead would put the same claim
  // into the token twice, and the row would test a duplicate rather than the changed value.
  auto set = [](json::Object& o, std::string key, json::Value v) {
    for (auto& m : o)
      if (m.key == key) {
        m.value = std::move(v);
        return;
      }
    o.push_back(json::Member{std::move(key), std::move(v)});
  };
  const std::string issuer = f.svc.config().issuer;
  // The tokens are signed while the table is built. The rows mark edges: with 60 seconds of
  // leeway, "nbf" at +59 passes and at +61 fails, and "exp" a day in the past passes since this is
  // a kept token. A claim of the wrong type or a missing "sub" is a parse error, while a wrong
  // value or a missing "exp" is a signature-kind error.
  const struct {
    std::string name;
    std::string token;
    std::optional<LoginErrorKind> fails;
    std::string detail;
  } cases[] = {
      {"good", f.key.sign(json::Value(f.claims())), std::nullopt, ""},
      {"expired passes", f.key.sign(with([&](auto& o) { set(o, "exp", f.now - 86400); })),
       std::nullopt, ""},
      {"nbf +59 passes", f.key.sign(with([&](auto& o) { set(o, "nbf", f.now + 59); })),
       std::nullopt, ""},
      {"nbf +61 fails", f.key.sign(with([&](auto& o) { set(o, "nbf", f.now + 61); })),
       LoginErrorKind::sig, "JWT claims 校验失败：ImmatureSignature"},
      {"aud list", f.key.sign(with([&](auto& o) {
         set(o, "aud", json::Array{"other", "testclient"});
       })),
       std::nullopt, ""},
      {"aud other", f.key.sign(with([&](auto& o) { set(o, "aud", "other"); })), LoginErrorKind::sig,
       "JWT claims 校验失败：InvalidAudience"},
      {"iss with /", f.key.sign(with([&](auto& o) { set(o, "iss", issuer + "/"); })),
       LoginErrorKind::sig, "JWT claims 校验失败：InvalidIssuer"},
      {"iss a number", f.key.sign(with([&](auto& o) { set(o, "iss", 5); })), LoginErrorKind::parse,
       "JWT 解码失败：invalid type for claim `iss`, expected a string"},
      {"iss a list", f.key.sign(with([&](auto& o) { set(o, "iss", json::Array{issuer}); })),
       LoginErrorKind::parse, "JWT 解码失败：invalid type for claim `iss`, expected a string"},
      {"no exp",
       f.key.sign(with([&](auto& o) { std::erase_if(o, [](auto& m) { return m.key == "exp"; }); })),
       LoginErrorKind::sig, "id_token 缺必填 claim：exp"},
      {"no sub",
       f.key.sign(with([&](auto& o) { std::erase_if(o, [](auto& m) { return m.key == "sub"; }); })),
       LoginErrorKind::parse, "JWT 解码失败：missing field `sub`"},
      {"PS256", f.key.sign(json::Value(f.claims()), "PS256"), LoginErrorKind::sig,
       "不支持的签名算法：PS256（仅接受 RSA/EC 非对称签名算法）"},
      {"no kid", f.key.sign(json::Value(f.claims()), "", false), LoginErrorKind::sig,
       "id_token header 缺 kid"},
      {"not a jwt", "abc", LoginErrorKind::parse, "id_token header 解析失败：InvalidToken"},
  };
  for (const auto& c : cases) {
    auto r = f.verify(c.token);
    if (!c.fails) {
      ASSERT_TRUE(r) << c.name << ": " << fmt_login_error(r.error());
      EXPECT_EQ(r->sub, "u1");
      EXPECT_EQ(r->email, "t@example.com");
      EXPECT_FALSE(r->name);
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().kind, *c.fails) << c.name;
      // The detail is compared in full, because several rows share a kind and the text alone tells
      // which check stopped the token.
      EXPECT_EQ(r.error().detail, c.detail) << c.name;
    }
  }
  // A signature that does not match.
  std::string t = f.key.sign(json::Value(f.claims()));
  // Another key under the same id k1, signing the same claims: the key lookup succeeds and the
  // claims are fine, so the signature is the one thing left to refuse.
  const std::string other = test_support::SigningKey::ec("k1").sign(json::Value(f.claims()));
  // The last dot of a token starts its signature part. Everything up to it is kept from the first
  // token and the rest comes from the second, so the result still has a proper form.
  t = t.substr(0, t.rfind('.')) + other.substr(other.rfind('.'));
  auto r = f.verify(t);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().detail, "JWT 签名/算法校验失败：InvalidSignature");
}

// The token of a sign-in must be fresh and made for this sign-in; a kept token is read
// whatever its age, so the same tokens all verify as kept ones.
TEST(VerifyIdToken, ASignInsTokenIsFreshAndCarriesItsNonce) {
  VerifyFixture f;
  // Starts from a token that passes the sign-in checks, issued now with nonce n1, and applies the
  // listed changes. The old member is erased first, so a claim occurs once; a null value means the
  // claim is left out.
  auto token = [&](std::initializer_list<std::pair<std::string, json::Value>> changes) {
    json::Object c = f.claims();
    c.push_back(json::Member{"iat", f.now});
    c.push_back(json::Member{"nonce", "n1"});
    for (const auto& [key, value] : changes) {
      std::erase_if(c, [&](const json::Member& m) { return m.key == key; });
      if (!value.is_null()) c.push_back(json::Member{key, value});
    }
    return f.key.sign(json::Value(c));
  };
  // Both edges are included: 60 seconds past for "exp" and 60 ahead for "iat" pass, and 61 fails.
  // A nonce must match in full, so "n" is refused against "n1". An absent claim and one of the
  // wrong type give different kinds.
  const struct {
    std::string name;
    std::string token;
    std::optional<LoginErrorKind> fails;
    std::string detail;
  } cases[] = {
      {"fresh", token({}), std::nullopt, ""},
      {"exp 60 s past", token({{"exp", f.now - 60}}), std::nullopt, ""},
      {"exp 61 s past", token({{"exp", f.now - 61}}), LoginErrorKind::sig,
       "JWT claims 校验失败：ExpiredSignature"},
      {"expired a day", token({{"exp", f.now - 86400}}), LoginErrorKind::sig,
       "JWT claims 校验失败：ExpiredSignature"},
      {"iat 60 s ahead", token({{"iat", f.now + 60}}), std::nullopt, ""},
      {"iat 61 s ahead", token({{"iat", f.now + 61}}), LoginErrorKind::sig,
       "JWT claims 校验失败：InvalidIssuedAt"},
      {"no iat", token({{"iat", nullptr}}), LoginErrorKind::sig, "id_token 缺必填 claim：iat"},
      {"iat text", token({{"iat", "now"}}), LoginErrorKind::parse,
       "JWT 解码失败：invalid type for claim `iat`, expected a number"},
      {"no nonce", token({{"nonce", nullptr}}), LoginErrorKind::sig,
       "id_token 缺必填 claim：nonce"},
      {"other nonce", token({{"nonce", "n2"}}), LoginErrorKind::sig,
       "JWT claims 校验失败：InvalidNonce"},
      {"nonce prefix", token({{"nonce", "n"}}), LoginErrorKind::sig,
       "JWT claims 校验失败：InvalidNonce"},
      {"nonce number", token({{"nonce", 1}}), LoginErrorKind::parse,
       "JWT 解码失败：invalid type for claim `nonce`, expected a string"},
  };
  // Holds a view of the nonce and is passed by pointer; a literal outlives the loop.
  const SignInChecks checks{"n1"};
  for (const auto& c : cases) {
    auto r = verify_id_token_with(f.svc.config(), c.token, f.cache, f.clock, &checks);
    if (!c.fails) {
      ASSERT_TRUE(r) << c.name << ": " << fmt_login_error(r.error());
      EXPECT_EQ(r->sub, "u1") << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().kind, *c.fails) << c.name;
      EXPECT_EQ(r.error().detail, c.detail) << c.name;
    }
    // The same token without the sign-in checks. Even the rows with a text "iat" or a number as
    // nonce pass here, which shows that a kept token's verification does not look at those claims.
    auto kept = f.verify(c.token);
    EXPECT_TRUE(kept) << c.name << ": " << (kept ? "" : fmt_login_error(kept.error()));
  }
}

TEST(VerifyIdToken, RsaKeysVerifyToo) {
  VerifyFixture f;
  auto rsa = test_support::SigningKey::rsa("r1");
  // The RSA key joins the EC key in the set, so the verifier has to pick by id and not take the
  // first one.
  f.svc.keys.push_back(rsa.jwk());
  auto r = f.verify(rsa.sign(json::Value(f.claims())));
  ASSERT_TRUE(r) << fmt_login_error(r.error());
  EXPECT_EQ(r->sub, "u1");
}

TEST(VerifyIdToken, Hs256IsRefusedWithoutANetworkRequest) {
  VerifyFixture f;
  // The token names k1, a key id the service does offer, so it is the algorithm and not the key
  // lookup that stops it.
  auto r = f.verify(test_support::hs256_token(json::Value(f.claims()), "k1"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, LoginErrorKind::sig);
  EXPECT_EQ(login_error_message(r.error()),
            "登录凭证签名/发行方校验失败：不支持的签名算法：HS256（仅接受 RSA/EC 非对称签名算法）");
  std::lock_guard lock(f.svc.mu);
  // Zero requests shows the algorithm is checked before the key set is fetched.
  EXPECT_EQ(f.svc.jwks_requests, 0);
}

TEST(VerifyIdToken, KeySetCacheAnd401Or503) {
  // Each block below lets go of the mutex before the next verify call, because the key-set handler
  // needs it to answer.
  VerifyFixture f;
  const std::string token = f.key.sign(json::Value(f.claims()));
  ASSERT_TRUE(f.verify(token));
  ASSERT_TRUE(f.verify(token));
  {
    std::lock_guard lock(f.svc.mu);
    EXPECT_EQ(f.svc.jwks_requests, 1);  // the second came from the cache
  }
  // An unknown kid fetches again; the new set is cached even without it.
  auto k2 = test_support::SigningKey::ec("k2");
  // The service does not offer k2, so the cache misses, the set is fetched again, and the key is
  // still not there. The kind is jwks, which may be retried, since a key can be published later.
  auto r = f.verify(k2.sign(json::Value(f.claims())));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, LoginErrorKind::jwks);
  EXPECT_EQ(r.error().detail, "JWKS 中未找到 kid=k2 对应公钥");
  // 503 keeps the cache.
  {
    std::lock_guard lock(f.svc.mu);
    f.svc.jwks_status = 503;
  }
  // The same token as before forces another fetch, which now meets the 503.
  r = f.verify(k2.sign(json::Value(f.claims())));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, LoginErrorKind::server);
  EXPECT_FALSE(f.cache.empty());
  // The service still answers 503 at this point, so success can come from the cache alone.
  EXPECT_TRUE(f.verify(token));  // k1 still from the cache
  // 401 empties it.
  {
    std::lock_guard lock(f.svc.mu);
    f.svc.jwks_status = 401;
  }
  r = f.verify(k2.sign(json::Value(f.claims())));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, LoginErrorKind::jwks);
  EXPECT_EQ(r.error().detail, "JWKS 端点返 401，缓存已清空");
  // With the cache empty, even a token signed with k1 would need a new fetch, unlike after the
  // 503.
  EXPECT_TRUE(f.cache.empty());
}

// A key set that answers with a redirect says so, and the address it names is not asked.
TEST(VerifyIdToken, AKeySetRedirectIsRefusedAsSuch) {
  VerifyFixture f;
  RedirectTarget elsewhere;
  // The target would answer with an empty key set. Following the redirect would thus end in a key
  // that is not found, a different kind from the network error expected here.
  f.svc.jwks_redirect = elsewhere.url("/oidc/jwks");
  auto r = f.verify(f.key.sign(json::Value(f.claims())));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, LoginErrorKind::network);
  EXPECT_EQ(login_error_message(r.error()), "网络异常：拒绝跟随重定向（HTTP 302）");
  EXPECT_EQ(elsewhere.seen(), std::vector<std::string>{});
  // A refused answer is not stored as a key set.
  EXPECT_TRUE(f.cache.empty());
}

// The same table over tokens that npm jose made, served with jose's key set.
TEST(VerifyIdToken, JoseMadeTokens) {
  FakeLoginService svc;
  const std::int64_t now = 1'800'000'000;
  // The script gets the issuer and the time as arguments, so its tokens match this service's port
  // and the fixed clock that the verifier reads.
  const std::string cmd = "node " + std::string(KOVRIN_SOURCE_DIR) +
                          "/app/login/testdata/odd_tokens.mjs " + std::string(KOVRIN_SOURCE_DIR) +
                          "/ui/node_modules " + svc.config().issuer + " testclient " +
                          std::to_string(now);
  auto made = json::parse(kovrin::testing::sh(cmd));
  // The command is printed when the output is not a JSON object, as when node or the modules are
  // absent. Stopping here also keeps the next line from reading an empty result.
  ASSERT_TRUE(made && made->is_object()) << "jose did not run: " << cmd;
  // The keys are handed to the fake service, so they still travel over HTTP and through the
  // verifier's own key-set reading.
  for (const json::Value& k : made->find("jwks")->find("keys")->as_array()) svc.keys.push_back(k);
  JwksCache cache;
  VerifyClock clock{[&] { return now; }, [] { return std::chrono::steady_clock::now(); }};
  const struct {
    std::string name;
    std::optional<LoginErrorKind> fails;
    std::string message;
  } cases[] = {
      {"hs256", LoginErrorKind::sig,
       "登录凭证签名/发行方校验失败：不支持的签名算法：HS256（仅接受 RSA/EC 非对称签名算法）"},
      {"good", std::nullopt, ""},
      {"expired", std::nullopt, ""},
      {"nbf_59", std::nullopt, ""},
      {"nbf_61", LoginErrorKind::sig,
       "登录凭证签名/发行方校验失败：JWT claims 校验失败：ImmatureSignature"},
      {"aud_list", std::nullopt, ""},
      {"iss_slash", LoginErrorKind::sig,
       "登录凭证签名/发行方校验失败：JWT claims 校验失败：InvalidIssuer"},
  };
  // hs256 must stay the first row: the request counter is checked right after it, and the next row
  // fetches the key set.
  for (const auto& c : cases) {
    const json::Value* token = made->find("tokens")->find(c.name);
    ASSERT_NE(token, nullptr) << c.name;
    auto r = verify_id_token_with(svc.config(), token->as_string(), cache, clock);
    if (!c.fails) {
      ASSERT_TRUE(r) << c.name << ": " << fmt_login_error(r.error());
      EXPECT_EQ(r->sub, "u-jose");
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().kind, *c.fails) << c.name;
      EXPECT_EQ(login_error_message(r.error()), c.message) << c.name;
    }
    if (c.name == "hs256") {
      std::lock_guard lock(svc.mu);
      EXPECT_EQ(svc.jwks_requests, 0) << "HS256 is refused before any network request";
    }
  }
}

// ---- Session store ----

// A store whose failures can be chosen per account.
class PickyStore final : public CredentialStore {
 public:
  std::expected<std::optional<std::string>, CredentialError> read_entry(
      std::string_view s, std::string_view a) override {
    return inner.read_entry(s, a);
  }
  std::expected<void, CredentialError> write_entry(std::string_view s, std::string_view a,
                                                   std::string_view v) override {
    // Fails for the one chosen account and passes the others on, so a row can stop a write or a
    // deletion halfway through the three entries.
    if (fail_write == a) return std::unexpected(CredentialError{"写入被拒"});
    return inner.write_entry(s, a, v);
  }
  std::expected<void, CredentialError> delete_entry(std::string_view s,
                                                    std::string_view a) override {
    if (fail_delete == a) return std::unexpected(CredentialError{"删除被拒"});
    return inner.delete_entry(s, a);
  }
  FakeCredentialStore inner;
  std::string fail_write, fail_delete;
};

// Each row acts on a new store that holds a0, r0 and i0 at epoch 0, then states the epoch, the
// invalidated flag, the refresh entry and how often the cache-clearing callback ran. The refresh
// entry shows whether tokens were really replaced, kept or removed.
TEST(SessionStore, TransitionsTable) {
  struct Row {
    std::string name;
    std::function<void(LoginSessionStore&, PickyStore&)> act;
    std::uint64_t epoch;
    bool invalidated;
    std::optional<std::string> refresh;
    int cache_clears;
  };
  const TokenResponse tokens{"a1", "r1", "i1"};
  const Row rows[] = {
      {"commit under its epoch",
       [&](auto& s, auto&) {
         const auto e = s.advance_session_epoch();
         // The commit advances the epoch as well: the start makes it 1 and the commit 2, with one
         // cache clear for each.
         EXPECT_EQ(s.commit_login_session(e, tokens), CommitOutcome::committed);
       },
       2, false, "r1", 2},
      {"commit after a newer start is superseded",
       [&](auto& s, auto&) {
         const auto e = s.advance_session_epoch();
         s.advance_session_epoch();
         // The tokens belong to epoch 1 while the session is at 2, so r0 stays and the commit
         // itself clears no cache.
         EXPECT_EQ(s.commit_login_session(e, tokens), CommitOutcome::superseded);
       },
       2, false, "r0", 2},
      {"refresh overtaken by logout is stale",
       [&](auto& s, auto& st) {
         st.inner.put(kService, "refresh", "r0");
         const auto e = s.current_session_epoch();
         // Logout moves the epoch from 0 to 1 after `e` was read, as if it had happened during the
         // refresh request. Both the late store and a read under the old epoch must notice.
         ASSERT_TRUE(s.logout_session(std::nullopt));
         EXPECT_EQ(s.store_refreshed_session(e, tokens), false);
         EXPECT_EQ(s.read_session_credentials(e, "refresh").error(), "登录会话已变化");
       },
       1, true, std::nullopt, 1},
      {"refresh under the current epoch stores; epoch unchanged",
       [&](auto& s, auto&) {
         const auto e = s.current_session_epoch();
         // The answer brings no refresh token, so r0 stays. A refresh continues the same session,
         // hence no new epoch and no cache clear.
         EXPECT_EQ(s.store_refreshed_session(e, TokenResponse{"a2", std::nullopt, "i2"}), true);
       },
       0, false, "r0", 0},
      {"refresh whose write fails ends the session",
       [&](auto& s, auto& st) {
         // The write of the identity token fails. Rather than leave entries from two different
         // answers, the store removes the credentials and invalidates the session, so the refresh
         // entry is gone too.
         st.fail_write = "id";
         const auto e = s.current_session_epoch();
         auto r = s.store_refreshed_session(e, tokens);
         ASSERT_FALSE(r);
         EXPECT_EQ(r.error(),
                   "写入刷新后的登录凭据失败，已清除本机会话：写入被拒；已使本机会话失效");
       },
       1, true, std::nullopt, 1},
      {"invalidate with an old epoch changes nothing",
       [&](auto& s, auto&) {
         s.advance_session_epoch();
         // Epoch 0 is older than the current 1, so the session is left alone, and the message says
         // that another change has taken its place.
         EXPECT_EQ(s.invalidate_login_session(0, "m"), "m；会话已由其他认证转换取代");
       },
       1, false, "r0", 1},
      {"logout whose deletion of refresh fails still ends the session",
       [&](auto& s, auto& st) {
         // r0 cannot be deleted and stays in the store, yet the session counts as ended: the
         // access entry is gone and a read of the identity entry gives none.
         st.fail_delete = "refresh";
         auto r = s.logout_session(std::nullopt);
         ASSERT_FALSE(r);
         EXPECT_EQ(std::get<AppError::Command>(r.error().value).detail,
                   "清除登录凭据失败：refresh: 删除被拒");
         EXPECT_FALSE(st.inner.get(kService, "access"));
         EXPECT_EQ(s.read_login_entry("id").value(), std::optional<std::string>());
       },
       1, true, "r0", 1},
  };
  for (const Row& row : rows) {
    PickyStore st;
    st.inner.put(kService, "access", "a0");
    st.inner.put(kService, "refresh", "r0");
    st.inner.put(kService, "id", "i0");
    // Counts the calls of the store's third argument; it is a new count for each row.
    int clears = 0;
    LoginSessionStore s(
        st, std::string(kService), [&] { ++clears; }, false);
    row.act(s, st);
    EXPECT_EQ(s.current_session_epoch(), row.epoch) << row.name;
    EXPECT_EQ(s.invalidated(), row.invalidated) << row.name;
    EXPECT_EQ(st.inner.get(kService, "refresh"), row.refresh) << row.name;
    EXPECT_EQ(clears, row.cache_clears) << row.name;
  }
}

TEST(SessionStore, EmptyAccessTokenDeletesAndAbsentTokensStay) {
  FakeCredentialStore st;
  st.put(kService, "access", "a0");
  st.put(kService, "refresh", "r0");
  st.put(kService, "id", "i0");
  LoginSessionStore s(st, std::string(kService), nullptr, false);
  // An empty access token removes its entry, while tokens absent from the answer leave theirs as
  // they were: a refresh that brings no new refresh token must not lose the one in use.
  ASSERT_TRUE(s.write_login_credentials(TokenResponse{"", std::nullopt, std::nullopt}));
  EXPECT_FALSE(st.get(kService, "access"));
  EXPECT_EQ(st.get(kService, "refresh"), "r0");
  EXPECT_EQ(st.get(kService, "id"), "i0");
}

TEST(SessionStoreDeathTest, EpochOverflowIsFatal) {
  FakeCredentialStore st;
  LoginSessionStore s(st, std::string(kService), nullptr, false);
  // One step further the counter would wrap to 0, and work begun under an early epoch could pass
  // as current again. The process stops instead.
  s.set_epoch_for_test(std::numeric_limits<std::uint64_t>::max());
  EXPECT_DEATH(s.advance_session_epoch(), "认证会话版本计数器溢出");
}

// ---- Refresh ----

TEST(RefreshSession, TwoAtOnceMakeOneGrantEachInTurnWithTheRotatedToken) {
  FakeLoginService svc;
  svc.rotate = true;
  FakeCredentialStore st;
  st.put(kService, "refresh", "r0");
  LoginSessionStore s(st, std::string(kService), nullptr, false);
  // The async policy starts both refreshes on threads of their own. Without it the library may run
  // them one after the other inside get(), and the test would pass without any overlap.
  auto a = std::async(std::launch::async, [&] { return refresh_login_session(s, svc.config()); });
  auto b = std::async(std::launch::async, [&] { return refresh_login_session(s, svc.config()); });
  ASSERT_TRUE(a.get());
  ASSERT_TRUE(b.get());
  std::lock_guard lock(svc.mu);
  ASSERT_EQ(svc.token_requests, 2);
  // The trailing "&" closes the value, so r0 cannot match the start of a longer token. The order
  // of the two bodies matters, not which thread sent them.
  EXPECT_NE(svc.bodies[0].find("refresh_token=r0&"), std::string::npos) << svc.bodies[0];
  EXPECT_NE(svc.bodies[1].find("refresh_token=r1&"), std::string::npos) << svc.bodies[1];
  // r0 was exchanged for r1 and r1 for r2. If the refreshes had not taken turns, both bodies would
  // have carried r0.
  EXPECT_EQ(st.get(kService, "refresh"), "r2");
}

TEST(RefreshSession, NoSessionAndAfterLogout) {
  FakeLoginService svc;
  FakeCredentialStore st;
  LoginSessionStore s(st, std::string(kService), nullptr, false);
  auto r = refresh_login_session(s, svc.config());
  ASSERT_FALSE(r);
  EXPECT_EQ(std::get<AppError::Command>(r.error().value).code, "E-CMD-LOGIN-NO-SESSION");
  EXPECT_EQ(std::get<AppError::Command>(r.error().value).detail, "尚未登录，无法刷新");
  st.put(kService, "refresh", "r0");
  // After a logout the refusal comes from reading the credentials of an invalidated session, not
  // from an empty entry. That is why the code is E-CMD-IO here and E-CMD-LOGIN-NO-SESSION above.
  ASSERT_TRUE(s.logout_session(std::nullopt));
  r = refresh_login_session(s, svc.config());
  ASSERT_FALSE(r);
  EXPECT_EQ(std::get<AppError::Command>(r.error().value).code, "E-CMD-IO");
  EXPECT_EQ(std::get<AppError::Command>(r.error().value).detail, "登录会话已变化");
  std::lock_guard lock(svc.mu);
  // Neither attempt had a token to send, so the service was not asked.
  EXPECT_EQ(svc.token_requests, 0);
}

// ---- Callback ----

struct CallbackFixture {
  FakeLoginService svc;
  FakeCredentialStore st;
  // Declared after the credential store it works on, so the store is made first and destroyed
  // last.
  LoginSessionStore session{st, std::string(kService), nullptr, false};
  LoginState logins;
  std::chrono::system_clock::time_point start = std::chrono::system_clock::now();
  // Tests move this value to age the pending sign-in, whose start stays at `start`; no test has to
  // wait.
  std::chrono::system_clock::time_point now = start;
  // A verifier that knows the token "it" made for the nonce of the sign-in pending last.
  CallbackContext ctx() {
    // The functions hold a pointer to the fixture and read `now` and `nonce` when they are called,
    // so a context sees changes made after it was built. The token "it" is the one the fake
    // service hands out by default.
    return {&session, svc.config(),
            [this](const OAuthClientConfig&, std::string_view t,
                   std::string_view n) -> std::expected<Claims, LoginError> {
              if (t != "it" || n != nonce)
                return std::unexpected(LoginError{LoginErrorKind::sig, "bad", {}});
              return Claims{"u1", std::nullopt, "名", std::nullopt};
            },
            [this] { return now; }};
  }
  // Stands for start_login without a browser: it advances the epoch, then stores the pending
  // sign-in under it.
  void pend(std::string state) {
    const auto epoch = session.advance_session_epoch();
    // Built before the state is moved into the record on the next line. A state "good" has the
    // nonce "n-good", which the verifier then expects.
    nonce = "n-" + state;
    **logins.lock() = PendingLogin{"verifier", std::move(state), start, epoch, nonce};
  }
  std::string nonce;
};

TEST(LoginCallback, TableOfCallbacks) {
  CallbackFixture f;
  // The one pending sign-in serves the whole table, because a refused callback must leave it in
  // place; the accepted callback after the loop depends on that.
  f.pend("good");
  // The rows also fix which check comes first: an error in the address wins over a code and state
  // that would pass, and a missing code is reported before a missing state. "goo" shows that a
  // prefix of the state is not enough. 601 seconds is one past the limit, and -1 puts the callback
  // before the start.
  const struct {
    std::string url;
    std::chrono::seconds after;
    LoginErrorKind kind;
    std::string detail;
  } refused[] = {
      {"kovrin://callback", 0s, LoginErrorKind::callback, "回调 URL 缺 code 参数"},
      {"kovrin://callback?state=good", 0s, LoginErrorKind::callback, "回调 URL 缺 code 参数"},
      {"kovrin://callback?code=c", 0s, LoginErrorKind::callback, "回调 URL 缺 state 参数"},
      {"kovrin://callback?code=c&state=good&error=access_denied", 0s, LoginErrorKind::cancelled,
       ""},
      {"kovrin://callback?error=server_error", 0s, LoginErrorKind::callback,
       "Logto 返回 error=server_error"},
      {"kovrin://other?code=c&state=good", 0s, LoginErrorKind::callback,
       "非 Logto 登录回调 URL：kovrin://other?code=c&state=good"},
      {"kovrin://callback?code=c&state=wrong", 0s, LoginErrorKind::state, ""},
      {"kovrin://callback?code=c&state=goo", 0s, LoginErrorKind::state, ""},
      {"kovrin://callback?code=c&state=good", 601s, LoginErrorKind::state, ""},
      {"kovrin://callback?code=c&state=good", -1s, LoginErrorKind::state, ""},
      // The fragment is no part of the query, whatever it holds.
      {"kovrin://callback#f?code=c&state=good", 0s, LoginErrorKind::callback,
       "回调 URL 缺 code 参数"},
      {"kovrin://callback?state=good#?code=c", 0s, LoginErrorKind::callback,
       "回调 URL 缺 code 参数"},
  };
  for (const auto& c : refused) {
    f.now = f.start + c.after;
    auto r = complete_login_callback(c.url, f.logins, f.ctx());
    ASSERT_FALSE(r) << c.url;
    EXPECT_EQ(r.error().kind, c.kind) << c.url;
    EXPECT_EQ(r.error().detail, c.detail) << c.url;
    EXPECT_TRUE(login_state_pending(f.logins, "good")) << c.url << ": the pending sign-in stays";
  }
  {
    std::lock_guard lock(f.svc.mu);
    // All the refusals happen before the code is sent anywhere.
    EXPECT_EQ(f.svc.token_requests, 0);
  }
  // Exactly 600 s is still accepted, with a path after the host; once.
  f.now = f.start + 600s;
  // The fragment holds a wrong state and an error; either one would fail the callback if it were
  // read as part of the query.
  auto r = complete_login_callback("kovrin://callback/x?code=c&state=good#?state=bad&error=x",
                                   f.logins, f.ctx());
  ASSERT_TRUE(r) << fmt_login_error(r.error());
  EXPECT_EQ(r->sub, "u1");
  EXPECT_EQ(f.st.get(kService, "refresh"), "rt");
  EXPECT_FALSE(f.session.invalidated());
  // The same state again, still within the 600 seconds: it fails because the first callback took
  // the pending sign-in out.
  r = complete_login_callback("kovrin://callback?code=c&state=good", f.logins, f.ctx());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, LoginErrorKind::state);
}

// A sign-in verifies the identity token the token endpoint hands over for real: one that has
// expired signs nobody in, and the credential store stays empty.
TEST(LoginCallback, AnExpiredIdentityTokenDoesNotSignIn) {
  CallbackFixture f;
  const auto key = test_support::SigningKey::ec("k1");
  f.svc.keys = {key.jwk()};
  JwksCache cache;
  const std::int64_t now = 1'800'000'000;
  const VerifyClock clock{[&] { return now; }, [] { return std::chrono::steady_clock::now(); }};
  auto ctx = f.ctx();
  // Replaces the simple verifier with the real one, under a fixed clock and a cache of its own.
  // These are captured by reference and must outlive `ctx`; the checks object needs to last for
  // this call only.
  ctx.verify = [&](const OAuthClientConfig& c, std::string_view t, std::string_view n) {
    const SignInChecks checks{n};
    return verify_id_token_with(c, t, cache, clock, &checks);
  };
  // Correct in everything but its age: issued two hours ago and expired one hour ago, far past the
  // 60 seconds of leeway. The nonce is the one pend("s1") sets.
  const std::string token = key.sign(json::Value(json::Object{{"iss", f.svc.config().issuer},
                                                              {"aud", "testclient"},
                                                              {"sub", "u1"},
                                                              {"iat", now - 7200},
                                                              {"exp", now - 3600},
                                                              {"nonce", "n-s1"}}));
  // Only the identity token is refused; the access and refresh tokens in the same answer are well
  // formed and would be stored if the commit came before the check.
  f.svc.token_body = R"({"access_token":"at","refresh_token":"rt","id_token":")" + token + R"("})";
  f.pend("s1");
  auto r = complete_login_callback("kovrin://callback?code=c&state=s1", f.logins, ctx);
  ASSERT_FALSE(r) << "signed in as " << r->sub;
  EXPECT_EQ(r.error().kind, LoginErrorKind::sig);
  EXPECT_EQ(login_error_message(r.error()),
            "登录凭证签名/发行方校验失败：JWT claims 校验失败：ExpiredSignature");
  EXPECT_FALSE(f.st.get(kService, "access"));
  EXPECT_FALSE(f.st.get(kService, "refresh"));
}

TEST(LoginCallback, NewStartDuringTheExchangeEndsWithStateAndStoresNothing) {
  CallbackFixture f;
  f.pend("s1");
  auto ctx = f.ctx();
  // The verifier runs after the pending sign-in was taken out and before the commit, which makes
  // it a fixed point to place an overlapping start without threads.
  ctx.verify = [&](const OAuthClientConfig&, std::string_view,
                   std::string_view) -> std::expected<Claims, LoginError> {
    // The sign-in was accepted under epoch 1 and this makes it 2, so the commit finds itself
    // superseded although the claims were verified.
    f.session.advance_session_epoch();  // a new auth_start_login meanwhile
    return Claims{"u1", {}, {}, {}};
  };
  auto r = complete_login_callback("kovrin://callback?code=c&state=s1", f.logins, ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, LoginErrorKind::state);
  EXPECT_FALSE(f.st.get(kService, "access"));
}

TEST(LoginCallback, EventCarriesTheSessionOrTheError) {
  CallbackFixture f;
  f.pend("s1");
  test_support::RecordingApp app;
  handle_login_callback(app, f.logins, "kovrin://callback?code=c&state=s1", f.ctx());
  // The same link a second time: its pending sign-in is used up, so this call gives the error
  // event. Both calls run on this thread, so the order of the events is fixed.
  handle_login_callback(app, f.logins, "kovrin://callback?code=c&state=s1", f.ctx());
  auto events = app.events("auth://login-result");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].window, "main");
  json::Value first = events[0].payload;
  // The payload carries this extra member besides the ones compared here; it is taken out of a
  // copy.
  std::erase_if(first.as_object(), [](auto& m) { return m.key == "__nonce"; });
  EXPECT_EQ(
      json::to_text(first).value(),
      R"({"status":"success","session":{"sub":"u1","email":null,"name":"名","picture":null}})");
  // The window gets the stable code inside the error object, so it can tell kinds apart without
  // reading the displayed text.
  EXPECT_EQ(events[1].payload.find("status")->as_string(), "error");
  EXPECT_EQ(events[1].payload.find("error")->find("code")->as_string(), "E-EXT-LOGTO-STATE");
}

// ---- Current session ----

TEST(CurrentSession, NoneWhenInvalidatedOrEmptyAndTheLoginErrorWhenItNoLongerVerifies) {
  FakeCredentialStore st;
  LoginSessionStore s(st, std::string(kService), nullptr, false);
  int verified = 0;
  // Counts its calls, so the test can tell "no session" found in the store from a token that was
  // looked at and refused.
  IdTokenVerifier verify = [&](const OAuthClientConfig&,
                               std::string_view t) -> std::expected<Claims, LoginError> {
    ++verified;
    if (t == "old")
      return std::unexpected(LoginError{LoginErrorKind::jwks, "JWKS 中未找到 kid=x 对应公钥", {}});
    return Claims{"u1", {}, {}, {}};
  };
  const auto config = oauth_client_config_from(builtin_login_service_settings());
  // Nothing is stored yet: the answer is a value that holds no claims, not an error.
  EXPECT_EQ(load_current_session(s, config, verify).value(), std::nullopt);
  st.put(kService, "id", "old");
  // An entry that no longer verifies is an error with the login code, and not the same as being
  // signed out.
  auto r = load_current_session(s, config, verify);
  ASSERT_FALSE(r);
  EXPECT_EQ(std::get<AppError::External>(r.error().value).code, "E-EXT-LOGTO-JWKS");
  st.put(kService, "id", "good");
  EXPECT_EQ(load_current_session(s, config, verify).value()->sub, "u1");
  ASSERT_TRUE(s.logout_session(std::nullopt));
  // Puts the entry back after the logout, as if its deletion had failed. The invalidated flag must
  // hide it all the same.
  st.put(kService, "id", "good");  // a deletion that did not happen
  EXPECT_EQ(load_current_session(s, config, verify).value(), std::nullopt);
  // The two calls were for "old" and "good"; the empty store and the invalidated session were
  // answered without the verifier.
  EXPECT_EQ(verified, 2);
}

// ---- The real credential store ----

TEST(SessionStoreKeyring, CommitAndLogoutAsSecretToolSeesThem) {
  kovrin::testing::TempDir home;
  // Outside a rerun the test hands over to the helper and returns, so the lines below run only
  // inside one.
  if (!kovrin::testing::in_rerun()) return kovrin::testing::rerun_in_keyring(home.path());
  // A service name of its own keeps this test's entries apart from those stored under the name the
  // other tests use.
  LoginSessionStore s(system_credential_store(), "com.kovrin.local.logintest", nullptr, false);
  const auto e = s.advance_session_epoch();
  ASSERT_EQ(s.commit_login_session(e, TokenResponse{"acc", "ref", "idt"}),
            CommitOutcome::committed);
  // Read with a separate tool rather than through the store, so an error shared by its writing and
  // reading cannot hide.
  EXPECT_EQ(
      kovrin::testing::sh("secret-tool lookup service com.kovrin.local.logintest account refresh"),
      "ref");
  EXPECT_EQ(s.read_login_entry("id").value(), "idt");
  ASSERT_TRUE(s.logout_session(std::nullopt));
  EXPECT_EQ(
      kovrin::testing::sh("secret-tool lookup service com.kovrin.local.logintest account refresh"),
      "");
  EXPECT_EQ(
      kovrin::testing::sh("secret-tool lookup service com.kovrin.local.logintest account access"),
      "");
}

}  // namespace
}  // namespace kovrin::app
