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
#include <utility>

#include "base/sharded_map.hpp"

namespace kovrin {

namespace gcra_internal {
// One test of the algorithm: `tat` the stored theoretical arrival time (0: nothing stored yet),
// `now` the time of the test, both in nanoseconds since the limiter was made. Admitted: `next`
// is the time to store. Refused: `wait` until the earliest admission (`tat` - `tau`).
struct Step {
  bool admitted = false;
  std::uint64_t next = 0;
  std::uint64_t wait = 0;
};
Step step(std::uint64_t tat, std::uint64_t now, std::uint64_t t, std::uint64_t tau) noexcept;
std::uint64_t steady_ns();
}  // namespace gcra_internal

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

// The same algorithm with one state per key (a client address, say), the states in a sharded
// map: a key never seen counts as rested. Keys whose stored time lies at least one interval in
// the past are forgotten by forget_idle, which the caller runs as often as it likes (a full
// bucket and a forgotten key behave alike).
//
//   kovrin::KeyedGcraLimiter<std::string> clients(std::chrono::milliseconds(10), 100);
//   if (auto v = clients.check(ip); !v.admitted) reply_429(kovrin::retry_after_seconds(v.wait));
template <class Key, class Hash = std::hash<Key>>
class KeyedGcraLimiter {
 public:
  using Clock = GcraLimiter::Clock;
  using Verdict = GcraLimiter::Verdict;

  KeyedGcraLimiter(std::chrono::nanoseconds interval, std::uint32_t burst, Clock clock = {})
      : t_(static_cast<std::uint64_t>(interval.count())),
        tau_(t_ * (burst == 0 ? 0 : burst - 1)),
        clock_(clock ? std::move(clock) : Clock(&gcra_internal::steady_ns)),
        origin_(clock_()) {}

  // Tests `key` now; an admission advances the key's time, a refusal changes nothing.
  Verdict check(const Key& key) {
    const std::uint64_t at = now();
    auto entry = states_.lock_or_insert(key, [] { return std::uint64_t{0}; });
    const gcra_internal::Step s = gcra_internal::step(*entry, at, t_, tau_);
    if (!s.admitted) return {false, std::chrono::nanoseconds(s.wait)};
    *entry = s.next;
    return {true, std::chrono::nanoseconds(0)};
  }

  // Drops every key whose stored time is at least one interval before now, one stripe at a
  // time; gives the number dropped.
  std::size_t forget_idle() {
    const std::uint64_t at = now();
    return states_.erase_if([&](const Key&, const std::uint64_t& tat) { return tat + t_ <= at; });
  }

  std::size_t size() const { return states_.size(); }
  std::chrono::nanoseconds interval() const noexcept { return std::chrono::nanoseconds(t_); }
  std::chrono::nanoseconds tolerance() const noexcept { return std::chrono::nanoseconds(tau_); }

 private:
  std::uint64_t now() const {
    const std::uint64_t c = clock_();
    return c > origin_ ? c - origin_ : 0;
  }

  std::uint64_t t_;
  std::uint64_t tau_;
  Clock clock_;
  std::uint64_t origin_;
  ShardedMap<Key, std::uint64_t, Hash> states_;
};

// The seconds a refused client is told to wait: `wait` rounded up to whole seconds, never
// less than 1 (0.3 s -> 1, 2 s -> 2, 2.000000001 s -> 3).
std::uint64_t retry_after_seconds(std::chrono::nanoseconds wait) noexcept;

}  // namespace kovrin
