// Test helper: the wrapper command and environment that run a test again inside a private
// D-Bus session with its own unlocked gnome-keyring-daemon and a home folder of its own, so
// the user's keyrings are never touched.
//
//   if (!kovrin::testing::in_rerun()) {
//     auto r = kovrin::testing::rerun_current_test(kovrin::testing::keyring_session_wrapper(),
//                                                  kovrin::testing::private_home_env(home));
//     EXPECT_TRUE(r.passed()) << r.output;
//     return;
//   }
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "base/testing/rerun.hpp"

namespace kovrin::testing {

// dbus-run-session with gnome-keyring-daemon unlocked (exit status 97 when it cannot start).
inline std::vector<std::string> keyring_session_wrapper() {
  return {"dbus-run-session",
          "--",
          "sh",
          "-c",
          "printf %s kovrin-test | gnome-keyring-daemon --unlock --components=secrets "
          ">/dev/null || exit 97; exec \"$@\"",
          "sh"};
}

// HOME, the XDG folders and the runtime folder under `home` (created), no display and no
// inherited session bus.
inline std::vector<std::pair<std::string, std::string>> private_home_env(
    const std::filesystem::path& home) {
  std::filesystem::create_directories(home / "run");
  ::chmod((home / "run").c_str(), 0700);
  return {
      {"HOME", home.string()},
      {"XDG_RUNTIME_DIR", (home / "run").string()},
      {"XDG_DATA_HOME", (home / "data").string()},
      {"XDG_CONFIG_HOME", (home / "config").string()},
      {"XDG_CACHE_HOME", (home / "cache").string()},
      {"DISPLAY", ""},
      {"WAYLAND_DISPLAY", ""},
      {"DBUS_SESSION_BUS_ADDRESS", ""},
  };
}

// Reruns the current test in such a session and expects it to pass there:
//   if (!in_rerun()) return rerun_in_keyring(home.path());
inline void rerun_in_keyring(const std::filesystem::path& home) {
  auto r = rerun_current_test(keyring_session_wrapper(), private_home_env(home));
  EXPECT_TRUE(r.passed()) << "the test failed inside its keyring session:\n" << r.output;
}

// The standard output of `cmd` run by the shell (to look at the keyring with secret-tool).
inline std::string sh(const std::string& cmd) {
  std::string out;
  std::FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return "<popen failed>";
  std::array<char, 256> buf{};
  while (std::fgets(buf.data(), buf.size(), p)) out += buf.data();
  ::pclose(p);
  return out;
}

}  // namespace kovrin::testing
