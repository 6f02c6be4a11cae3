// Staging the pictures an imported document refers to: every reference is checked against the
// document's folder, read into memory (at most 20 MiB each, 100 MiB per run) and named by its
// content, "import-<sha256>.<ext>". Nothing is written to disk here; the bytes reach a
// candidate's folder only when a picture is attached to it.
//
//   StagedImageSet set = stage_referenced_images(text, "/home/t/试卷");
//   for (const auto& [reference, why] : set.failures) note(reference, why);
//
// Never fails as a whole: each problem is a Chinese message under its reference. Runs on the
// caller's thread and shares nothing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/import_extract/candidate_builder.hpp"

namespace kovrin::app {

struct StagedImageSet {
  std::vector<StagedImage> images;                        // staging order
  std::unordered_map<std::string, std::string> contents;  // staged name -> bytes
  std::unordered_map<std::string, std::string> failures;  // reference -> why
};

inline constexpr std::uint64_t kMaxStagedImageBytes = 20ull * 1024 * 1024;
inline constexpr std::uint64_t kMaxStagedRunBytes = 100ull * 1024 * 1024;

// Every reference of `text` outside TeX comments, then each valid file name of a closed META
// block's `media` list as "assets/<name>".
StagedImageSet stage_referenced_images(std::string_view text,
                                       const std::filesystem::path& source_dir);

// One reference into `set`; `seen` and `total` are the run's handled references and bytes.
void stage_image_file(StagedImageSet& set, const std::filesystem::path& source_dir,
                      std::string_view reference, std::set<std::string>& seen,
                      std::uint64_t& total);

}  // namespace kovrin::app
