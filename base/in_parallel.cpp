/*
 * Hands out indices from one shared atomic counter, so a thread with short steps simply takes
 * more.
 */
#include "base/in_parallel.hpp"

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace kovrin {

void in_parallel(std::size_t n, const std::function<void(std::size_t)>& step) {
  const std::size_t threads = std::min(n, kInParallelThreads);
  if (threads <= 1) {
    for (std::size_t i = 0; i < n; ++i) step(i);
    return;
  }
  std::atomic<std::size_t> next{0};
  // Declared after `next`: the jthreads join on destruction, before the counter they use goes.
  std::vector<std::jthread> pool;
  pool.reserve(threads);
  for (std::size_t t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      for (std::size_t i = next++; i < n; i = next++) step(i);
    });
  }
}

}  // namespace kovrin
