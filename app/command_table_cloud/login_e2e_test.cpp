// The whole sign-in against a real OpenID Connect provider (npm oidc-provider) on 127.0.0.1,
// its login and consent pages played with curl, the tokens in a real keyring read back with
// secret-tool, through the commands as the interface calls them.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/command_table_cloud/command_table_cloud.hpp"
#include "app/dispatch/async_runtime.hpp"
#include "app/dispatch/blocking_pool.hpp"
#include "app/dispatch/dispatcher.hpp"
#include "app/dispatch/testing/recording_responder.hpp"
#include "app/login/login_flow.hpp"
#include "base/json/writer.hpp"
#include "base/paths.hpp"
#include "base/testing/keyring_session.hpp"
#include "base/testing/temp_dir.hpp"

namespace kovrin::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kSource = KOVRIN_SOURCE_DIR;

// The provider, started with its client and resources; stopped when the test ends.
class OidcPeer {
 public:
  OidcPeer() {
    const std::string cmd = "node " + (kSource / "app/login/testdata/oidc_peer.mjs").string() +
                            " " + (kSource / "ui/node_modules").string() +
                            " testclient https://api.test https://sync.test 2>/dev/null";
    pipe_ = ::popen(cmd.c_str(), "r");
    if (pipe_ == nullptr) return;
    char line[128] = {0};
    if (std::fgets(line, sizeof line, pipe_) == nullptr) return;
    std::sscanf(line, "port %d pid %d", &port_, &pid_);
  }
  ~OidcPeer() {
    if (pid_ > 0) ::kill(pid_, SIGTERM);
    if (pipe_ != nullptr) ::pclose(pipe_);
  }
  int port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int token_requests() const { return number("/count"); }
  int jwks_requests() const { return number("/jwks-count"); }
  // A new signing key with a new kid replaces the old one in the published key set.
  void rotate_key() const { (void)number("/rotate"); }

 private:
  int number(const std::string& path) const {
    return std::atoi(kovrin::testing::sh("curl --noproxy '*' -s " + base() + path).c_str());
  }
  std::FILE* pipe_ = nullptr;
  int port_ = 0;
  int pid_ = 0;
};

// The window shell's events, recorded.
class RecordingApp : public AppHandle {
 public:
  std::expected<void, std::string> emit_to(std::string_view window, std::string_view name,
                                           const json::Value& payload) override {
    std::lock_guard lock(mu_);
    if (window == "main" && name == "auth://login-result") results_.push_back(payload);
    return {};
  }
  std::vector<json::Value> results() {
    std::lock_guard lock(mu_);
    return results_;
  }

 private:
  std::mutex mu_;
  std::vector<json::Value> results_;
};

// The session's "sub", or the reply's text when it is no session.
std::string sub_of(const json::Value& session) {
  const json::Value* sub = session.is_object() ? session.find("sub") : nullptr;
  if (sub != nullptr && sub->is_string()) return sub->as_string();
  return json::to_text(session).value_or("?");
}

std::string secret(const std::string& account) {
  return kovrin::testing::sh("secret-tool lookup service " + std::string(kAppIdentifier) +
                             " account " + account);
}

class Commands {
 public:
  Commands() {
    states->manage(logins);
    states->manage(std::make_shared<LoginOpener>(
        LoginOpener{[this](const std::string& url) -> std::expected<void, std::string> {
          opened = url;
          return {};
        }}));
    auto d = Dispatcher::create(command_table_cloud(), states, runtime);
    EXPECT_TRUE(d) << d.error();
    dispatcher = std::move(*d);
  }
  // The reply's value, or the error's JSON text in a string.
  json::Value call(std::string name) {
    auto r = std::make_shared<test_support::RecordingResponder>();
    EXPECT_TRUE(dispatcher->invoke_handler({name, json::Object{}, r}));
    EXPECT_TRUE(r->wait(60s)) << name;
    if (auto v = r->value()) return *v;
    return json::Value("error: " + (r->error() ? json::to_text(*r->error()).value_or("?") : ""));
  }

  std::shared_ptr<LoginState> logins = std::make_shared<LoginState>();
  std::string opened;
  std::shared_ptr<ManagedStates> states = std::make_shared<ManagedStates>();
  BlockingPool blocking;
  AsyncRuntime runtime{2, blocking};
  std::unique_ptr<Dispatcher> dispatcher;
};

TEST(LoginEndToEnd, SignInRefreshAndLogoutAgainstARealProvider) {
  kovrin::testing::TempDir home;
  if (!kovrin::testing::in_rerun()) return kovrin::testing::rerun_in_keyring(home.path());
  ASSERT_TRUE(fs::exists(kSource / "ui/node_modules/oidc-provider/package.json"))
      << "the test provider is missing: run scripts/bootstrap";
  OidcPeer peer;
  ASSERT_GT(peer.port(), 0) << "the provider did not start";
  ::setenv("KOVRIN_TEST_LOGIN_BASE", peer.base().c_str(), 1);
  ::setenv("KOVRIN_TEST_LOGIN_CLIENT_ID", "testclient", 1);
  ::setenv("KOVRIN_TEST_LOGIN_API_RESOURCE", "https://api.test", 1);
  ::setenv("KOVRIN_TEST_LOGIN_SYNC_RESOURCE", "https://sync.test", 1);
  Commands c;
  EXPECT_TRUE(c.call("auth_get_session").is_null());

  // The start opens the provider's page; the browser's part is played by curl; the link
  // reaches the deep-link hand-off, and the result the window "main".
  // `nonce`, when given, replaces the nonce of the opened address before the browser goes.
  auto sign_in = [&](const std::string& login, std::string nonce = {}) -> json::Value {
    if (!c.call("auth_start_login").is_null()) return "start failed";
    if (!c.opened.starts_with(peer.base() + "/oidc/auth?client_id=testclient&")) return c.opened;
    const std::size_t at = c.opened.rfind("&nonce=");
    if (at == std::string::npos || c.opened.size() - at != 7 + 22) return c.opened;
    std::string address = c.opened;
    if (!nonce.empty()) address = address.substr(0, at) + "&nonce=" + nonce;
    const std::string callback = kovrin::testing::sh(
        (kSource / "app/login/testdata/drive_login.sh").string() + " '" + address + "' " + login);
    if (!callback.starts_with("kovrin://callback")) return callback;
    RecordingApp app;
    if (!dispatch_login_links(app, *c.logins,
                              {"kovrin://other", callback.substr(0, callback.find('\n'))}))
      return "no thread";
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (app.results().empty() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(50ms);
    const auto events = app.results();
    if (events.size() != 1) return "events: " + std::to_string(events.size());
    return events[0];
  };
  // A sign-in whose identity token carries another nonce than the one this program sent (an
  // authorisation it did not ask for) signs nobody in.
  json::Value result = sign_in("teacher1", "forgedforgedforgedforg");
  ASSERT_TRUE(result.is_object()) << json::to_text(result).value_or("");
  ASSERT_EQ(result.find("status")->as_string(), "error") << json::to_text(result).value_or("");
  EXPECT_EQ(result.find("error")->find("code")->as_string(), "E-EXT-LOGTO-SIG");
  EXPECT_EQ(result.find("error")->find("detail")->as_string(),
            "登录凭证签名/发行方校验失败：JWT claims 校验失败：InvalidNonce");
  EXPECT_TRUE(c.call("auth_get_session").is_null());
  EXPECT_EQ(secret("id"), "");

  result = sign_in("teacher1");
  ASSERT_TRUE(result.is_object()) << json::to_text(result).value_or("");
  ASSERT_EQ(result.find("status")->as_string(), "success") << json::to_text(result).value_or("");
  EXPECT_EQ(result.find("session")->find("sub")->as_string(), "teacher1");

  const json::Value session = c.call("auth_get_session");
  ASSERT_TRUE(session.is_object()) << json::to_text(session).value_or("");
  EXPECT_EQ(session.find("sub")->as_string(), "teacher1");
  EXPECT_EQ(session.find("email")->as_string(), "teacher1@example.test");
  const std::string refresh1 = secret("refresh");
  EXPECT_FALSE(refresh1.empty());
  EXPECT_FALSE(secret("id").empty());

  // A refresh rotates the refresh token: one more grant at the provider.
  const int before = peer.token_requests();
  ASSERT_TRUE(c.call("auth_refresh_session").is_null());
  EXPECT_EQ(peer.token_requests(), before + 1);
  const std::string refresh2 = secret("refresh");
  EXPECT_FALSE(refresh2.empty());
  EXPECT_NE(refresh2, refresh1);

  // The provider rotates its key: the kept token still verifies from the fresh key set, and
  // a token with the new kid fetches the set again at once.
  const int fetched = peer.jwks_requests();
  peer.rotate_key();
  EXPECT_EQ(sub_of(c.call("auth_get_session")), "teacher1");
  EXPECT_EQ(peer.jwks_requests(), fetched);
  result = sign_in("teacher2");
  ASSERT_TRUE(result.is_object()) << json::to_text(result).value_or("");
  ASSERT_EQ(result.find("status")->as_string(), "success") << json::to_text(result).value_or("");
  EXPECT_EQ(peer.jwks_requests(), fetched + 1);
  EXPECT_EQ(sub_of(c.call("auth_get_session")), "teacher2");

  // Logout: no session, nothing in the keyring.
  ASSERT_TRUE(c.call("auth_logout").is_null());
  EXPECT_TRUE(c.call("auth_get_session").is_null());
  EXPECT_EQ(secret("refresh"), "");
  EXPECT_EQ(secret("access"), "");
  EXPECT_EQ(secret("id"), "");
}

}  // namespace
}  // namespace kovrin::app
