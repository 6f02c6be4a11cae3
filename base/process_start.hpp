// When this process started, as the program entry records it: the steady instant (for the
// start-up duration) and the wall-clock time (for telling this run's files from an earlier
// run's).
//
//   kovrin::init_process_start_time();            // first thing in the program entry
//   auto started = kovrin::process_start_wall_time();  // none when never recorded
//
// Safe on any thread; the first record wins.
#pragma once

#include <chrono>
#include <optional>

namespace kovrin {

// Records the process start instant, then the wall-clock time, once (the first call wins);
// the program entry calls it first thing in window mode.
void init_process_start_time() noexcept;
// The wall-clock time recorded with it, if any.
std::optional<std::chrono::system_clock::time_point> process_start_wall_time() noexcept;
// The recorded instant, if any.
std::optional<std::chrono::steady_clock::time_point> process_start_time() noexcept;

}  // namespace kovrin
