// The pictures of a recognition that candidates may take. A picture whose name cannot be a file
// name in the inbox (a line break in it, say, from an archive entry named so) could never be
// staged; it is kept away from the candidates, and each candidate whose split names it carries
// a note instead, so that one bad name costs that picture and not the whole import.
//
//   const OcrPictures pictures = sort_ocr_pictures(images);
//   ParsedSplit split = without_unusable_pictures(item.split, pictures, notes);
//   auto [candidate, media] = build_candidate_from_split(split, …, pictures.usable);
//   for (const auto& n : notes) append_candidate_note(candidate, n);
#pragma once

#include <string>
#include <vector>

#include "app/import_extract/candidate_builder.hpp"

namespace kovrin::app {

struct OcrPictures {
  std::vector<StagedImage> usable;    // in the order given
  std::vector<StagedImage> unusable;  // names the media store refuses
};

OcrPictures sort_ocr_pictures(std::vector<StagedImage> images);

// The split without the picture names that mean only an unusable picture, and for each name
// taken out the note "图片 "…" 的文件名含换行等不能用作文件名的字符，无法暂存，已丢弃…" (the name
// quoted with its control characters escaped) appended to `notes`.
ParsedSplit without_unusable_pictures(const ParsedSplit& split, const OcrPictures& pictures,
                                      std::vector<std::string>& notes);

}  // namespace kovrin::app
