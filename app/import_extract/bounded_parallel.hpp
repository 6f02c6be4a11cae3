// Running independent slow jobs (one AI request each) side by side without letting them pile
// up: at most `limit` worker threads at a time, in strict batches, results in index order.
//
//   auto items = kovrin::app::bounded_parallel_map<Items, std::string>(
//       windows.size(), 4, [&](std::size_t i) { return split_window(i); },
//       [](std::size_t i, std::exception_ptr e) { return describe(i, e); });
//
// Blocking: call it from a worker thread, never from an async task. A worker that throws does
// not end the program: its exception is caught on its thread, carried back and turned into
// that index's failure by `on_exception`.
#pragma once

#include <algorithm>
#include <cstddef>
#include <exception>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kovrin::app {

// Stack size of every worker thread started here.
inline constexpr std::size_t kWorkerStackBytes = 2 * 1024 * 1024;

namespace internal {
// Runs every job on its own thread (stack kWorkerStackBytes), started in order and joined in
// order; a job whose thread cannot be started runs on the calling thread instead. Jobs must
// not throw.
void run_on_scoped_threads(std::vector<std::function<void()>>& jobs);
}  // namespace internal

// The n values in index order, or the failure of the lowest failing index of the first batch
// that fails; later batches are then never started. A batch starts only after every thread of
// the previous one has been joined.
template <typename T, typename E, typename Worker, typename OnException>
std::expected<std::vector<T>, E> bounded_parallel_map(std::size_t n, std::size_t limit,
                                                      Worker&& worker, OnException&& on_exception) {
  std::vector<T> out;
  if (n == 0) return out;
  if (limit == 0) limit = 1;
  out.reserve(n);
  for (std::size_t s = 0; s < n; s += limit) {
    const std::size_t size = std::min(n, s + limit) - s;
    std::vector<std::optional<std::expected<T, E>>> slots(size);
    std::vector<std::exception_ptr> thrown(size);
    std::vector<std::function<void()>> jobs;
    jobs.reserve(size);
    for (std::size_t p = 0; p < size; ++p) {
      jobs.emplace_back([&, p] {
        try {
          slots[p].emplace(worker(s + p));
        } catch (...) {
          thrown[p] = std::current_exception();
        }
      });
    }
    internal::run_on_scoped_threads(jobs);
    for (std::size_t p = 0; p < size; ++p) {
      if (thrown[p]) return std::unexpected(on_exception(s + p, thrown[p]));
      if (!slots[p]) return std::unexpected(on_exception(s + p, nullptr));
      if (!*slots[p]) return std::unexpected(std::move(slots[p]->error()));
      out.push_back(std::move(**slots[p]));
    }
  }
  return out;
}

// The text of a carried exception: what() of a std::exception, else "未知异常".
std::string exception_text(const std::exception_ptr& e);

}  // namespace kovrin::app
