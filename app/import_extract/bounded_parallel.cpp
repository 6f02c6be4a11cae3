/*
 * Starts one POSIX thread per job, falls back to the calling thread when that fails, and joins
 * what it started before returning. It also turns a carried exception into text.
 */
#include "app/import_extract/bounded_parallel.hpp"

#include <pthread.h>

#include <stdexcept>

namespace kovrin::app {
namespace internal {
namespace {

void* run_job(void* job) {
  (*static_cast<std::function<void()>*>(job))();
  return nullptr;
}

}  // namespace

void run_on_scoped_threads(std::vector<std::function<void()>>& jobs) {
  // An empty slot marks a job that already ran on the calling thread and has nothing to join.
  std::vector<std::optional<pthread_t>> threads(jobs.size());
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) {
      jobs[i]();
      continue;
    }
    pthread_attr_setstacksize(&attr, kWorkerStackBytes);
    pthread_t t;
    // The thread gets a pointer into jobs, so the vector must not change until the joins are done.
    if (pthread_create(&t, &attr, run_job, &jobs[i]) == 0) {
      threads[i] = t;
    } else {
      jobs[i]();  // no thread to be had: the job still runs, only not in parallel
    }
    pthread_attr_destroy(&attr);
  }
  for (const std::optional<pthread_t>& t : threads) {
    if (t) pthread_join(*t, nullptr);
  }
}

}  // namespace internal

std::string exception_text(const std::exception_ptr& e) {
  if (!e) return "未知异常";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "未知异常";
  }
}

}  // namespace kovrin::app
