/*
 * Decides per client address whether a request may pass, and clears out idle addresses on some of
 * the checks so that the maps do not grow without end.
 */
#include "app/rest_api/limits.hpp"

namespace kovrin::app {

bool PreAuthThrottle::admit(const std::string& ip, Instant now) {
  bool admitted = true;
  {
    auto entry = entries_.lock_or_insert(ip, [now] { return Entry{now, 0}; });
    // With several threads, `now` may lie before a window another request just opened; that counts
    // as zero elapsed, not as a negative time.
    const auto elapsed =
        now > entry->window_start ? now - entry->window_start : Instant::duration{};
    if (elapsed < kWindow) {
      ++entry->count;
      admitted = entry->count <= kMaxPerWindow;
    } else {
      entry->window_start = now;
      entry->count = 1;
    }
  }
  // fetch_add returns the old value, so checks 1, 4097 and 8193 sweep. The entry's scope has
  // closed by then, so its lock is not held during the sweep.
  if (checks_.fetch_add(1) % kSweepEvery == 0) {
    entries_.erase_if([now](const std::string&, const Entry& e) {
      const auto age = now > e.window_start ? now - e.window_start : Instant::duration{};
      return age >= 2 * kWindow;
    });
  }
  return admitted;
}

namespace internal {
std::atomic<std::uint64_t>& rest_limiter_checks() {
  static std::atomic<std::uint64_t> checks{0};
  return checks;
}
}  // namespace internal

GcraLimiter::Verdict RestClientLimiter::check(const std::string& ip) {
  if (internal::rest_limiter_checks().fetch_add(1) % kForgetEvery == 0) gcra_.forget_idle();
  return gcra_.check(ip);
}

}  // namespace kovrin::app
