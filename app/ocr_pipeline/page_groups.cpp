/*
 * Turns the unfinished page rows of a job into groups that fit the AI window budget.
 * plan_page_groups first sets busy rows aside, then grows a group greedily from the next claimable
 * page, recounting the joined text at each step, and last tries to put the end of the preceding
 * page in front. Text is normalised before it is counted or joined, while the cached pages copied
 * into a group keep their original text. No state is kept between calls, and the current time is
 * an argument.
 */
#include "app/ocr_pipeline/page_groups.hpp"

#include <fmt/format.h>

#include <utility>

#include "app/import_extract/ai_windows.hpp"
#include "app/import_extract/line_cleaning.hpp"
#include "app/ocr/ocr_app_error.hpp"
#include "base/text.hpp"

namespace kovrin::app {

namespace {

// Uses the Failed kind, so a cache that does not match the rows surfaces under the same error code
// as a failed recognition.
AppError cache_mismatch(std::string message) {
  return app_error_from_ocr_error({OcrErrorKind::Failed, std::move(message)});
}

std::uint64_t windows_of(std::string_view text, const AiModelSelection& selection) {
  std::optional<std::string_view> model;
  if (selection.model) model = *selection.model;
  return count_ai_windows(text, selection.provider, model);
}

// The last `n` characters (scalar values) of `s`, the whole of it when shorter.
std::string last_chars(std::string_view s, std::size_t n) {
  // char_offsets returns one entry more than there are characters. For three 3-byte characters and
  // n = 2, chars is 3 and the cut starts at offsets[1], byte 3, never inside a character.
  const std::vector<std::size_t> offsets = char_offsets(s);
  const std::size_t chars = offsets.size() - 1;
  if (chars <= n) return std::string(s);
  return std::string(s.substr(offsets[chars - n]));
}

// A row is busy while another worker's lease on it has not run out.
bool is_busy(const OcrPageRow& row, std::int64_t now) {
  // A Processing row without a lease counts as held, and a lease ending exactly at `now` is still
  // live.
  return row.status == OcrPageStatus::Processing && (!row.lease_until || *row.lease_until >= now);
}

}  // namespace

std::string join_page_texts(std::string_view a, std::string_view b) {
  const bool a_has = has_non_white_space(a);
  if (a_has && has_non_white_space(b)) return fmt::format("{}\n\n{}", a, b);
  if (a_has) return std::string(a);
  return std::string(b);
}

std::expected<std::vector<CachedPage>, AppError> collect_cached_pages(
    const std::vector<std::uint32_t>& indices, const std::vector<CachedPage>& cached_pages) {
  std::vector<CachedPage> out;
  out.reserve(indices.size());
  for (const std::uint32_t i : indices) {
    if (i >= cached_pages.size()) return std::unexpected(cache_mismatch("OCR 页缓存页索引无效"));
    out.push_back(cached_pages[i]);
  }
  return out;
}

std::expected<PageGroupPlan, AppError> plan_page_groups(const std::vector<CachedPage>& cached_pages,
                                                        const std::vector<OcrPageRow>& page_rows,
                                                        std::int64_t now,
                                                        const AiModelSelection& selection) {
  PageGroupPlan plan;
  std::vector<std::uint32_t> claimable;
  // A busy page leaves a gap in claimable, which later ends the run of consecutive pages there.
  for (const OcrPageRow& row : page_rows) {
    if (is_busy(row, now)) {
      plan.busy_pages.push_back(row.page_index);
    } else {
      claimable.push_back(row.page_index);
    }
  }

  std::size_t pos = 0;
  while (pos < claimable.size()) {
    const std::uint32_t first = claimable[pos];
    if (first >= cached_pages.size()) {
      return std::unexpected(
          cache_mismatch(fmt::format("OCR 页缓存缺少第 {} 页，需重新 OCR", first + 1ULL)));
    }
    std::string text = normalize_line_endings(cached_pages[first].text);
    const std::uint64_t own_windows = windows_of(text, selection);
    // A page too large by itself is reported instead of grouped, and pos must still advance or the
    // loop would not end.
    if (own_windows > kMaxPageGroupWindows) {
      plan.over_limit_pages.push_back({.window_count = own_windows, .page_index = first});
      ++pos;
      continue;
    }

    OcrPageGroup group;
    group.pages.push_back(first);
    ++pos;
    // When the next page does not fit, pos stays on it, so it opens the following group.
    while (group.pages.size() < kMaxPageGroupPages && pos < claimable.size() &&
           claimable[pos] == group.pages.back() + 1) {
      const std::uint32_t next = claimable[pos];
      if (next >= cached_pages.size()) {
        return std::unexpected(cache_mismatch("OCR 页缓存页索引无效"));
      }
      // The candidate is counted as one text, and `text` is replaced only once it fits.
      std::string joined = join_page_texts(text, normalize_line_endings(cached_pages[next].text));
      if (windows_of(joined, selection) > kMaxPageGroupWindows) break;
      group.pages.push_back(next);
      text = std::move(joined);
      ++pos;
    }

    auto pages = collect_cached_pages(group.pages, cached_pages);
    if (!pages) return std::unexpected(std::move(pages.error()));
    group.cached_pages = std::move(*pages);
    group.entry_pages = group.pages;

    // Page 0 has no predecessor, and first - 1 would wrap around.
    if (first > 0 && has_non_white_space(text)) {
      const std::uint32_t prev = first - 1;
      if (prev >= cached_pages.size()) {
        return std::unexpected(cache_mismatch("OCR 页缓存缺少边界上下文页"));
      }
      std::string context =
          last_chars(normalize_line_endings(cached_pages[prev].text), kBoundaryContextChars);
      if (has_non_white_space(context)) {
        std::string with_context = join_page_texts(context, text);
        // The context goes in whole or not at all; no shorter piece is tried.
        if (windows_of(with_context, selection) <= kMaxPageGroupWindows) {
          text = std::move(with_context);
          group.cached_pages.insert(
              group.cached_pages.begin(),
              CachedPage{.page_num = cached_pages[prev].page_num, .text = std::move(context)});
          // The context entry belongs to the group's first page, whose questions it completes.
          group.entry_pages.insert(group.entry_pages.begin(), first);
          group.context_attached = true;
        } else {
          group.context_omitted = true;
        }
      }
    }

    // Counted again because the context may have changed the text.
    group.window_count = windows_of(text, selection);
    group.text = std::move(text);
    plan.groups.push_back(std::move(group));
  }
  return plan;
}

AnswerPairingPlan answer_pairing_plan_from_pages(const std::vector<CachedPage>& cached_pages) {
  std::vector<std::string> texts;
  texts.reserve(cached_pages.size());
  for (const CachedPage& page : cached_pages) texts.push_back(normalize_line_endings(page.text));
  std::vector<PairingPage> pages;
  pages.reserve(texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    pages.push_back({.text = texts[i], .page = static_cast<std::uint32_t>(i)});
  }
  return build_answer_pairing_plan(pages);
}

}  // namespace kovrin::app
