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

namespace kovrin::app::internal {

// The zstd-compressed dictionary and HMM tables compiled into the program, and the text that
// names their source version (both generated at build time from python3-jieba).
std::span<const unsigned char> segmenter_blob() noexcept;
std::string_view segmenter_data_version() noexcept;

// A prefix dictionary (a trie over code points) with jieba's word frequencies, and the
// four-state HMM (B, M, E, S) for runs of characters outside the dictionary. Immutable once
// built, so one instance may serve any number of threads.
class Segmenter {
 public:
  // Decompresses and parses a blob of the layout written by gen_segmenter_data.py. Fails
  // with a description when the blob is damaged.
  static std::expected<Segmenter, std::string> from_blob(std::span<const unsigned char> blob);

  // The accurate-mode cut with HMM (jieba's `lcut`), views into `text`.
  std::vector<std::string_view> cut(std::string_view text) const;

  // The search-mode cut (jieba's `lcut_for_search`), views into `text`.
  std::vector<std::string_view> cut_for_search(std::string_view text) const;

 private:
  // Half-open range of code point indices.
  struct Range {
    std::size_t begin;
    std::size_t end;
  };
  struct Text;

  Segmenter() = default;

  std::uint32_t child(std::uint32_t node, char32_t cp) const noexcept;
  // Node of the `n` code points at `cps`, or 0 (the root) when there is none.
  std::uint32_t find(const char32_t* cps, std::size_t n) const noexcept;
  bool is_word(const char32_t* cps, std::size_t n) const noexcept;

  void cut_ranges(const Text& text, std::vector<Range>& out) const;
  void cut_dag(const Text& text, std::size_t begin, std::size_t end, std::vector<Range>& out) const;
  void cut_unknown(const Text& text, std::size_t begin, std::size_t end,
                   std::vector<Range>& out) const;
  void cut_hmm(const Text& text, std::size_t begin, std::size_t end, std::vector<Range>& out) const;

  // Trie in breadth-first order; node 0 is the root, the children of node i are the nodes
  // first_child_[i] .. first_child_[i + 1] - 1, sorted by code point.
  std::vector<char32_t> cp_;
  std::vector<std::uint32_t> first_child_;
  // log(frequency) - log(total) of each node that is a word; +infinity for prefixes only.
  std::vector<double> weight_;
  // Child of the root for each code point below U+10000 (0: none).
  std::vector<std::uint32_t> root_child_;
  double log_total_ = 0;

  std::array<double, 4> start_{};
  std::array<std::array<double, 4>, 4> trans_{};
  // Emission log-probabilities of the characters U+4E00..U+9FD5, the only ones the HMM sees.
  std::vector<std::array<double, 4>> emit_;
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
