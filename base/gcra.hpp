// A rate limiter of the generic cell rate algorithm: one cell every `interval`, bursts of
// `burst` back to back from a rested bucket. The whole state is one 64-bit word (the
// theoretical arrival time of the next cell, in nanoseconds since the limiter was made),
// changed by compare-and-swap, so every thread may test the same limiter without a lock.
//
//   kovrin::GcraLimiter requests(std::chrono::milliseconds(20), 50);   // 50 per second
//   if (auto refused = requests.check(); !refused.admitted)
//     reply_429(kovrin::retry_after_seconds(refused.wait));
//
// A refused test changes nothing. The clock is steady_clock unless a test gives its own.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>

namespace kovrin {

class GcraLimiter {
 public:
  // Nanoseconds on a monotonic clock; only differences matter.
  using Clock = std::function<std::uint64_t()>;

  GcraLimiter(std::chrono::nanoseconds interval, std::uint32_t burst, Clock clock = {});

  struct Verdict {
    bool admitted = false;
    // For a refusal: how long until the earliest time a test would be admitted (0 when that
    // time has just passed).
    std::chrono::nanoseconds wait{0};
  };

  Verdict check() noexcept;

  std::chrono::nanoseconds interval() const noexcept { return std::chrono::nanoseconds(t_); }
  std::chrono::nanoseconds tolerance() const noexcept { return std::chrono::nanoseconds(tau_); }

 private:
  std::uint64_t now() const;

  std::uint64_t t_;
  std::uint64_t tau_;
  Clock clock_;
  std::uint64_t origin_;
  std::atomic<std::uint64_t> tat_{0};  // 0 before the first cell
};

// The seconds a refused client is told to wait: `wait` rounded up to whole seconds, never
// less than 1 (0.3 s -> 1, 2 s -> 2, 2.000000001 s -> 3).
std::uint64_t retry_after_seconds(std::chrono::nanoseconds wait) noexcept;

}  // namespace kovrin
