// Test helper: the AI key service's entries as `secret-tool` sees them, for tests that run in
// a private keyring session (base/testing/keyring_session.hpp).
//
//   EXPECT_EQ(kovrin::app::testing::secret_lookup("deepseek.pool.v1"), R"({"keys":["A"]})");
#pragma once

#include <array>
#include <cstdio>
#include <string>

namespace kovrin::app::testing {

inline constexpr const char* kAiKeyServiceForTests = "com.kovrin.local.ai-key";

// The standard output of a shell command.
inline std::string shell_output(const std::string& cmd) {
  std::string out;
  std::FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return "<popen failed>";
  std::array<char, 256> buf{};
  while (std::fgets(buf.data(), buf.size(), p)) out += buf.data();
  ::pclose(p);
  return out;
}

// The value of the AI key service's entry `account`; empty when there is none.
inline std::string secret_lookup(const std::string& account) {
  return shell_output(std::string("secret-tool lookup service ") + kAiKeyServiceForTests +
                      " account '" + account + "' 2>/dev/null");
}

// Stores `value` (no single quotes in it) under `account`; true when secret-tool succeeded.
inline bool secret_store(const std::string& account, const std::string& value) {
  return shell_output("printf %s '" + value + "' | secret-tool store --label=x service " +
                      kAiKeyServiceForTests + " account '" + account + "'; echo $?") == "0\n";
}

}  // namespace kovrin::app::testing
