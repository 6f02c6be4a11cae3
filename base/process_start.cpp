#include "base/process_start.hpp"

#include <atomic>

namespace kovrin {
namespace {

using Clock = std::chrono::steady_clock;

std::atomic<Clock::rep> g_start{0};
std::atomic<bool> g_start_set{false};
std::atomic<std::chrono::system_clock::rep> g_start_wall{0};
std::atomic<bool> g_start_wall_set{false};

}  // namespace

void init_process_start_time() noexcept {
  bool expected = false;
  const auto now = Clock::now().time_since_epoch().count();
  if (g_start_set.compare_exchange_strong(expected, true)) g_start.store(now);
  const auto wall = std::chrono::system_clock::now().time_since_epoch().count();
  expected = false;
  if (g_start_wall_set.compare_exchange_strong(expected, true)) g_start_wall.store(wall);
}

std::optional<std::chrono::system_clock::time_point> process_start_wall_time() noexcept {
  if (!g_start_wall_set.load()) return std::nullopt;
  return std::chrono::system_clock::time_point(
      std::chrono::system_clock::duration(g_start_wall.load()));
}

std::optional<Clock::time_point> process_start_time() noexcept {
  if (!g_start_set.load()) return std::nullopt;
  return Clock::time_point(Clock::duration(g_start.load()));
}

}  // namespace kovrin
