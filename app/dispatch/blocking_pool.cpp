#include "app/dispatch/blocking_pool.hpp"

#include <system_error>
#include <thread>

#include "base/panic.hpp"

namespace kovrin::app {

BlockingPool::BlockingPool(std::chrono::milliseconds idle_limit, std::size_t ceiling)
    : idle_limit_(idle_limit), ceiling_(ceiling == 0 ? 1 : ceiling) {}

BlockingPool::~BlockingPool() { shutdown(); }

void BlockingPool::post(std::function<void()> job) {
  {
    std::unique_lock lock(mu_);
    if (!closed_) {
      jobs_.push_back(std::move(job));
      if (idle_ >= jobs_.size()) {
        work_cv_.notify_one();
        return;
      }
      // At the ceiling the job waits: a running thread takes it once it is done with its own.
      if (threads_ >= ceiling_) {
        if (idle_ > 0) work_cv_.notify_one();
        return;
      }
      ++threads_;
      lock.unlock();
      try {
        std::thread([this] { run(); }).detach();
        return;
      } catch (const std::system_error&) {
        lock.lock();
        --threads_;
        if (jobs_.empty()) return;  // another thread took it meanwhile
        if (threads_ > 0) return;   // a running thread will take it
        // Run the newest job here; the others wait for a running thread.
        job = std::move(jobs_.back());
        jobs_.pop_back();
        done_cv_.notify_all();
      }
    }
  }
  run_thread_body(job);
}

void BlockingPool::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (jobs_.empty()) {
      if (closed_) break;
      ++idle_;
      const bool woke =
          work_cv_.wait_for(lock, idle_limit_, [this] { return !jobs_.empty() || closed_; });
      --idle_;
      if (!woke) break;
      continue;
    }
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    // An escaping exception is a panic of this job only; the thread goes on.
    run_thread_body(job);
    job = nullptr;
    lock.lock();
  }
  --threads_;
  // Unlocks and notifies only once this thread is done with the pool's members.
  std::notify_all_at_thread_exit(done_cv_, std::move(lock));
}

void BlockingPool::shutdown() {
  std::unique_lock lock(mu_);
  closed_ = true;
  work_cv_.notify_all();
  done_cv_.wait(lock, [this] { return threads_ == 0; });
  // Left by a thread that could not be started while the pool was closing.
  while (!jobs_.empty()) {
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    run_thread_body(job);
    lock.lock();
  }
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lock(mu_);
  return threads_;
}

BlockingPool& blocking_pool() {
  // Never destroyed: detached threads may use it until the process ends.
  static BlockingPool* pool = new BlockingPool();
  return *pool;
}

void post_blocking(std::function<void()> job) { blocking_pool().post(std::move(job)); }

}  // namespace kovrin::app
