/*
 * Checks with per-index counters that in_parallel runs each index once, within its thread limit.
 */
#include "base/in_parallel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace kovrin {
namespace {

TEST(InParallel, RunsEveryIndexOnceAndReturnsAfterTheLast) {
  // No step, one on the calling thread, two, one above the limit of 16, and many.
  for (std::size_t n : {0u, 1u, 2u, 17u, 5000u}) {
    std::vector<std::atomic<int>> runs(n);
    std::mutex m;
    std::set<std::thread::id> threads;
    in_parallel(n, [&](std::size_t i) {
      runs[i].fetch_add(1);
      // Steps run concurrently, and std::set needs a lock.
      std::scoped_lock lock(m);
      threads.insert(std::this_thread::get_id());
    });
    for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(runs[i].load(), 1) << "n=" << n << " i=" << i;
    EXPECT_LE(threads.size(), kInParallelThreads) << n;
  }
}

}  // namespace
}  // namespace kovrin
