// Test helper: runs the current test again inside a private D-Bus session with its own
// unlocked gnome-keyring and a home folder of its own, so the user's keyrings are never
// touched; and a shell runner for looking at the keyring with secret-tool.
//
//   TEST(Store, RealKeyring) {
//     kovrin::testing::TempDir home;
//     if (!kovrin::testing::in_rerun()) return kovrin::testing::rerun_in_keyring(home.path());
//     ... the body, run inside the session ...
//   }
#pragma once

#include <sys/stat.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <string>

#include "base/testing/rerun.hpp"

namespace kovrin::testing {

inline void rerun_in_keyring(const std::filesystem::path& home) {
  std::filesystem::create_directories(home / "run");
  ::chmod((home / "run").c_str(), 0700);
  auto r = rerun_current_test(
      {"dbus-run-session", "--", "sh", "-c",
       "printf %s kovrin-test | gnome-keyring-daemon --unlock --components=secrets >/dev/null || "
       "exit 97; exec \"$@\"",
       "sh"},
      {{"HOME", home.string()},
       {"XDG_RUNTIME_DIR", (home / "run").string()},
       {"XDG_DATA_HOME", (home / "data").string()},
       {"XDG_CONFIG_HOME", (home / "config").string()},
       {"XDG_CACHE_HOME", (home / "cache").string()},
       {"DISPLAY", ""},
       {"WAYLAND_DISPLAY", ""},
       {"DBUS_SESSION_BUS_ADDRESS", ""}});
  EXPECT_TRUE(r.passed()) << "the test failed inside its session:\n" << r.output;
}

// The standard output of `cmd` run by the shell.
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
