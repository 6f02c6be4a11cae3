/*
 * Drives the rate limiters on a hand-moved clock, so that waits can be compared exactly and no
 * test sleeps. A test builds a limiter from an interval and a burst, spends the burst at one
 * instant, then advances the clock to see cells come back. The keyed tests add that keys do not
 * share a budget and that idle keys can be dropped.
 */
#include "base/gcra.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace kovrin {
namespace {

using namespace std::chrono_literals;

struct FakeClock {
  // Shared by pointer: clock() copies the pointer into its lambda, so a later advance() is seen by
  // the limiter, and the counter lives as long as either holder.
  std::shared_ptr<std::atomic<std::uint64_t>> ns = std::make_shared<std::atomic<std::uint64_t>>(5);
  GcraLimiter::Clock clock() const {
    return [ns = ns] { return ns->load(); };
  }
  void advance(std::chrono::nanoseconds d) { *ns += static_cast<std::uint64_t>(d.count()); }
};

TEST(GcraLimiter, FiftyAtOneInstantPassAndTheFiftyFirstWaitsOneCell) {
  FakeClock c;
  GcraLimiter requests(20ms, 50, c.clock());
  for (int i = 0; i < 50; ++i) EXPECT_TRUE(requests.check().admitted) << i;
  auto refused = requests.check();
  EXPECT_FALSE(refused.admitted);
  EXPECT_EQ(refused.wait, 20ms);
  EXPECT_EQ(retry_after_seconds(refused.wait), 1u);
  // A refusal changes nothing: the same wait again, and one cell 20 ms later.
  EXPECT_EQ(requests.check().wait, 20ms);
  c.advance(19ms);
  EXPECT_EQ(requests.check().wait, 1ms);
  c.advance(1ms);
  EXPECT_TRUE(requests.check().admitted);
  EXPECT_FALSE(requests.check().admitted);
}

TEST(GcraLimiter, SustainsOneCellPerInterval) {
  FakeClock c;
  GcraLimiter records(100ms, 10, c.clock());
  int admitted = 0;
  for (int i = 0; i < 100; ++i) admitted += records.check().admitted;
  EXPECT_EQ(admitted, 10);
  // Steps of half an interval: a cell falls due on every second step, and the other four or five
  // checks of a step are refused.
  for (int step = 0; step < 20; ++step) {
    c.advance(50ms);
    for (int i = 0; i < 5; ++i) admitted += records.check().admitted;
  }
  EXPECT_EQ(admitted, 20);  // one more per 100 ms over one second
  c.advance(10s);           // rested: a full burst again, not more
  int burst = 0;
  for (int i = 0; i < 30; ++i) burst += records.check().admitted;
  EXPECT_EQ(burst, 10);
}

TEST(GcraLimiter, ThreadsTogetherGetExactlyTheBurst) {
  FakeClock c;
  GcraLimiter requests(20ms, 50, c.clock());
  std::atomic<int> admitted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      // The clock stands still, so no cell returns during the run: of 800 checks exactly 50 may
      // pass, however the threads interleave.
      for (int i = 0; i < 100; ++i) admitted += requests.check().admitted;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(admitted.load(), 50);
}

TEST(KeyedGcraLimiter, ANewKeyTakesAHundredAtOnceAndTheNextWaitsTenMilliseconds) {
  FakeClock c;
  KeyedGcraLimiter<std::string> clients(10ms, 100, c.clock());
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(clients.check("a").admitted) << i;
  const auto refused = clients.check("a");
  EXPECT_FALSE(refused.admitted);
  EXPECT_EQ(refused.wait, 10ms);
  EXPECT_EQ(retry_after_seconds(refused.wait), 1u);
  // Another key has its own bucket; the refused one gets a cell once its time has come.
  EXPECT_TRUE(clients.check("b").admitted);
  c.advance(10ms);
  EXPECT_TRUE(clients.check("a").admitted);
  EXPECT_FALSE(clients.check("a").admitted);
}

TEST(KeyedGcraLimiter, ASteadyHundredPerSecondIsAllAdmitted) {
  FakeClock c;
  KeyedGcraLimiter<std::string> clients(10ms, 100, c.clock());
  int admitted = 0;
  // Spending one cell and then waiting one interval leaves the burst untouched, so the run could
  // go on without a refusal.
  for (int i = 0; i < 500; ++i) {
    admitted += clients.check("a").admitted;
    c.advance(10ms);
  }
  EXPECT_EQ(admitted, 500);
}

TEST(KeyedGcraLimiter, ForgetsOnlyKeysWhoseTimeLiesAnIntervalBehind) {
  FakeClock c;
  KeyedGcraLimiter<std::string> clients(10ms, 100, c.clock());
  EXPECT_TRUE(clients.check("once").admitted);                                // stored time 10 ms
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(clients.check("thrice").admitted);  // 30 ms
  c.advance(19ms);
  EXPECT_EQ(clients.forget_idle(), 0u);  // 10 + 10 > 19
  c.advance(1ms);
  EXPECT_EQ(clients.forget_idle(), 1u);
  EXPECT_EQ(clients.size(), 1u);
  // Now at 40 ms, which equals 30 + 10: a key goes as soon as the sum is reached, not after it.
  c.advance(20ms);
  EXPECT_EQ(clients.forget_idle(), 1u);
  EXPECT_EQ(clients.size(), 0u);
}

TEST(RetryAfter, RoundsUpToWholeSecondsAndNeverSaysZero) {
  struct Case {
    std::chrono::nanoseconds wait;
    std::uint64_t seconds;
  } cases[] = {{0ns, 1}, {1ns, 1}, {300ms, 1}, {1s, 1}, {2s, 2}, {2000000001ns, 3}, {-5ns, 1}};
  // One nanosecond past two seconds already gives 3, while zero and negative waits are raised to
  // 1.
  for (const auto& k : cases) EXPECT_EQ(retry_after_seconds(k.wait), k.seconds) << k.wait.count();
}

}  // namespace
}  // namespace kovrin
