/*
 * Runs queued jobs on a fixed set of detached threads, started by the first post and fed in order
 * from one locked queue.
 */
#include "app/exam_render/blocking_pool.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace kovrin::app {
namespace {

class BlockingPool {
 public:
  BlockingPool() {
    for (std::size_t i = 0; i < kBlockingPoolThreads; ++i) {
      std::thread([this] { run(); }).detach();
    }
  }
  void post(std::function<void()> job) {
    {
      std::lock_guard lock(mu_);
      jobs_.push_back(std::move(job));
    }
    cv_.notify_one();
  }

 private:
  void run() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mu_);
        // The condition is tested under the lock, so a job posted before this thread waits is not
        // missed.
        cv_.wait(lock, [this] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      // Runs outside the lock, so other threads can post and take jobs meanwhile. An exception
      // leaving a job would end the process; run_blocking's packaged task catches it into the
      // future.
      job();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
};

}  // namespace

void post_blocking(std::function<void()> job) {
  // Never destroyed: detached threads keep using it until the process ends.
  static BlockingPool* pool = new BlockingPool();
  pool->post(std::move(job));
}

}  // namespace kovrin::app
