// The OCR page cache of a job, `.index/ocr-page-cache/<job id>/`: the page texts and images of
// its recognition result, so that a resumed job does not call the provider again. A cache is
// built in a temporary folder, published by one rename and never overwritten; one that no
// longer fits the document, provider or page count is refused.
//
//   if (auto w = write_ocr_page_cache(root, job_id, hash, "mineru", result); !w) fail(w.error());
//   auto cached = read_ocr_page_cache(root, job_id, hash, "mineru", 12);  // none: no cache
//
// Failed publications leave a ".<job id>.tmp-…" folder behind only when its removal fails;
// nothing cleans those up later.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/ocr/ocr_records.hpp"
#include "app/ocr/ocr_result.hpp"

namespace kovrin::app {

struct CachedImageFile {
  std::string source_path;
  std::string name;
  std::filesystem::path path;
  friend bool operator==(const CachedImageFile&, const CachedImageFile&) = default;
};

struct OcrPageCacheContents {
  std::vector<CachedPage> pages;
  std::vector<CachedImageFile> images;
};

// A plain file or folder name: not empty, ".", "..", no "/" or "\", and no drive prefix (a
// letter and ":"), refused on every system so that libraries move between them. Else
// "OCR 页缓存 {label} 非法".
std::expected<void, std::string> validate_cache_path_component(std::string_view name,
                                                               std::string_view label);

// Source pages known, content pages 0..n-1, one text per page numbered 1..n in order.
std::expected<void, std::string> check_cacheable_recognition(const OcrDocumentResult& result);

std::expected<void, std::string> write_ocr_page_cache(const std::filesystem::path& library_root,
                                                      std::string_view job_id,
                                                      std::string_view document_hash,
                                                      std::string_view provider_ident,
                                                      const OcrDocumentResult& result);

std::expected<std::optional<OcrPageCacheContents>, std::string> read_ocr_page_cache(
    const std::filesystem::path& library_root, std::string_view job_id,
    std::string_view document_hash, std::string_view provider_ident,
    std::uint64_t source_page_count);

}  // namespace kovrin::app
