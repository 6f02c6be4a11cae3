#include "app/import_extract/bounded_parallel.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace kovrin::app {
namespace {

using namespace std::chrono_literals;

std::string on_ex(std::size_t i, std::exception_ptr e) {
  return "E-CMD-IMPORT-AI_SPLIT: " + std::to_string(i) + " " + exception_text(e);
}

TEST(BoundedParallelMap, EmptyStartsNothing) {
  int calls = 0;
  auto got = bounded_parallel_map<int, std::string>(
      0, 4, [&](std::size_t) -> std::expected<int, std::string> { return ++calls; }, on_ex);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->empty());
  EXPECT_EQ(calls, 0);
}

// Nine items with the limit 4 run as batches of 4, 4 and 1: never more than 4 at once, the
// next batch only after the slowest of the previous one, results in index order.
TEST(BoundedParallelMap, StrictBatchesInIndexOrder) {
  std::atomic<int> running{0}, peak{0};
  std::mutex m;
  std::vector<std::pair<std::size_t, std::chrono::steady_clock::time_point>> starts, ends;
  auto got = bounded_parallel_map<std::size_t, std::string>(
      9, 4,
      [&](std::size_t i) -> std::expected<std::size_t, std::string> {
        const int now = ++running;
        for (int p = peak; now > p && !peak.compare_exchange_weak(p, now);) {
        }
        {
          std::lock_guard l(m);
          starts.emplace_back(i, std::chrono::steady_clock::now());
        }
        // A full batch waits until all four of it run, so that a loaded machine cannot make the
        // peak look lower than the limit; a runner that starts fewer gives up after 10 s.
        if (i < 8) {
          const auto give_up = std::chrono::steady_clock::now() + 10s;
          while (running.load() < 4 && std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(1ms);
        }
        std::this_thread::sleep_for(i % 4 == 0 ? 60ms : 5ms);  // the first of a batch is slow
        {
          std::lock_guard l(m);
          ends.emplace_back(i, std::chrono::steady_clock::now());
        }
        --running;
        return i * 10;
      },
      on_ex);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (std::vector<std::size_t>{0, 10, 20, 30, 40, 50, 60, 70, 80}));
  EXPECT_EQ(peak.load(), 4);
  auto at = [](auto& list, std::size_t i) {
    for (auto& [k, t] : list)
      if (k == i) return t;
    return std::chrono::steady_clock::time_point{};
  };
  for (std::size_t i = 4; i < 8; ++i) EXPECT_GE(at(starts, i), at(ends, 0));
  EXPECT_GE(at(starts, 8), at(ends, 4));
}

// Window 5 fails: 4, 6 and 7 still finish, the run fails with 5's message, 8 never starts.
TEST(BoundedParallelMap, FirstFailureWinsAndLaterBatchesNeverStart) {
  std::mutex m;
  std::vector<std::size_t> finished;
  auto got = bounded_parallel_map<int, std::string>(
      9, 4,
      [&](std::size_t i) -> std::expected<int, std::string> {
        std::this_thread::sleep_for(i == 5 ? 0ms : 10ms);
        {
          std::lock_guard l(m);
          finished.push_back(i);
        }
        if (i == 5) return std::unexpected("window 5 failed");
        if (i == 7) return std::unexpected("window 7 failed too");
        return 1;
      },
      on_ex);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "window 5 failed");
  std::ranges::sort(finished);
  EXPECT_EQ(finished, (std::vector<std::size_t>{0, 1, 2, 3, 4, 5, 6, 7}));
}

TEST(BoundedParallelMap, AThrowingWorkerBecomesItsIndexFailure) {
  auto got = bounded_parallel_map<int, std::string>(
      3, 4,
      [](std::size_t i) -> std::expected<int, std::string> {
        if (i == 1) throw std::runtime_error("坏的回复");
        return 0;
      },
      on_ex);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "E-CMD-IMPORT-AI_SPLIT: 1 坏的回复");
}

TEST(BoundedParallelMap, WorkersRunWithTheFixedStackSize) {
  auto got = bounded_parallel_map<std::size_t, std::string>(
      2, 2,
      [](std::size_t) -> std::expected<std::size_t, std::string> {
        pthread_attr_t attr;
        std::size_t size = 0;
        if (pthread_getattr_np(pthread_self(), &attr) != 0) return std::unexpected("attr");
        pthread_attr_getstacksize(&attr, &size);
        pthread_attr_destroy(&attr);
        return size;
      },
      on_ex);
  ASSERT_TRUE(got);
  for (std::size_t size : *got) EXPECT_EQ(size, kWorkerStackBytes);
}

}  // namespace
}  // namespace kovrin::app
