// The AI split of one window of imported text: the window goes to the chosen model with the
// fixed split prompt, the reply is read into questions, the model is asked once more when
// fewer questions came back than the numbering announces and once more when some have no
// question text, and a window whose reply was cut off for length is cut in two at a question
// line and both halves are split on their own (at most three cuts deep).
//
//   auto split = kovrin::app::ai_split_window(root, window_text, expected, provider, model, {});
//   if (!split) return fail(kovrin::app::ocr_error_text(split.error()));
//
// Blocking; the requests of one window run one after another on the calling thread. Several
// windows may be split at once; they share only the atomic sub-window counter.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/ai/provider.hpp"
#include "app/import_extract/candidate_builder.hpp"
#include "app/import_extract/structuring_run.hpp"
#include "app/ocr/ocr_error.hpp"

namespace kovrin::app {

// What the caller hands to the split of one window; every half of a bisection shares it.
struct WindowSplitContext {
  std::atomic<std::uint32_t>& sub_window_calls;  // +1 each time a half starts
  const std::uint64_t& expected_count;           // 0 when the caller has no estimate
  Provider provider;
  std::string model;
  std::filesystem::path library_path;
  std::optional<std::string> api_key;  // none: the provider's key pool
};

struct WindowSplitResult {
  // (expected, actual) when the window had an estimate and came back short.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> count_mismatch;
  std::vector<ParsedSplit> items;
  std::string raw_replies_json;  // JSON array of every reply text used, in order
  std::optional<std::string> retry_error;
};

// The questions of one reply, normalised; a reply that is no usable JSON becomes one item
// holding the whole reply, or none when it is blank. Never fails.
std::vector<ParsedSplit> parse_window_split_reply(std::string_view reply);

// One window without bisection: the first request, the count retry, the validation retry.
std::expected<WindowSplitResult, OcrError> split_window_with_retries(
    const WindowSplitContext& context, std::string_view window_text, bool sub_window);

// One window, cut in two when the reply was truncated ("E-EXT-AI-OUTPUT_TRUNCATED") while
// `depth` cuts remain.
std::expected<WindowSplitResult, OcrError> ai_split_window_bisecting(
    std::string_view window_text, std::uint32_t depth, bool sub_window,
    const WindowSplitContext& context);

// The whole split of one window: depth 3, a fresh sub-window counter.
std::expected<WindowSplitResult, OcrError> ai_split_window(
    const std::filesystem::path& library_path, std::string_view window_text,
    std::uint64_t expected_count, const Provider& provider, std::string_view model,
    const std::optional<std::string>& api_key);

// The window splitter of the AI structuring run over the real split; its failures are the
// split error's display text.
WindowSplitter ai_window_splitter(std::filesystem::path library_path, Provider provider,
                                  std::string model, std::optional<std::string> api_key);

// The same, counting every half of a bisection in `sub_window_calls`, which the caller reads
// after the run (the extra AI calls an OCR job charges to its window budget).
WindowSplitter ai_window_splitter(std::filesystem::path library_path, Provider provider,
                                  std::string model, std::optional<std::string> api_key,
                                  std::shared_ptr<std::atomic<std::uint32_t>> sub_window_calls);

}  // namespace kovrin::app
