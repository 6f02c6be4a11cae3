// File tests of the OCR batch recovery preview: which files of an interrupted batch are done
// (as stored, and as the operating system names them now) and which paths are OCR sources.
//
//   if (kovrin::app::is_ocr_source_file("扫描/第一页.JPEG")) offer(path);
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/import/batch_rows.hpp"

namespace kovrin::app {

// The stored paths of the done files.
std::set<std::string> done_batch_file_paths(const std::vector<ImportBatchFile>& files);

// The canonical paths of the done files whose stored path is absolute and still exists; the
// others are left out silently.
std::set<std::string> done_batch_file_canonical_paths(const std::vector<ImportBatchFile>& files);

// True when the file name's extension (after its last ".", not the name's first character) is
// pdf, png, jpg or jpeg in any ASCII case.
bool is_ocr_source_file(std::string_view path);

}  // namespace kovrin::app
