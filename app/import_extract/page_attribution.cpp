/*
 * Maps each split question to a page index by searching normalised page texts, falling back to the
 * question's rank. Pages are normalised once up front and searched in order for each question, so
 * the earliest match wins.
 */
#include "app/import_extract/page_attribution.hpp"

#include <algorithm>
#include <string>

#include "app/ocr/ocr_app_error.hpp"
#include "src/dedup.hpp"

namespace kovrin::app {

std::vector<std::uint32_t> attribute_candidates_to_pages(
    const std::vector<ParsedSplit>& splits, const std::vector<CachedPage>& cached_pages,
    bool context_attached) {
  const std::size_t skip = context_attached ? 1 : 0;
  const std::size_t a = splits.size();
  // This return also keeps `n` at 1 or more, so `n - 1` below cannot wrap around.
  if (cached_pages.size() <= skip) return std::vector<std::uint32_t>(a, 0);
  const std::size_t n = cached_pages.size() - skip;
  std::vector<std::string> pages;
  pages.reserve(n);
  for (std::size_t k = 0; k < n; ++k)
    pages.push_back(normalize_dedup_text(cached_pages[skip + k].text));
  std::vector<std::uint32_t> out;
  out.reserve(a);
  for (std::size_t i = 0; i < a; ++i) {
    const std::string question = normalize_dedup_text(splits[i].question);
    // With 3 questions and 2 pages, the ranks 0, 1 and 2 give 0, 0 and 1.
    std::size_t position = skip + std::min(n - 1, i * n / std::max<std::size_t>(a, 1));
    // An empty string is found in every page, which would pull such questions to the first one.
    if (!question.empty()) {
      const auto found = std::ranges::find_if(
          pages, [&](const std::string& page) { return page.find(question) != std::string::npos; });
      if (found != pages.end()) position = skip + static_cast<std::size_t>(found - pages.begin());
    }
    out.push_back(static_cast<std::uint32_t>(position));
  }
  return out;
}

AppError page_attribution_error() {
  return app_error_from_ocr_error({OcrErrorKind::Failed, "OCR 页组归属索引越界"});
}

}  // namespace kovrin::app
