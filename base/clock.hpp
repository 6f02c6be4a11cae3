// The clock seam: code that needs "now" asks here, so tests can pin time.
//
//   auto ms = kovrin::clock_now_unix_ms();
//   kovrin::ScopedFakeClock fake(1700000000000);  // tests only
#pragma once

#include <cstdint>
#include <optional>

namespace kovrin {

// Milliseconds since 1970-01-01T00:00:00Z of the system clock (0 before the epoch), or of the
// fake clock while one is installed.
std::int64_t clock_now_unix_ms() noexcept;

// Whole seconds since the epoch, from the same source.
std::int64_t clock_now_unix_seconds() noexcept;

// Installs a fixed time for the current process until destroyed. Not for production code.
class ScopedFakeClock {
 public:
  explicit ScopedFakeClock(std::int64_t unix_ms);
  ~ScopedFakeClock();
  ScopedFakeClock(const ScopedFakeClock&) = delete;
  ScopedFakeClock& operator=(const ScopedFakeClock&) = delete;
  void set(std::int64_t unix_ms);

 private:
  std::optional<std::int64_t> previous_;
};

}  // namespace kovrin
