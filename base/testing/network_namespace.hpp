// Test helper: runs the current test again inside a fresh network namespace whose loopback
// interface also carries addresses that the outbound address guard counts as public, so a
// client that refuses loopback can still reach a fake server there and nothing outside this
// machine is ever contacted. Skips when namespaces cannot be made (needs root or
// CAP_SYS_ADMIN).
//
//   TEST(Client, AllowedPath) {
//     if (!kovrin::testing::in_rerun()) return kovrin::testing::rerun_in_network_namespace();
//     ... servers on kovrin::testing::kNamespacePublicV4 ...
//   }
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "base/testing/rerun.hpp"

namespace kovrin::testing {

inline constexpr const char* kNamespacePublicV4 = "198.18.0.2";
inline constexpr const char* kNamespacePublicV6 = "2001:db8:1::2";

inline void rerun_in_network_namespace() {
  if (std::system("unshare --net true >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "cannot create a network namespace here (needs root or CAP_SYS_ADMIN); the "
                    "allowed path of the public client is not exercised";
  std::string setup = std::string("ip link set lo up && ip addr add ") + kNamespacePublicV4 +
                      "/32 dev lo && ip -6 addr add " + kNamespacePublicV6 +
                      "/128 dev lo nodad && exec \"$@\"";
  auto r = rerun_current_test({"unshare", "--net", "--", "sh", "-c", setup, "sh"}, {});
  EXPECT_TRUE(r.passed()) << "the test failed inside its network namespace:\n" << r.output;
}

}  // namespace kovrin::testing
