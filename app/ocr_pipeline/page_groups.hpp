// Cutting the unfinished pages of an OCR job into page groups: runs of consecutive pages whose
// joined text fits the AI window budget, so each group is claimed, structured and completed on
// its own and a crash loses at most the group in progress. A group that starts mid-document
// gets the end of the previous page in front, so a question across the boundary is seen whole.
//
//   auto plan = kovrin::app::plan_page_groups(cached_pages, unfinished_rows, now, selection);
//   if (plan) for (const OcrPageGroup& g : plan->groups) run_group(g);
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/ai/provider.hpp"
#include "app/answer_pairing/pairing_plan.hpp"
#include "app/error/app_error.hpp"
#include "app/ocr/ocr_records.hpp"
#include "app/ocr_jobs/ocr_job_store.hpp"

namespace kovrin::app {

inline constexpr std::uint64_t kMaxPageGroupWindows = 40;  // also the limit of one page
inline constexpr std::size_t kMaxPageGroupPages = 10;
inline constexpr std::size_t kBoundaryContextChars = 400;

// The AI model of the run, as the command arguments give it; it decides how a text is cut into
// AI windows.
struct AiModelSelection {
  std::optional<Provider> provider;
  std::optional<std::string> model;
};

struct OcrPageGroup {
  std::vector<std::uint32_t> pages;  // consecutive, ascending, 1 to 10
  std::string text;                  // boundary context first when attached
  std::vector<CachedPage> cached_pages;
  std::vector<std::uint32_t> entry_pages;  // one page index per cached_pages entry
  std::uint64_t window_count = 0;
  bool context_attached = false;
  bool context_omitted = false;  // a context existed but did not fit the budget

  friend bool operator==(const OcrPageGroup&, const OcrPageGroup&) = default;
};

struct OverLimitPage {
  std::uint64_t window_count = 0;
  std::uint32_t page_index = 0;

  friend bool operator==(const OverLimitPage&, const OverLimitPage&) = default;
};

struct PageGroupPlan {
  std::vector<OcrPageGroup> groups;
  std::vector<OverLimitPage> over_limit_pages;
  std::vector<std::uint32_t> busy_pages;  // held by another worker now
};

// Both texts non-blank: "{a}\n\n{b}"; only `a` non-blank: `a`; otherwise `b` unchanged.
std::string join_page_texts(std::string_view a, std::string_view b);

// Clones of the pages at `indices`, in that order; fails at the first index past the cache.
std::expected<std::vector<CachedPage>, AppError> collect_cached_pages(
    const std::vector<std::uint32_t>& indices, const std::vector<CachedPage>& cached_pages);

// `page_rows`: the job's unfinished rows in ascending page index. Fails (E-CMD-OCR-FAILED) when
// the page cache does not match the rows.
std::expected<PageGroupPlan, AppError> plan_page_groups(const std::vector<CachedPage>& cached_pages,
                                                        const std::vector<OcrPageRow>& page_rows,
                                                        std::int64_t now,
                                                        const AiModelSelection& selection);

// The document's answer-pairing plan over every cached page (line endings normalised, the
// entry's position as page index).
AnswerPairingPlan answer_pairing_plan_from_pages(const std::vector<CachedPage>& cached_pages);

}  // namespace kovrin::app
