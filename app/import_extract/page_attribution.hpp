// On which page of an OCR page group each question of the group's AI split stands: the first
// page whose text holds the question's text (both in their duplicate-comparison form), else a
// page chosen in proportion to the question's rank, so unmatched questions spread over the
// group in order.
//
//   auto at = kovrin::app::attribute_candidates_to_pages(splits, group_pages, context_attached);
//   if (at[i] >= entry_pages.size()) return std::unexpected(page_attribution_error());
//
// Pure; never fails.
#pragma once

#include <cstdint>
#include <vector>

#include "app/error/app_error.hpp"
#include "app/import_extract/candidate_builder.hpp"
#include "app/ocr/ocr_records.hpp"

namespace kovrin::app {

// One position into `cached_pages` per split question, in question order. With
// `context_attached` the first entry is the boundary context of the previous group and is
// skipped, unless it is the only entry (then every question gets position 0).
std::vector<std::uint32_t> attribute_candidates_to_pages(
    const std::vector<ParsedSplit>& splits, const std::vector<CachedPage>& cached_pages,
    bool context_attached);

// E-CMD-OCR-FAILED "OCR 页组归属索引越界": a position not smaller than the group's page count.
AppError page_attribution_error();

}  // namespace kovrin::app
