#include "base/gcra.hpp"

#include <algorithm>

namespace kovrin {
namespace gcra_internal {

std::uint64_t steady_ns() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

Step step(std::uint64_t tat, std::uint64_t now, std::uint64_t t, std::uint64_t tau) noexcept {
  if (tat != 0) {
    const std::uint64_t earliest = tat > tau ? tat - tau : 0;
    if (now < earliest) return {false, 0, earliest - now};
  }
  return {true, std::max(tat, now) + t, 0};
}

}  // namespace gcra_internal

using gcra_internal::steady_ns;

GcraLimiter::GcraLimiter(std::chrono::nanoseconds interval, std::uint32_t burst, Clock clock)
    : t_(static_cast<std::uint64_t>(interval.count())),
      tau_(t_ * (burst == 0 ? 0 : burst - 1)),
      clock_(clock ? std::move(clock) : Clock(&steady_ns)),
      origin_(clock_()) {}

std::uint64_t GcraLimiter::now() const {
  const std::uint64_t c = clock_();
  return c > origin_ ? c - origin_ : 0;
}

GcraLimiter::Verdict GcraLimiter::check() noexcept {
  const std::uint64_t at = now();
  std::uint64_t tat = tat_.load(std::memory_order_acquire);
  for (;;) {
    const gcra_internal::Step s = gcra_internal::step(tat, at, t_, tau_);
    if (!s.admitted) return {false, std::chrono::nanoseconds(s.wait)};
    if (tat_.compare_exchange_weak(tat, s.next, std::memory_order_acq_rel,
                                   std::memory_order_acquire))
      return {true, std::chrono::nanoseconds(0)};
  }
}

std::uint64_t retry_after_seconds(std::chrono::nanoseconds wait) noexcept {
  constexpr std::uint64_t kSecond = 1'000'000'000;
  const std::uint64_t ns = wait.count() > 0 ? static_cast<std::uint64_t>(wait.count()) : 0;
  const std::uint64_t s = ns / kSecond + (ns % kSecond != 0 ? 1 : 0);
  return std::max<std::uint64_t>(s, 1);
}

}  // namespace kovrin
