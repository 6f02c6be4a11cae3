// The "structuring" stage of a text import: the text's AI windows are split into questions by
// the AI, four windows at a time within the import's AI-call limit, and the items of all
// windows are joined in order, merging the duplicate question at each window seam.
//
//   auto items = kovrin::app::structure_text_with_ai(text, provider, model, false, 40,
//                                                    progress, split_one_window);
//   if (!items) return fail(items.error());   // "E-CMD-IMPORT-AI_SPLIT: …"
//
// Blocking; call it from a worker thread. The window splitter runs on up to four threads at
// once and must be safe for that.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/ai/provider.hpp"
#include "app/error/app_error.hpp"
#include "app/import/candidate_records.hpp"
#include "app/import_extract/candidate_builder.hpp"

namespace kovrin::app {

// The question-count check of one window's AI split.
struct SplitCountCheck {
  bool mismatch = false;
  std::uint64_t expected_count = 0;
  std::uint64_t actual_count = 0;
  std::optional<std::string> retry_error;
};

// What the AI split of one window gave: its questions in reply order, the JSON array of its
// raw replies and its count check.
struct WindowSplit {
  std::vector<ParsedSplit> questions;
  std::string reply_json;
  SplitCountCheck check;
};

// One structured question and the window it came from.
struct SplitItem {
  ParsedSplit split;
  std::string reply_json;
  std::optional<CountMismatchWarning> count_mismatch_warning;
  std::uint64_t window_index = 0;
};

// Splits one window text, given the question count its numbering announces; fails with the
// text of the split error (without a code).
using WindowSplitter =
    std::function<std::expected<WindowSplit, std::string>(std::string_view, std::uint64_t)>;

// The warning of the window [start, end) of `text`: none when suppressed or no mismatch; the
// lines are 1-based, a final line feed of the window not counted.
std::optional<CountMismatchWarning> count_mismatch_warning_for_window(std::string_view text,
                                                                      std::uint64_t start,
                                                                      std::uint64_t end,
                                                                      const SplitCountCheck& check,
                                                                      bool suppress_count_warnings);

// Appends one window's items to `collected`; its first item replaces or is dropped against the
// last collected one when one's white-space-free question contains the other's.
void append_window_items(std::vector<SplitItem>& collected, std::vector<SplitItem> incoming);

// The whole run. More windows than `limit` fail before any request with the over-limit
// message; a text that is one window is split on the calling thread whatever the limit. Every
// failure is an "E-CMD-IMPORT-AI_SPLIT" error; a window's failure has the splitter's text as
// its detail.
std::expected<std::vector<SplitItem>, AppError> structure_text_with_ai(
    std::string_view text, const Provider& provider, std::string_view model,
    bool suppress_count_warnings, std::uint64_t limit,
    const std::function<void(std::string_view)>& progress, const WindowSplitter& split_window);

}  // namespace kovrin::app
