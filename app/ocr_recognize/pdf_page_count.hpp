// The page count of a recognition source: one for anything not named *.pdf, else the page
// leaves reachable through the PDF's page tree (its Count entries are not trusted).
//
//   auto n = kovrin::app::read_pdf_page_count(source);   // 3, or OcrError FAILED "…"
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "app/ocr/ocr_error.hpp"

namespace kovrin::app {

// `path` decides by its extension alone whether `bytes` (the whole file) are read as a PDF.
// Fails with FAILED "读取 PDF 原始页数失败：…" (not loadable, or a page tree that loops or nests
// too deep) or "PDF 不含可识别页面". Prints nothing.
std::expected<std::uint64_t, OcrError> pdf_page_count_from_bytes(std::string_view path,
                                                                 std::string_view bytes);

// Reads the file at `path` whole, then counts as above; an unreadable file fails with FAILED
// "读取源文件页数失败：…".
std::expected<std::uint64_t, OcrError> read_pdf_page_count(std::string_view path);

}  // namespace kovrin::app
