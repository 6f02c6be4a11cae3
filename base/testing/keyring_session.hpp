// Test helper: runs the current test again in a child process inside a private D-Bus session
// with its own unlocked gnome-keyring-daemon and a home folder of its own, so the user's
// keyrings are never touched and the system credential store works for real.
//
//   TEST(Store, RealKeyring) {
//     kovrin::testing::TempDir home;
//     if (!kovrin::testing::in_rerun()) return kovrin::testing::rerun_in_keyring(home.path());
//     ... the body, run inside the session ...
//   }
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "base/testing/rerun.hpp"

namespace kovrin::testing {

// The environment of the child: the home folder and the XDG folders under it, no display, no
// inherited session bus.
inline std::vector<std::pair<std::string, std::string>> private_session_env(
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

// The wrapper command that starts the session bus and an unlocked keyring, then the test.
inline std::vector<std::string> keyring_session_wrapper() {
  return {"dbus-run-session",
          "--",
          "sh",
          "-c",
          "printf %s kovrin-test | gnome-keyring-daemon --unlock --components=secrets "
          ">/dev/null || exit 97; exec \"$@\"",
          "sh"};
}

// Reruns the current test in such a session and expects it to pass there.
inline void rerun_in_keyring(const std::filesystem::path& home) {
  auto r = rerun_current_test(keyring_session_wrapper(), private_session_env(home));
  EXPECT_TRUE(r.passed()) << "the test failed inside its keyring session:\n" << r.output;
}

}  // namespace kovrin::testing
