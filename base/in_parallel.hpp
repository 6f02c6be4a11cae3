// A loop over 0 .. n-1 run on a few threads of its own, for steps that wait on the disk (writing
// and flushing files) more than they compute. Each index runs exactly once; the call returns
// when every step has. A step must not throw.
//
//   kovrin::in_parallel(files.size(), [&](std::size_t i) { done[i] = flush(files[i]); });
#pragma once

#include <cstddef>
#include <functional>

namespace kovrin {

// At most this many threads; one step, or none, runs on the calling thread.
inline constexpr std::size_t kInParallelThreads = 16;

void in_parallel(std::size_t n, const std::function<void(std::size_t)>& step);

}  // namespace kovrin
