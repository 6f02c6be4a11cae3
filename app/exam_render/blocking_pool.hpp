// A small pool of threads for blocking work (renders, compiles, file work), so that a command
// can hand its work off and wait for it, with or without a limit.
//
//   auto done = run_blocking([&] { return render(); });          // std::future<R>
//   if (done.wait_for(30s) == std::future_status::timeout) ...   // the work runs on
//
// The work's exceptions travel through the future. The pool's threads live for the process.
#pragma once

#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <type_traits>
#include <utility>

namespace kovrin::app {

inline constexpr std::size_t kBlockingPoolThreads = 8;

// Queues `job` on the pool.
void post_blocking(std::function<void()> job);

template <class F>
auto run_blocking(F work) -> std::future<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  auto task = std::make_shared<std::packaged_task<R()>>(std::move(work));
  auto future = task->get_future();
  post_blocking([task] { (*task)(); });
  return future;
}

}  // namespace kovrin::app
