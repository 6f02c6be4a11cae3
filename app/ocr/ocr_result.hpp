// What recognising one document gives: its page texts, its images and its page counts. The
// recognition flows make it; the OCR page cache stores and reloads it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kovrin::app {

// One page of a recognition result; `page_num` counts from 1.
struct OcrPageText {
  std::string text{};
  std::uint64_t page_num = 0;

  friend bool operator==(const OcrPageText&, const OcrPageText&) = default;
};

// One image of a recognition result: its name in the result archive (separators as stored), a
// flat file name unique among the result's images, and its bytes.
struct MineruImage {
  std::string entry_path{};
  std::string file_name{};
  std::string bytes{};

  friend bool operator==(const MineruImage&, const MineruImage&) = default;
};

// The recognition result of one document.
struct OcrDocumentResult {
  std::string text{};
  std::vector<std::uint64_t> content_page_indices{};
  std::vector<OcrPageText> pages{};
  std::string provider_name{};
  std::vector<MineruImage> images{};
  std::uint64_t source_page_count = 0;
};

}  // namespace kovrin::app
