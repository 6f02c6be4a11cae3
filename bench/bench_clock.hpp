// What the in-process benchmark programs share: the wall and processor clock of a timed step,
// and an application handle without a window (progress events go nowhere).
#pragma once

#include <sys/resource.h>

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "app/event_auth/event_auth.hpp"

namespace kovrin::bench {

// The window is not there: progress events go nowhere.
class NoWindow final : public app::AppHandle {
 public:
  std::expected<void, std::string> emit_to(std::string_view, std::string_view,
                                           const json::Value&) override {
    return {};
  }
};

// Processor seconds (user and system) of the whole process so far.
inline double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

// Started when made: the wall and processor seconds since.
struct Clock {
  std::chrono::steady_clock::time_point wall = std::chrono::steady_clock::now();
  double cpu = cpu_seconds();
  double wall_s() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - wall).count();
  }
  double cpu_s() const { return cpu_seconds() - cpu; }
};

}  // namespace kovrin::bench
