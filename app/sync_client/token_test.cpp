/*
 * Drives the sync token calls against a fake login server and checks what is returned, cached and
 * written back to the credential store. The fixture seeds the same refresh token on the server and
 * in the fake store, so a test can change one side and then count the requests that went out. The
 * cache belongs to the whole process, so every test that asks for a token starts by clearing it.
 * Errors are compared as one line of text. The last test repeats the rotation on a real keyring,
 * in a rerun of the program.
 */
#include "app/sync_client/token.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "app/login/login_error.hpp"
#include "app/sync_client/frame.hpp"
#include "app/sync_client/testing/fake_cloud.hpp"
#include "base/clock.hpp"
#include "base/credential_store.hpp"
#include "base/paths.hpp"
#include "base/testing/fake_credential_store.hpp"
#include "base/testing/keyring_session.hpp"
#include "base/testing/temp_dir.hpp"

namespace kovrin::app {
namespace {

using test_support::FakeCloud;

// Puts code, status, retry flag and detail into one string, so a single comparison covers all
// four; a missing status prints as "-". An error of another kind starts with "not external: " and
// so cannot pass for an expected external one.
std::string shown(const AppError& e) {
  const auto* x = std::get_if<AppError::External>(&e.value);
  if (x == nullptr) return "not external: " + fmt_app_error(e);
  return x->code + " " + (x->status ? std::to_string(*x->status) : std::string("-")) + " " +
         (x->retryable ? "retry" : "final") + " " + x->detail;
}

constexpr std::string_view kService = "kovrin.test";

class SyncTokenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so no test goes on without its
    // server.
    ASSERT_TRUE(cloud.running()) << "the fake cloud did not start";
    // A token left by an earlier test could be served without a request, which would upset the
    // request counts.
    clear_sync_token_cache();
    cloud.seed_user("t1", "rt-seed");
    store.put(kService, "refresh", "rt-seed");
  }
  void TearDown() override { clear_sync_token_cache(); }
  OAuthClientConfig config() {
    return oauth_client_config_from(
        {cloud.base(), "testclient", "https://api.test", "https://sync.test"});
  }
  // The resource is separate from the one in the configuration, so a test can ask for an unknown
  // one while the login settings stay valid.
  std::expected<std::string, AppError> token(const std::string& resource = "https://sync.test") {
    return get_sync_access_token(session, config(), resource);
  }
  FakeCloud cloud;
  kovrin::testing::FakeCredentialStore store;
  // Declared after `store`, from which it is constructed: members are initialised in the order of
  // declaration.
  LoginSessionStore session{store, std::string(kService), &clear_sync_token_cache, false};
};

TEST_F(SyncTokenTest, TwoThreadsWithAnEmptyCacheShareOneRefresh) {
  // The slow reply holds the first refresh open while the second thread arrives. With a quick one,
  // the second thread might merely find a filled cache and the two would never overlap.
  cloud.knobs({{"tokenDelayMs", 300}});
  std::expected<std::string, AppError> a, b;
  std::thread t1([&] { a = token(); });
  std::thread t2([&] { b = token(); });
  t1.join();
  t2.join();
  ASSERT_TRUE(a) << shown(a.error());
  ASSERT_TRUE(b) << shown(b.error());
  EXPECT_EQ(*a, *b);
  EXPECT_TRUE(a->starts_with("Bearer at-")) << *a;
  EXPECT_EQ(cloud.token_requests(), 1);
  // The refresh asked for the sync resource with the stored refresh token.
  const json::Value reqs = cloud.requests();
  // Fatal, because the next line reads element 0.
  ASSERT_EQ(reqs.as_array().size(), 1u);
  const std::string form = reqs.as_array()[0].find("body")->as_string();
  EXPECT_NE(form.find("grant_type=refresh_token"), std::string::npos) << form;
  EXPECT_NE(form.find("refresh_token=rt-seed"), std::string::npos) << form;
  // The form body is percent-encoded: ":" is sent as %3A and "/" as %2F.
  EXPECT_NE(form.find("resource=https%3A%2F%2Fsync.test"), std::string::npos) << form;
}

TEST_F(SyncTokenTest, TheCacheServesForItsFixedLifetimeOnly) {
  // The fake clock counts milliseconds and the cache seconds, so this start is second
  // 1'700'000'000 and the entry expires at 1'700'003'540.
  ScopedFakeClock clock(1'700'000'000'000);
  auto first = token();
  ASSERT_TRUE(first) << shown(first.error());
  // The last second served: 1'700'003'539 is still below the expiry.
  clock.set((1'700'000'000 + 3539) * 1000LL);
  EXPECT_EQ(*token(), *first);
  EXPECT_EQ(cloud.token_requests(), 1);
  // Now equals the expiry, and a token is served only while now is below it, so a second request
  // goes out.
  clock.set((1'700'000'000 + 3540) * 1000LL);
  auto renewed = token();
  ASSERT_TRUE(renewed);
  EXPECT_NE(*renewed, *first);
  EXPECT_EQ(cloud.token_requests(), 2);
}

TEST_F(SyncTokenTest, ARotatedRefreshTokenIsStoredAndAnAbsentOneKeepsTheOld) {
  cloud.knobs({{"rotate", true}});
  ASSERT_TRUE(token());
  const auto stored = store.get(kService, "refresh");
  ASSERT_TRUE(stored);
  EXPECT_NE(*stored, "rt-seed");
  EXPECT_TRUE(stored->starts_with("rt-")) << *stored;
  // Without rotation the stored token stays.
  clear_sync_token_cache();
  cloud.knobs({{"rotate", false}});
  // The cache was cleared above, so this call must refresh again, this time with the rotated
  // token. A cached answer would leave the store untouched whatever the code did.
  ASSERT_TRUE(token());
  EXPECT_EQ(store.get(kService, "refresh"), stored);
}

TEST_F(SyncTokenTest, AnEmptyRotatedRefreshTokenDeletesTheStoredOne) {
  // An empty refresh token in the reply is not the same as an absent one: absent keeps the stored
  // entry, empty removes it. The access token that came with it is still returned.
  cloud.knobs({{"rotateEmpty", true}});
  ASSERT_TRUE(token());
  EXPECT_EQ(store.get(kService, "refresh"), std::nullopt);
}

TEST_F(SyncTokenTest, RefusalsBecomeSyncErrors) {
  // The provider does not know the sync resource: the OAuth code kept beside the text decides.
  auto target = token("https://other.test");
  ASSERT_FALSE(target);
  EXPECT_EQ(shown(target.error()),
            "E-EXT-SYNC-RESOURCE-UNREGISTERED 400 final Logto 未注册 resource https://other.test，"
            "需在 Logto Console 添加该 API resource 后重试：" +
                fmt_login_error(LoginError{LoginErrorKind::unauthorized, {}, "invalid_target"}));
  // The resource is the registered one again, so only the refresh token, which the server was
  // never given, can cause the refusal.
  store.put(kService, "refresh", "rt-unknown");
  auto grant = token();
  ASSERT_FALSE(grant);
  EXPECT_EQ(shown(grant.error()),
            "E-EXT-SYNC-UNAUTHORIZED 401 final " +
                fmt_login_error(LoginError{LoginErrorKind::unauthorized, {}, "invalid_grant"}));
  // With no entry there is nothing to send, so the expected error has no HTTP status.
  ASSERT_TRUE(store.delete_entry(kService, "refresh"));
  auto none = token();
  ASSERT_FALSE(none);
  EXPECT_EQ(shown(none.error()),
            "E-EXT-SYNC-UNAUTHORIZED - final 未登录或缺少 refresh token，请先登录后再同步");
  // Nothing was cached on the way.
  EXPECT_EQ(cached_sync_access_token(0, session.current_session_epoch()), std::nullopt);
}

// The provider's refusal names the unknown resource either as the kept OAuth code or only in
// the text shown (a refusal whose body was not read as an OAuth error); both mean the same.
TEST(SyncTokenRefusal, InvalidTargetIsRecognisedFromTheCodeOrTheTextAlone) {
  const std::string unregistered =
      "E-EXT-SYNC-RESOURCE-UNREGISTERED 400 final Logto 未注册 resource https://sync.test，"
      "需在 Logto Console 添加该 API resource 后重试：";
  // `resource` tells whether the unregistered-resource error is expected. The cases vary the kind
  // of login error as well, to show that the code or the text decides and not the kind.
  struct Case {
    LoginError error;
    bool resource;
  } cases[] = {
      {{LoginErrorKind::unauthorized, {}, "invalid_target"}, true},
      {{LoginErrorKind::network, "upstream said invalid_target: resource unknown", {}}, true},
      {{LoginErrorKind::parse, "解析 token 响应失败：invalid_target", {}}, true},
      {{LoginErrorKind::network, "Connection refused", {}}, false},
      {{LoginErrorKind::unauthorized, {}, "invalid_grant"}, false},
  };
  for (const Case& c : cases) {
    const std::string text = fmt_login_error(c.error);
    EXPECT_EQ(shown(sync_token_refusal(c.error, "https://sync.test")),
              (c.resource ? unregistered : "E-EXT-SYNC-UNAUTHORIZED 401 final ") + text)
        << text;
  }
}

TEST_F(SyncTokenTest, AnotherEpochMakesTheCachedTokenUnusable) {
  auto first = token();
  ASSERT_TRUE(first);
  const std::uint64_t before = session.current_session_epoch();
  // Time 0 lies before the expiry, so only the epoch can reject the entry here. The cache holds
  // the bare token; substr(7) drops the 7 characters of "Bearer " from the returned one.
  EXPECT_EQ(cached_sync_access_token(0, before), first->substr(7));
  EXPECT_EQ(cached_sync_access_token(0, before + 1), std::nullopt);
  ASSERT_TRUE(session.logout_session(std::nullopt));
  auto after = token();
  ASSERT_FALSE(after);
  // No status, and still one request below: the call is refused locally, without asking the
  // server.
  EXPECT_EQ(shown(after.error()), "E-EXT-SYNC-UNAUTHORIZED - final 登录会话已变化");
  EXPECT_EQ(cloud.token_requests(), 1);
}

// One handler on 127.0.0.1, stopped when it goes out of scope.
class Listener {
 public:
  // The port is bound before the thread starts, so base() is valid once the constructor returns.
  // Waiting for is_running() also ensures that the destructor's stop() meets a server that is
  // already listening.
  explicit Listener(httplib::Server::Handler handler) {
    server_.Post(".*", std::move(handler));
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // stop() makes listen_after_bind return, so the join can finish; destroying a thread that is
  // still joinable would end the process.
  ~Listener() {
    server_.stop();
    thread_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

// A token endpoint that answers 307: the refresh token is posted to it alone, the address it
// names gets nothing, and no token of that address is served or cached; the stored refresh
// token stays.
TEST(SyncTokenRedirect, IsRefusedAndItsTargetGetsNothing) {
  // The handler runs on the server's thread, so `stolen` is guarded. Both are declared before the
  // listener that captures them and therefore outlive its thread.
  std::mutex mu;
  std::vector<std::string> stolen;
  Listener elsewhere([&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    stolen.push_back(req.body);
    // A usable reply, so that following the redirect would show up as a successful token.
    res.set_content(R"({"access_token":"x","refresh_token":"x"})", "application/json");
  });
  std::atomic<int> grants{0};
  Listener login([&](const httplib::Request&, httplib::Response& res) {
    ++grants;
    // 307 keeps the method and the body, so a client that followed it would post the refresh token
    // again to the other address.
    res.status = 307;
    res.set_header("Location", elsewhere.base() + "/t");
  });

  clear_sync_token_cache();
  kovrin::testing::FakeCredentialStore store;
  store.put(kService, "refresh", "rt-seed");
  LoginSessionStore session{store, std::string(kService), &clear_sync_token_cache, false};
  const auto config = oauth_client_config_from(
      {login.base(), "testclient", "https://api.test", "https://sync.test"});
  auto r = get_sync_access_token(session, config, "https://sync.test");
  ASSERT_FALSE(r) << *r;
  // The text is checked too, so that a failure for some other reason does not pass as the refusal.
  EXPECT_NE(shown(r.error()).find("拒绝跟随重定向（HTTP 307）"), std::string::npos)
      << shown(r.error());
  EXPECT_EQ(cached_sync_access_token(0, session.current_session_epoch()), std::nullopt);
  EXPECT_EQ(store.get(kService, "refresh"), "rt-seed");
  EXPECT_EQ(grants.load(), 1);
  std::lock_guard lock(mu);
  EXPECT_EQ(stolen, std::vector<std::string>{});
}

// The rotated token lands in the real keyring, seen with secret-tool as a user would.
TEST(SyncTokenKeyring, RotationIsVisibleWithSecretTool) {
  kovrin::testing::TempDir home;
  // The first run only hands over to the rerun and returns; the steps below run there.
  if (!kovrin::testing::in_rerun()) return kovrin::testing::rerun_in_keyring(home.path());
  FakeCloud cloud;
  ASSERT_TRUE(cloud.running());
  clear_sync_token_cache();
  cloud.seed_user("t1", "rt-seed");
  cloud.knobs({{"rotate", true}});
  const std::string service(kAppIdentifier);
  // Seeded as the sign-in stores it (an entry that secret-tool made would stand beside the
  // program's own rather than be replaced by it).
  ASSERT_TRUE(system_credential_store().write_entry(service, "refresh", "rt-seed"));
  // Confirms that the seed is visible from outside first, so a different value later must come
  // from the refresh.
  ASSERT_EQ(kovrin::testing::sh("secret-tool lookup service " + service + " account refresh"),
            "rt-seed");
  LoginSessionStore session(system_credential_store(), service, &clear_sync_token_cache, false);
  auto t = get_sync_access_token(
      session,
      oauth_client_config_from({cloud.base(), "c", "https://api.test", "https://sync.test"}),
      "https://sync.test");
  ASSERT_TRUE(t) << shown(t.error());
  const std::string rotated =
      kovrin::testing::sh("secret-tool lookup service " + service + " account refresh");
  EXPECT_TRUE(rotated.starts_with("rt-") && rotated != "rt-seed") << rotated;
  // The fake retired the old token and knows the new one.
  const json::Value state = cloud.state();
  const json::Value* live = state.find("refreshTokens");
  ASSERT_NE(live, nullptr);
  EXPECT_EQ(live->find("rt-seed"), nullptr);
  EXPECT_NE(live->find(rotated), nullptr);
  clear_sync_token_cache();
}

}  // namespace
}  // namespace kovrin::app
