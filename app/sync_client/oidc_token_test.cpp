// The sync token against a real OpenID Connect provider (npm oidc-provider) on 127.0.0.1: a
// sign-in whose grant does not include the sync resource, then the sync token's refresh.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "app/login/oauth_config.hpp"
#include "app/login/token_client.hpp"
#include "app/sync_client/frame.hpp"
#include "app/sync_client/token.hpp"
#include "base/testing/fake_credential_store.hpp"
#include "base/testing/keyring_session.hpp"

namespace kovrin::app {
namespace {

namespace fs = std::filesystem;
const fs::path kSource = KOVRIN_SOURCE_DIR;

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

 private:
  std::FILE* pipe_ = nullptr;
  int port_ = 0;
  int pid_ = 0;
};

TEST(SyncTokenWithARealProvider, AGrantWithoutTheSyncResourceIsReportedAsUnregistered) {
  ASSERT_TRUE(fs::exists(kSource / "ui/node_modules/oidc-provider/package.json"))
      << "the test provider is missing: run scripts/bootstrap";
  OidcPeer peer;
  ASSERT_GT(peer.port(), 0) << "the provider did not start";
  OAuthClientConfig config = oauth_client_config_from(
      {peer.base(), "testclient", "https://api.test", "https://sync.test"});
  // This sign-in asks for the API alone: the sync resource is not part of its grant.
  config.extra_resources.clear();
  const std::string verifier = base64url(std::string(32, 'v'));
  const std::string callback =
      kovrin::testing::sh((kSource / "app/login/testdata/drive_login.sh").string() + " '" +
                          authorization_url(config, pkce_challenge(verifier), "st", "nn") + "' t1");
  const std::size_t at = callback.find("code=");
  ASSERT_NE(at, std::string::npos) << callback;
  const std::string code = callback.substr(at + 5, callback.find_first_of("&\n", at) - at - 5);
  auto signed_in = request_oauth_token(config, authorization_code_form(config, code, verifier));
  ASSERT_TRUE(signed_in) << fmt_login_error(signed_in.error());
  ASSERT_TRUE(signed_in->refresh_token);

  kovrin::testing::FakeCredentialStore store;
  store.put("kovrin.test", "refresh", *signed_in->refresh_token);
  LoginSessionStore session(store, "kovrin.test", &clear_sync_token_cache, false);
  clear_sync_token_cache();
  auto token = get_sync_access_token(session, config, "https://sync.test");
  ASSERT_FALSE(token);
  const auto* x = std::get_if<AppError::External>(&token.error().value);
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(x->code, "E-EXT-SYNC-RESOURCE-UNREGISTERED");
  EXPECT_EQ(x->status, 400);
  EXPECT_TRUE(
      x->detail.starts_with("Logto 未注册 resource https://sync.test，需在 Logto Console 添加该 "
                            "API resource 后重试：[E-EXT-LOGTO-401]"))
      << x->detail;
  EXPECT_EQ(cached_sync_access_token(0, session.current_session_epoch()), std::nullopt);
}

}  // namespace
}  // namespace kovrin::app
