// Internals of the word segmenter: the loaded dictionary and HMM, and the once-only cell that
// holds the process-wide instance. Only segmenter.cpp, its tests and its benchmark include it.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/index/index_error.hpp"

namespace kovrin::app::internal {

// The dictionary and HMM tables compiled into the program, in the layout gen_segmenter_data.py
// writes, and the text that names their source version (both generated at build time from
// python3-jieba).
std::span<const unsigned char> segmenter_blob() noexcept;
std::string_view segmenter_data_version() noexcept;

// A prefix dictionary (a trie over code points) with jieba's word frequencies, and the
// four-state HMM (B, M, E, S) for runs of characters outside the dictionary. The tables are
// read where they lie in the blob; only the log-weights of the few thousand distinct
// frequencies are computed. Immutable once built, so one instance may serve any number of
// threads.
class Segmenter {
 public:
  // How much of a blob `from_blob` checks before using it.
  enum class Check {
    // Every index and code point, so that no lookup can leave the tables: a pass over all
    // of them. For blobs from outside the build.
    kFull,
    // The header, the section bounds and the ends of the trie: constant time. For the blob
    // compiled into the program, which the tests check in full.
    kHeader,
  };

  // Views a blob of the layout written by gen_segmenter_data.py; the blob must outlive the
  // segmenter and its copies. Fails with a description when the blob is damaged.
  static std::expected<Segmenter, IndexError> from_blob(std::span<const unsigned char> blob,
                                                        Check check = Check::kFull);

  // The accurate-mode cut with HMM (jieba's `lcut`), views into `text`.
  std::vector<std::string_view> cut(std::string_view text) const;

  // The search-mode cut (jieba's `lcut_for_search`), views into `text`.
  std::vector<std::string_view> cut_for_search(std::string_view text) const;
  // The same tokens into `out` (cleared first), so a caller may reuse its buffer.
  void cut_for_search(std::string_view text, std::vector<std::string_view>& out) const;

 private:
  // Half-open range of code point indices.
  struct Range {
    std::size_t begin;
    std::size_t end;
  };
  struct Work;
  // This thread's Work, reused by every cut it makes.
  static Work& thread_work();

  Segmenter() = default;

  std::uint32_t child(std::uint32_t node, char32_t cp) const noexcept;
  // Node of the `n` code points at `cps`, or 0 (the root) when there is none.
  std::uint32_t find(const char32_t* cps, std::size_t n) const noexcept;
  bool is_word(const char32_t* cps, std::size_t n) const noexcept;
  double weight(std::uint32_t node) const noexcept { return weights_[nodes_[node].freq]; }

  // Each appends to work.ranges.
  void cut_ranges(Work& work) const;
  void cut_dag(Work& work, std::size_t begin, std::size_t end) const;
  void cut_unknown(Work& work, std::size_t begin, std::size_t end) const;
  void cut_hmm(Work& work, std::size_t begin, std::size_t end) const;

  // What a step through the trie reads of the node it reaches, side by side: in parallel
  // arrays each step cost a cache miss more. The layout of the blob's node records.
  struct Node {
    std::uint32_t first_child;
    std::uint32_t freq;  // index into weights_; 0: a prefix only
  };
  // Trie in breadth-first order; node 0 is the root, the children of node i are the nodes
  // nodes_[i].first_child .. nodes_[i + 1].first_child - 1, sorted by code point (the last
  // entry only closes the child range of the last node). cp_[i] is the code point of the
  // edge into node i, kept apart so that searching a long child list reads few cache lines.
  std::span<const Node> nodes_;
  std::span<const char32_t> cp_;
  // Child of the root for each code point below U+10000 (0: none).
  std::span<const std::uint32_t> root_child_;
  // log(frequency) - log(total) of each distinct word frequency; +infinity at index 0.
  std::vector<double> weights_;
  double log_total_ = 0;

  std::array<double, 4> start_{};
  std::array<std::array<double, 4>, 4> trans_{};
  // Emission log-probabilities of the characters U+4E00..U+9FD5, the only ones the HMM sees.
  std::span<const std::array<double, 4>> emit_;
};

// Holds one lazily loaded Segmenter: the first `get` from any thread loads it, concurrent
// first calls wait for that one load. A damaged built-in blob is a build defect: it is
// logged and the process aborts.
class SegmenterCell {
 public:
  const Segmenter& get();
  // How many times this cell has loaded its segmenter (0 or 1).
  int loads() const noexcept { return loads_.load(); }

 private:
  std::once_flag once_;
  std::optional<Segmenter> segmenter_;
  std::atomic<int> loads_{0};
};

// The process-wide cell; it is never destroyed, so detached threads may use it until exit.
SegmenterCell& process_segmenter();

}  // namespace kovrin::app::internal
