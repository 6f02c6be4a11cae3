// The MinerU result archive: downloaded into memory under a size cap, then read under limits
// against decompression bombs (entry count, declared sizes, ratio, bytes actually produced per
// entry and in all) into the markdown, the best content list's page texts and the images.
//
//   auto bytes = download_result_zip(agent, zip_url, base_is_private);
//   auto archive = parse_mineru_result_zip(*bytes);   // archive->markdown, ->pages, ->images
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "app/import_docs/zip_guard.hpp"  // decode_zip_entry_name
#include "app/ocr/ocr_error.hpp"
#include "app/ocr/ocr_result.hpp"
#include "app/ocr_recognize/mineru_content_list.hpp"
#include "app/ocr_recognize/ocr_http.hpp"

namespace kovrin::app {

struct MineruArchive {
  std::string markdown{};  // never empty
  std::vector<MineruPageText> pages{};
  std::vector<MineruImage> images{};  // in central-directory order
};

inline constexpr std::uint64_t kMineruMaxEntries = 2000;
inline constexpr std::uint64_t kMineruMaxEntryBytes = 50ull * 1024 * 1024;
inline constexpr std::uint64_t kMineruMaxTotalBytes = 300ull * 1024 * 1024;
inline constexpr std::uint64_t kMineruMaxRatio = 100;

// GETs the archive through the recognition call's agent as a guarded request (private targets
// only when the configured service is itself private). Reading stops at 200 MiB, and a longer
// body fails with FAILED "解压 zip 失败：结果 zip 超过 200 MiB 下载上限…". Request failures are
// classified as those of an address the service handed out (no key is sent); a failed body read
// is FAILED "下载 zip 失败：…".
std::expected<std::string, OcrError> download_result_zip(const OcrHttpAgent& agent,
                                                         std::string_view url,
                                                         bool base_is_private);

// Reads the archive bytes. Every failure is FAILED with the texts of the archive read; a
// content list that does not parse is skipped with one warning.
std::expected<MineruArchive, OcrError> parse_mineru_result_zip(std::string_view bytes);

}  // namespace kovrin::app
