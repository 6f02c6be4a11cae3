#include "app/rest_api/limits.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace kovrin::app {
namespace {

using namespace std::chrono_literals;
using Instant = PreAuthThrottle::Instant;

const Instant t0 = Instant(100s);

TEST(PreAuthThrottle, FiveHundredInOneInstantPassAndTheNextIsRefused) {
  PreAuthThrottle throttle;
  for (int i = 0; i < 500; ++i) ASSERT_TRUE(throttle.admit("a", t0)) << i;
  EXPECT_FALSE(throttle.admit("a", t0));
  // Refused requests keep counting until the window, measured from its first request, is over.
  EXPECT_FALSE(throttle.admit("a", t0 + 999ms));
  EXPECT_TRUE(throttle.admit("a", t0 + 1s));
  for (int i = 1; i < 500; ++i) ASSERT_TRUE(throttle.admit("a", t0 + 1s)) << i;
  EXPECT_FALSE(throttle.admit("a", t0 + 1s));
}

TEST(PreAuthThrottle, TheWindowIsFixedAndClientsAreApart) {
  PreAuthThrottle throttle;
  EXPECT_TRUE(throttle.admit("a", t0));
  for (int i = 1; i < 500; ++i) ASSERT_TRUE(throttle.admit("a", t0 + 990ms)) << i;
  for (int i = 0; i < 500; ++i) ASSERT_TRUE(throttle.admit("a", t0 + 1010ms)) << i;
  // Another address (an IPv4 address and its IPv6-mapped form are two) has its own count.
  const std::string v4("\x7f\0\0\x01", 4);
  const std::string mapped = std::string(10, '\0') + "\xff\xff" + v4;
  for (int i = 0; i < 500; ++i) ASSERT_TRUE(throttle.admit(v4, t0)) << i;
  EXPECT_FALSE(throttle.admit(v4, t0));
  EXPECT_TRUE(throttle.admit(mapped, t0));
}

TEST(PreAuthThrottle, EveryFourThousandNinetySixthCheckSweepsClientsIdleForTwoSeconds) {
  PreAuthThrottle throttle;
  EXPECT_TRUE(throttle.admit("old", t0));  // check 0 sweeps the empty map
  for (int i = 1; i < 4096; ++i) ASSERT_TRUE(throttle.admit(std::to_string(i % 9), t0 + 1s));
  EXPECT_EQ(throttle.size(), 10u);
  // Check 4096, 2 s after "old" began its window: "old" goes, the others (1 s) stay.
  EXPECT_TRUE(throttle.admit("new", t0 + 2s));
  EXPECT_EQ(throttle.size(), 10u);
  EXPECT_TRUE(throttle.admit("old", t0 + 2s));  // a new window with count 1
  EXPECT_EQ(throttle.size(), 11u);
}

struct FakeClock {
  std::shared_ptr<std::uint64_t> ns = std::make_shared<std::uint64_t>(1000);
  GcraLimiter::Clock clock() const {
    return [ns = ns] { return *ns; };
  }
};

TEST(RestClientLimiter, AHundredAtOnceThenOneEveryTenMilliseconds) {
  FakeClock c;
  RestClientLimiter limiter(c.clock());
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(limiter.check("a").admitted) << i;
  const auto refused = limiter.check("a");
  EXPECT_FALSE(refused.admitted);
  EXPECT_EQ(refused.wait, 10ms);
  EXPECT_EQ(retry_after_seconds(refused.wait), 1u);
  EXPECT_TRUE(limiter.check("b").admitted);
  *c.ns += 10'000'000;
  EXPECT_TRUE(limiter.check("a").admitted);
}

TEST(RestClientLimiter, TheProcesssCheckCountForgetsIdleAddressesOnEvery4096th) {
  FakeClock c;
  RestClientLimiter limiter(c.clock());
  // Line the process's count up so that the next check is a multiple of 4096.
  auto& checks = internal::rest_limiter_checks();
  checks.store((checks.load() / 4096 + 1) * 4096 - 1);
  EXPECT_TRUE(limiter.check("idle").admitted);  // not a multiple: nothing forgotten
  *c.ns += 20'000'000;                          // its time (10 ms) now lies one interval behind
  EXPECT_EQ(limiter.size(), 1u);
  EXPECT_TRUE(limiter.check("busy").admitted);  // the multiple: "idle" is forgotten first
  EXPECT_EQ(limiter.size(), 1u);
}

}  // namespace
}  // namespace kovrin::app
