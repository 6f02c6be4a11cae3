/*
 * Splits a text into windows, has the supplied splitter turn each into questions and joins the
 * results in text order. A text that fits one window takes a direct path; otherwise the number of
 * windows is checked against the limit before the splitter runs, and the windows are processed in
 * parallel. Each item carries its window's reply, index and count warning. Joining compares the
 * questions on both sides of a seam, so that one seen by two windows is kept once.
 */
#include "app/import_extract/structuring_run.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "app/import_extract/ai_windows.hpp"
#include "app/import_extract/answer_words.hpp"
#include "app/import_extract/bounded_parallel.hpp"
#include "app/import_store/expected_count.hpp"
#include "base/text.hpp"

namespace kovrin::app {
namespace {

constexpr std::string_view kSplitCode = "E-CMD-IMPORT-AI_SPLIT";
constexpr std::size_t kWindowsInFlight = 4;

// Clamps an offset to the text and moves it back to the start of a UTF-8 character: offset 2 in
// the three-byte "甲" becomes 0.
std::size_t back_to_boundary(std::string_view text, std::size_t at) {
  at = std::min<std::size_t>(at, text.size());
  while (at > 0 && at < text.size() && (static_cast<unsigned char>(text[at]) >> 6) == 2) --at;
  return at;
}

// Builds a comparison key without white space, so "求 $x$" and "求$x$" are equal. It works on whole
// characters, whose length comes from the lead byte; one that trim would shorten is left out.
std::string seam_key(std::string_view question) {
  std::string key;
  for (std::size_t at = 0; at < question.size();) {
    std::size_t len = 1;
    const auto b = static_cast<unsigned char>(question[at]);
    if (b >= 0xF0)
      len = 4;
    else if (b >= 0xE0)
      len = 3;
    else if (b >= 0xC0)
      len = 2;
    // A sequence cut off at the end of the text would otherwise be counted past it.
    len = std::min(len, question.size() - at);
    const std::string_view ch = question.substr(at, len);
    if (trim(ch).size() == ch.size()) key += ch;
    at += len;
  }
  return key;
}

AppError split_error(std::string_view detail) {
  return known_code_error(kSplitCode, std::string(trim_start(detail)));
}

// The full text is needed beside the window because warnings give line numbers in the whole
// document. The reply and the warning are copied into each item, while the questions are moved
// out.
std::expected<std::vector<SplitItem>, AppError> split_one(std::string_view text,
                                                          const SplitWindow& window,
                                                          std::uint64_t index, bool suppress,
                                                          const WindowSplitter& split_window) {
  auto split = split_window(window.text, estimate_expected_count(window.text));
  if (!split) return std::unexpected(split_error(split.error()));
  const auto warning =
      count_mismatch_warning_for_window(text, window.start, window.end, split->check, suppress);
  std::vector<SplitItem> items;
  for (ParsedSplit& q : split->questions) {
    items.push_back(SplitItem{std::move(q), split->reply_json, warning, index});
  }
  return items;
}

}  // namespace

std::optional<CountMismatchWarning> count_mismatch_warning_for_window(
    std::string_view text, std::uint64_t start, std::uint64_t end, const SplitCountCheck& check,
    bool suppress_count_warnings) {
  if (suppress_count_warnings || !check.mismatch) return std::nullopt;
  const std::size_t s = back_to_boundary(text, start);
  const std::size_t e = back_to_boundary(text, end);
  std::size_t h = std::max(s, e);
  if (e > s && text[h - 1] == '\n') --h;
  auto line_of = [&](std::size_t at) {
    return 1 + static_cast<std::uint64_t>(std::count(text.begin(), text.begin() + at, '\n'));
  };
  return CountMismatchWarning{.expected_count = check.expected_count,
                              .actual_count = check.actual_count,
                              .start_line = line_of(s),
                              .end_line = line_of(h),
                              .retry_error = check.retry_error};
}

// Compares only the last collected item with the first incoming one. If one key contains the
// other, they count as the same question and the longer is kept: "求x的值" replaces "求x". At equal
// length the higher confidence wins, and a tie keeps the collected item.
void append_window_items(std::vector<SplitItem>& collected, std::vector<SplitItem> incoming) {
  auto it = incoming.begin();
  if (it != incoming.end() && !collected.empty()) {
    const std::string last = seam_key(collected.back().split.question);
    const std::string first = seam_key(it->split.question);
    // An empty key is contained in every string and would make unrelated questions look equal.
    if (!last.empty() && !first.empty() &&
        (last.find(first) != std::string::npos || first.find(last) != std::string::npos)) {
      const bool replace =
          first.size() > last.size() ||
          (first.size() == last.size() && it->split.confidence > collected.back().split.confidence);
      if (replace) collected.back() = std::move(*it);
      // Skips the incoming item in both cases: it has either replaced the collected one or been
      // dropped.
      ++it;
    }
  }
  collected.insert(collected.end(), std::make_move_iterator(it),
                   std::make_move_iterator(incoming.end()));
}

std::expected<std::vector<SplitItem>, AppError> structure_text_with_ai(
    std::string_view text, const Provider& provider, std::string_view model,
    bool suppress_count_warnings, std::uint64_t limit,
    const std::function<void(std::string_view)>& progress, const WindowSplitter& split_window) {
  if (progress) progress("structuring");
  const std::vector<SplitWindow> windows = split_into_ai_windows(text, provider, model);
  // A single window over the whole text has no seams to join, and the limit is not consulted.
  if (windows.size() == 1 && windows[0].start == 0 && windows[0].end == text.size()) {
    return split_one(text, windows[0], 0, suppress_count_warnings, split_window);
  }
  // Checked before the first request, so a rejected import costs no AI calls.
  if (windows.size() > limit) {
    return std::unexpected(split_error(fmt::format(
        "预计需要 {} 次 AI 调用，超过单次导入上限（{} 次），请手动拆成多个文件后重新拖入",
        windows.size(), limit)));
  }
  // Several windows may be in progress at once, so split_window must tolerate concurrent calls.
  auto per_window = bounded_parallel_map<std::vector<SplitItem>, AppError>(
      windows.size(), kWindowsInFlight,
      [&](std::size_t i) {
        return split_one(text, windows[i], i, suppress_count_warnings, split_window);
      },
      // A malformed reply that throws must not end the program: it fails its window only.
      [](std::size_t i, const std::exception_ptr& e) {
        // The index starts at 0 and the message counts from 1. A null pointer holds no exception
        // to describe, so a fixed sentence takes its place.
        return split_error(
            fmt::format("第 {} 个 AI 窗口拆分时出现内部错误：{}", i + 1,
                        e ? exception_text(e) : "每个批内位置都应在 join 循环中被填充"));
      });
  if (!per_window) return std::unexpected(std::move(per_window.error()));
  std::vector<SplitItem> collected;
  // Joins in window order once the parallel work is done, because the seam check needs
  // neighbouring windows next to each other.
  for (std::vector<SplitItem>& items : *per_window)
    append_window_items(collected, std::move(items));
  return collected;
}

}  // namespace kovrin::app
