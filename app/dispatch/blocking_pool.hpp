// The pool for blocking work (renders, compiles, file and database work, waits on the
// credential store), so that a command can hand its work off and wait for it, with or without
// a limit. It grows on demand up to its ceiling (512 threads unless told otherwise): a job that
// finds no idle thread gets a new one while the ceiling allows, and beyond it waits in the queue
// for a thread to come free; threads idle for a while end.
//
//   auto done = run_blocking([&] { return render(); });          // std::future<R>
//   if (done.wait_for(30s) == std::future_status::timeout) ...   // the work runs on
//
// The work's exceptions travel through the future. The process has one pool (blocking_pool());
// the program shuts it down last, which waits for the work in it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kovrin::app {

// The most threads a pool runs at once unless told otherwise: the async runtime's default.
inline constexpr std::size_t kBlockingPoolCeiling = 512;

class BlockingPool {
 public:
  // `idle_limit`: how long a thread without work waits before it ends; `ceiling`: the most
  // threads at once (at least 1).
  explicit BlockingPool(std::chrono::milliseconds idle_limit = std::chrono::seconds(10),
                        std::size_t ceiling = kBlockingPoolCeiling);
  // Shuts the pool down first.
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Queues `job`, starting a thread when none is idle and the ceiling allows one; otherwise the
  // job waits for a thread of the pool. After shutdown, and when no thread can be started while
  // none runs, the job runs on the caller's thread, so that nobody waits for it in vain.
  void post(std::function<void()> job);

  // Takes no more jobs onto its threads, lets the queued and running ones finish, and waits
  // until every thread of the pool has ended. Idempotent.
  void shutdown();

  // A home: one thread of the pool kept for a caller's jobs, so that a series of jobs runs on
  // the thread (and the caches) the previous one warmed. post_home() runs the job on the home's
  // thread when that thread is free (starting it while the ceiling allows), waking that thread
  // alone, and as post() does otherwise, so overlapping jobs still run in parallel. A job returns
  // its hand-off (or nothing), which runs on the same thread once the home has been marked free
  // again: a caller that posts its next job only after the hand-off told it of the last one always
  // finds the home free. The home's thread is one of the pool's threads: it counts against the
  // ceiling, takes the pool's queued jobs only once no other thread can start for them, ends after
  // the idle limit and is waited for by shutdown() like any other. Dropping the home joins nothing.
  struct Home;
  using HomeJob = std::function<std::function<void()>()>;
  static std::shared_ptr<Home> make_home();
  void post_home(const std::shared_ptr<Home>& home, HomeJob job);

  // Threads alive now (for tests and diagnostics).
  std::size_t thread_count() const;
  std::size_t ceiling() const noexcept { return ceiling_; }

 private:
  void run(std::shared_ptr<Home> home);
  // With the mutex held: starts a thread for `home` (or for the queue) and keeps its handle;
  // false when none could be started.
  bool start_thread(std::shared_ptr<Home> home);
  // With the mutex held: the handles of the threads that have left the pool, to be joined once
  // the mutex is released.
  std::vector<std::thread> take_ended();

  // With the mutex held: wakes one idle home's thread for a queued job; false when none waits.
  bool wake_idle_home();
  // With the mutex held: an idle thread's wait for work, without a home or as `home`'s thread;
  // false when the idle limit passed without any.
  bool wait_as_plain(std::unique_lock<std::mutex>& lock);
  bool wait_as_home(std::unique_lock<std::mutex>& lock, Home& home);

  const std::chrono::milliseconds idle_limit_;
  const std::size_t ceiling_;
  mutable std::mutex mu_;
  std::condition_variable work_cv_;
  std::condition_variable done_cv_;
  std::deque<std::function<void()>> jobs_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;   // idle threads without a home
  std::size_t homes_ = 0;  // threads of homes, among threads_
  // The homes whose idle threads may take a queued job, each waiting on its own condition
  // variable, so that a job wakes one thread and not every home's.
  std::vector<Home*> waiting_homes_;
  bool closed_ = false;
  // Every thread's handle until it is joined: a thread that has left the pool may still be on its
  // way out of the process's thread machinery, so shutdown() joins them all, and starting a
  // thread joins those that ended before.
  std::unordered_map<std::thread::id, std::thread> handles_;
  std::vector<std::thread::id> ended_;
};

// Jobs that run one after another, in the order given, on a pool's threads: a job given while an
// earlier one runs or waits wakes no thread, as the thread that runs them takes it next. For a
// stream of small jobs that nobody waits for and that would only queue for one lock if they ran
// side by side (the recordings of calls): they take one thread, woken once per burst, instead of
// one thread each. Copies share one order.
//
//   SerialJobs records;
//   records.post(pool, [=] { write(record); });
class SerialJobs {
 public:
  SerialJobs();
  void post(BlockingPool& pool, std::function<void()> job) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The process's pool; never destroyed, shut down by the program at exit.
BlockingPool& blocking_pool();

// Queues `job` on the process's pool.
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
