/*
 * Answers time queries from one process-wide atomic: a pinned value while one is set, else the
 * system clock.
 */
#include "base/clock.hpp"

#include <atomic>
#include <chrono>

namespace kovrin {
namespace {
// INT64_MIN marks "no fake", so 0 and negative times can be pinned too.
constexpr std::int64_t kNoFake = INT64_MIN;
std::atomic<std::int64_t> g_fake_ms{kNoFake};
}  // namespace

std::int64_t clock_now_unix_ms() noexcept {
  std::int64_t fake = g_fake_ms.load(std::memory_order_relaxed);
  if (fake != kNoFake) return fake;
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

std::int64_t clock_now_unix_seconds() noexcept { return clock_now_unix_ms() / 1000; }

ScopedFakeClock::ScopedFakeClock(std::int64_t unix_ms) {
  // The value replaced is kept, so nested clocks restore the outer time when destroyed in reverse
  // order.
  std::int64_t prev = g_fake_ms.exchange(unix_ms);
  if (prev != kNoFake) previous_ = prev;
}
ScopedFakeClock::~ScopedFakeClock() { g_fake_ms.store(previous_ ? *previous_ : kNoFake); }
void ScopedFakeClock::set(std::int64_t unix_ms) { g_fake_ms.store(unix_ms); }

}  // namespace kovrin
