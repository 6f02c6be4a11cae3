/*
 * Picks the done files out of a batch, either by their stored text or by resolving each on disk,
 * and tests by name alone whether a path is an OCR source. The name test never touches the file
 * system.
 */
#include "app/ocr_settings/ocr_batch_files.hpp"

#include <filesystem>
#include <system_error>

#include "base/text.hpp"

namespace kovrin::app {

std::set<std::string> done_batch_file_paths(const std::vector<ImportBatchFile>& files) {
  std::set<std::string> out;
  for (const auto& f : files)
    if (f.status == BatchFileStatus::Done) out.insert(f.file_path);
  return out;
}

std::set<std::string> done_batch_file_canonical_paths(const std::vector<ImportBatchFile>& files) {
  std::set<std::string> out;
  for (const auto& f : files) {
    if (f.status != BatchFileStatus::Done) continue;
    const std::filesystem::path p(f.file_path);
    // A relative path would be resolved against the process's current directory and could name an
    // unrelated file.
    if (!p.is_absolute()) continue;
    // With the error code, a file that is gone is skipped instead of throwing.
    std::error_code ec;
    auto canonical = std::filesystem::canonical(p, ec);
    if (!ec) out.insert(canonical.string());
  }
  return out;
}

bool is_ocr_source_file(std::string_view path) {
  // Trailing separators and "." components do not name a file; the component before them does.
  while (!path.empty()) {
    if (path.back() == '/') {
      path.remove_suffix(1);
    } else if (path == "." || path.ends_with("/.")) {
      // Drops only the dot; the slash goes on the next pass: "p.Jpg/." becomes "p.Jpg/", then
      // "p.Jpg".
      path.remove_suffix(1);
    } else {
      break;
    }
  }
  const auto slash = path.find_last_of('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "..") return false;
  const auto dot = name.find_last_of('.');
  // Refuses "pdf" (no dot), ".png" (leading dot) and "a." (nothing after it).
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return false;
  const std::string ext = ascii_lower(name.substr(dot + 1));
  return ext == "pdf" || ext == "png" || ext == "jpg" || ext == "jpeg";
}

}  // namespace kovrin::app
