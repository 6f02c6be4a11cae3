#include "app/dispatch/blocking_pool.hpp"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
#include <utility>

#include "base/panic.hpp"

namespace kovrin::app {

// Guarded by the mutex of the pool whose thread it has.
struct BlockingPool::Home {
  HomeJob job;  // handed over, not yet taken by the thread
  bool has_thread = false;
  bool busy = false;    // the thread runs a job (its own or one of the pool's), its hand-off aside
  bool listed = false;  // among the pool's waiting homes
  std::condition_variable wake;              // where the home's thread waits, alone
  std::atomic<BlockingPool*> pool{nullptr};  // the one pool whose thread it gets
};

BlockingPool::BlockingPool(std::chrono::milliseconds idle_limit, std::size_t ceiling)
    : idle_limit_(idle_limit), ceiling_(ceiling == 0 ? 1 : ceiling) {}

BlockingPool::~BlockingPool() { shutdown(); }

namespace {

// Threads that have left a pool, joined when it goes out of scope: declared before the lock, so
// that they are joined once the pool's mutex is released.
struct Joined {
  std::vector<std::thread> threads;
  ~Joined() {
    for (std::thread& t : threads)
      if (t.joinable()) t.join();
  }
};

}  // namespace

bool BlockingPool::start_thread(std::shared_ptr<Home> home) {
  try {
    std::thread t([this, home = std::move(home)] { run(home); });
    const std::thread::id id = t.get_id();
    handles_.emplace(id, std::move(t));
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

std::vector<std::thread> BlockingPool::take_ended() {
  std::vector<std::thread> out;
  for (const std::thread::id id : ended_) {
    if (auto it = handles_.find(id); it != handles_.end()) {
      out.push_back(std::move(it->second));
      handles_.erase(it);
    }
  }
  ended_.clear();
  return out;
}

void BlockingPool::post(std::function<void()> job) {
  {
    Joined ended;
    std::unique_lock lock(mu_);
    if (!closed_) {
      jobs_.push_back(std::move(job));
      if (idle_ >= jobs_.size()) {
        work_cv_.notify_one();
        return;
      }
      // At the ceiling the job waits: a running thread takes it once it is done with its own.
      if (threads_ >= ceiling_) {
        if (idle_ > 0)
          work_cv_.notify_one();
        else
          (void)wake_idle_home();
        return;
      }
      ended.threads = take_ended();
      ++threads_;
      if (start_thread(nullptr)) return;
      --threads_;
      if (jobs_.empty()) return;      // another thread took it meanwhile
      if (threads_ > homes_) return;  // a running thread will take it
      // Run the newest job here; the others wait for a running thread.
      job = std::move(jobs_.back());
      jobs_.pop_back();
      done_cv_.notify_all();
    }
  }
  run_thread_body(job);
}

bool BlockingPool::wake_idle_home() {
  if (waiting_homes_.empty()) return false;
  Home* home = waiting_homes_.back();
  waiting_homes_.pop_back();
  home->listed = false;
  home->wake.notify_one();
  return true;
}

std::shared_ptr<BlockingPool::Home> BlockingPool::make_home() { return std::make_shared<Home>(); }

namespace {

// A home's job where no home thread takes it: the job, then its hand-off.
std::function<void()> in_one(BlockingPool::HomeJob job) {
  return [job = std::move(job)] {
    if (auto then = job()) then();
  };
}

}  // namespace

void BlockingPool::post_home(const std::shared_ptr<Home>& home, HomeJob job) {
  BlockingPool* unset = nullptr;
  if (!home->pool.compare_exchange_strong(unset, this) && unset != this)
    return post(in_one(std::move(job)));
  {
    Joined ended;
    std::unique_lock lock(mu_);
    if (!closed_ && !home->busy) {
      if (home->has_thread) {
        home->busy = true;
        home->job = std::move(job);
        // Each home's thread waits on its own: this wakes that thread and no other.
        home->wake.notify_one();
        return;
      }
      if (threads_ < ceiling_) {
        ended.threads = take_ended();
        ++threads_;
        ++homes_;
        home->has_thread = true;
        home->busy = true;
        home->job = std::move(job);
        if (start_thread(home)) return;
        --threads_;
        --homes_;
        home->has_thread = false;
        home->busy = false;
        job = std::move(home->job);
        home->job = nullptr;
        done_cv_.notify_all();
      }
    }
  }
  post(in_one(std::move(job)));
}

bool BlockingPool::wait_as_plain(std::unique_lock<std::mutex>& lock) {
  ++idle_;
  const bool woke = work_cv_.wait_for(lock, idle_limit_, [&] { return closed_ || !jobs_.empty(); });
  --idle_;
  return woke;
}

bool BlockingPool::wait_as_home(std::unique_lock<std::mutex>& lock, Home& home) {
  const auto until = std::chrono::steady_clock::now() + idle_limit_;
  auto ready = [&] { return closed_ || home.job || (!jobs_.empty() && threads_ >= ceiling_); };
  bool woke = true;
  while (!ready()) {
    // Listed again after a wake-up that found the queued job taken by another thread.
    if (!home.listed) {
      waiting_homes_.push_back(&home);
      home.listed = true;
    }
    if (home.wake.wait_until(lock, until) == std::cv_status::timeout && !ready()) {
      woke = false;
      break;
    }
  }
  if (home.listed) {
    std::erase(waiting_homes_, &home);
    home.listed = false;
  }
  return woke;
}

void BlockingPool::run(std::shared_ptr<Home> home) {
  std::unique_lock lock(mu_);
  for (;;) {
    std::function<void()> job;
    if (home && home->job) {
      HomeJob own = std::move(home->job);
      home->job = nullptr;
      lock.unlock();
      std::function<void()> then;
      // An escaping exception is a panic of this job only; the thread goes on.
      run_thread_body([&] { then = own(); });
      own = nullptr;
      lock.lock();
      home->busy = false;
      if (then) {
        lock.unlock();
        run_thread_body(then);
        then = nullptr;
        lock.lock();
      }
      continue;
    }
    if (!jobs_.empty() && (!home || threads_ >= ceiling_)) {
      // A home's thread leaves the queue to the others while more of them may start, so that
      // it stays free for its own next job.
      job = std::move(jobs_.front());
      jobs_.pop_front();
      if (home) home->busy = true;
    } else {
      if (closed_) break;
      if (!(home ? wait_as_home(lock, *home) : wait_as_plain(lock))) break;
      continue;
    }
    lock.unlock();
    run_thread_body(job);
    job = nullptr;
    lock.lock();
    if (home) home->busy = false;
  }
  if (home) {
    home->has_thread = false;
    --homes_;
  }
  --threads_;
  ended_.push_back(std::this_thread::get_id());
  // Unlocks and notifies only once this thread is done with the pool's members.
  std::notify_all_at_thread_exit(done_cv_, std::move(lock));
}

void BlockingPool::shutdown() {
  // Every thread has left the pool once the count is zero; they are joined after the queue's
  // leftovers, so that none is still on its way out when this returns.
  Joined ended;
  std::unique_lock lock(mu_);
  closed_ = true;
  work_cv_.notify_all();
  while (wake_idle_home()) {
  }
  done_cv_.wait(lock, [this] { return threads_ == 0; });
  ended.threads = take_ended();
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

struct SerialJobs::State {
  std::mutex mu;
  std::deque<std::function<void()>> jobs;
  bool running = false;  // a job of the pool takes them
};

SerialJobs::SerialJobs() : state_(std::make_shared<State>()) {}

void SerialJobs::post(BlockingPool& pool, std::function<void()> job) const {
  {
    std::lock_guard hold(state_->mu);
    state_->jobs.push_back(std::move(job));
    if (std::exchange(state_->running, true)) return;
  }
  pool.post([state = state_] {
    for (;;) {
      std::function<void()> next;
      {
        std::lock_guard hold(state->mu);
        if (state->jobs.empty()) {
          state->running = false;
          return;
        }
        next = std::move(state->jobs.front());
        state->jobs.pop_front();
      }
      // A job that fails ends itself only; the next one still runs.
      run_thread_body(next);
    }
  });
}

BlockingPool& blocking_pool() {
  // Never destroyed: jobs may be posted to it until the process ends.
  static BlockingPool* pool = new BlockingPool();
  return *pool;
}

void post_blocking(std::function<void()> job) { blocking_pool().post(std::move(job)); }

}  // namespace kovrin::app
