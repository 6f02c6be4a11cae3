// Test helpers that wait for a state rather than for a fixed time, so that a test passes
// however loaded the machine is: a poll of a condition, and a gathering of threads that holds
// each until all have come. Their time limit is generous and only ends a test whose state never
// comes, which then fails.
//
//   ASSERT_TRUE(kovrin::testing::wait_until([&] { return rows().size() >= 10; }));
//
//   kovrin::testing::Gathering four(4);
//   worker = [&] { EXPECT_TRUE(four.arrive_and_wait()); … };   // four run at once, or it fails
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

namespace kovrin::testing {

inline constexpr std::chrono::seconds kStateWaitLimit{60};

// Asks `ready` every 2 ms until it holds (true) or `limit` has passed (false).
template <class Ready>
bool wait_until(Ready&& ready, std::chrono::steady_clock::duration limit = kStateWaitLimit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() >= end) return static_cast<bool>(ready());
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Holds the threads that arrive until `count` of them have, or until `limit` has passed since
// the first came; every thread after the count goes on at once.
class Gathering {
 public:
  explicit Gathering(int count, std::chrono::steady_clock::duration limit = kStateWaitLimit)
      : count_(count), limit_(limit) {}
  Gathering(const Gathering&) = delete;
  Gathering& operator=(const Gathering&) = delete;

  // Arrives and waits for the others: false when the limit passed before all had come.
  bool arrive_and_wait() {
    std::unique_lock lock(mu_);
    if (!deadline_) deadline_ = std::chrono::steady_clock::now() + limit_;
    ++arrived_;
    cv_.notify_all();
    if (cv_.wait_until(lock, *deadline_, [&] { return arrived_ >= count_; })) return true;
    timed_out_ = true;
    return false;
  }
  int arrived() const {
    std::lock_guard lock(mu_);
    return arrived_;
  }
  // Whether any thread stopped waiting at the limit.
  bool timed_out() const {
    std::lock_guard lock(mu_);
    return timed_out_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  const int count_;
  const std::chrono::steady_clock::duration limit_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  int arrived_ = 0;
  bool timed_out_ = false;
};

}  // namespace kovrin::testing
