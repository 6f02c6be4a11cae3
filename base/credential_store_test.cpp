#include "base/credential_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <cstdio>
#include <memory>

#include "base/testing/keyring_session.hpp"
#include "base/testing/rerun.hpp"
#include "base/testing/temp_dir.hpp"

// These tests talk to a real Secret Service: each one runs again in a child process inside a
// private D-Bus session (dbus-run-session) with its own gnome-keyring-daemon, unlocked, and a
// home folder of its own, so the user's keyrings are never touched. Entries are checked from
// outside with secret-tool.

namespace kovrin {
namespace {

namespace fs = std::filesystem;

constexpr const char* kService = "com.kovrin.local.test";

// A D-Bus session bus that offers no services at all, so nothing can be started on demand.
constexpr const char* kBareBusConfig = R"(<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

enum class Session { Keyring, BusWithoutSecretService, NoBus };

// Runs the current test in a child process in the given session; the parent only checks that
// the child passed.
void rerun_in(Session kind, const fs::path& home) {
  auto env = testing::private_session_env(home);
  std::vector<std::string> wrapper;
  switch (kind) {
    case Session::Keyring:
      wrapper = testing::keyring_session_wrapper();
      break;
    case Session::BusWithoutSecretService: {
      fs::path conf = home / "bare-bus.conf";
      std::FILE* f = std::fopen(conf.c_str(), "w");
      ASSERT_NE(f, nullptr);
      std::fputs(kBareBusConfig, f);
      std::fclose(f);
      wrapper = {"dbus-run-session", "--config-file=" + conf.string(), "--"};
      break;
    }
    case Session::NoBus:
      wrapper = {"env"};
      break;
  }
  auto r = testing::rerun_current_test(wrapper, env);
  EXPECT_TRUE(r.passed()) << "the test failed inside its session:\n" << r.output;
}

struct ToolResult {
  int exit_code;
  std::string out;
};

// Runs a shell command in the child's session and captures its standard output.
ToolResult sh(const std::string& cmd) {
  ToolResult r{-1, {}};
  std::FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return r;
  std::array<char, 256> buf{};
  while (std::fgets(buf.data(), buf.size(), p)) r.out += buf.data();
  int status = ::pclose(p);
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

ToolResult secret_tool_lookup(const std::string& account) {
  return sh(std::string("secret-tool lookup service ") + kService + " account " + account +
            " 2>/dev/null");
}

class SecretServiceStoreTest : public ::testing::Test {
 protected:
  testing::TempDir home;
  CredentialStore& store = system_credential_store();
};

TEST_F(SecretServiceStoreTest, WriteReadOverwriteDelete) {
  if (!testing::in_rerun()) return rerun_in(Session::Keyring, home.path());

  auto missing = store.read_entry(kService, "open_ai.endpoint");
  ASSERT_TRUE(missing) << missing.error().message;
  EXPECT_EQ(*missing, std::nullopt);

  ASSERT_TRUE(store.write_entry(kService, "open_ai.endpoint", "https://api.example/v1"));
  EXPECT_EQ(store.read_entry(kService, "open_ai.endpoint").value(), "https://api.example/v1");
  ToolResult seen = secret_tool_lookup("open_ai.endpoint");
  EXPECT_EQ(seen.exit_code, 0);
  EXPECT_EQ(seen.out, "https://api.example/v1");

  ASSERT_TRUE(store.write_entry(kService, "open_ai.endpoint", "密钥 2"));
  EXPECT_EQ(store.read_entry(kService, "open_ai.endpoint").value(), "密钥 2");
  EXPECT_EQ(secret_tool_lookup("open_ai.endpoint").out, "密钥 2");
  // Replacing keeps one entry, not two.
  ToolResult all = sh(std::string("secret-tool search --all service ") + kService +
                      " account open_ai.endpoint 2>&1 | grep -c '^secret = '");
  EXPECT_EQ(all.out, "1\n");

  // The same account under another service is another entry.
  EXPECT_EQ(store.read_entry("com.kovrin.local.other", "open_ai.endpoint").value(), std::nullopt);

  ASSERT_TRUE(store.delete_entry(kService, "open_ai.endpoint"));
  EXPECT_EQ(store.read_entry(kService, "open_ai.endpoint").value(), std::nullopt);
  EXPECT_NE(secret_tool_lookup("open_ai.endpoint").exit_code, 0);
  EXPECT_TRUE(store.delete_entry(kService, "open_ai.endpoint"));  // already gone: no error
}

TEST_F(SecretServiceStoreTest, ReadsWhatOtherToolsStored) {
  if (!testing::in_rerun()) return rerun_in(Session::Keyring, home.path());

  ASSERT_EQ(sh(std::string("printf %s 'sk-abc 123' | secret-tool store --label=x service ") +
               kService + " account mathpix")
                .exit_code,
            0);
  EXPECT_EQ(store.read_entry(kService, "mathpix").value(), "sk-abc 123");
}

TEST_F(SecretServiceStoreTest, NoSecretServiceOnTheBusIsAnErrorNotAMissingEntry) {
  if (!testing::in_rerun()) return rerun_in(Session::BusWithoutSecretService, home.path());

  auto r = store.read_entry(kService, "open_ai");
  ASSERT_FALSE(r) << "read gave a value or a missing entry without a Secret Service";
  EXPECT_NE(r.error().message.find("org.freedesktop.secrets"), std::string::npos)
      << r.error().message;
  auto w = store.write_entry(kService, "open_ai", "sk-secret");
  ASSERT_FALSE(w);
  EXPECT_FALSE(w.error().message.empty());
  EXPECT_FALSE(store.delete_entry(kService, "open_ai"));
  // Nothing was written anywhere in place of the store.
  for (const auto& e : fs::recursive_directory_iterator(home.path())) {
    if (!e.is_regular_file() || e.path().filename() == "bare-bus.conf") continue;
    std::FILE* f = std::fopen(e.path().c_str(), "rb");
    std::string content;
    for (int c; f && (c = std::fgetc(f)) != EOF;) content.push_back(static_cast<char>(c));
    if (f) std::fclose(f);
    EXPECT_EQ(content.find("sk-secret"), std::string::npos) << e.path();
  }
}

TEST_F(SecretServiceStoreTest, NoSessionBusIsAnError) {
  if (!testing::in_rerun()) return rerun_in(Session::NoBus, home.path());

  auto r = store.read_entry(kService, "open_ai");
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().message.empty());
  EXPECT_FALSE(store.write_entry(kService, "open_ai", "sk"));
}

TEST(CredentialStore, RefusesNulInNamesAndValues) {
  // Refused before any D-Bus call, so this runs without a session.
  CredentialStore& store = system_credential_store();
  EXPECT_FALSE(store.write_entry(kService, std::string("a\0b", 3), "v"));
  EXPECT_FALSE(store.write_entry(kService, "a", std::string("v\0w", 3)));
  EXPECT_FALSE(store.read_entry(std::string("s\0", 2), "a"));
}

}  // namespace
}  // namespace kovrin
