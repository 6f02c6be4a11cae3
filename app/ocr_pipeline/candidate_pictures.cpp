#include "app/ocr_pipeline/candidate_pictures.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "app/media_store/media_ingest.hpp"
#include "base/text.hpp"

namespace kovrin::app {

OcrPictures sort_ocr_pictures(std::vector<StagedImage> images) {
  OcrPictures out;
  for (StagedImage& image : images) {
    auto& into = validate_media_filename(image.staged_name) ? out.usable : out.unusable;
    into.push_back(std::move(image));
  }
  return out;
}

ParsedSplit without_unusable_pictures(const ParsedSplit& split, const OcrPictures& pictures,
                                      std::vector<std::string>& notes) {
  if (pictures.unusable.empty()) return split;
  ParsedSplit out = split;
  std::erase_if(out.images, [&](const std::string& name) {
    if (resolve_attachment_by_name(name, pictures.usable).kind != AttachmentLookup::Kind::Missing)
      return false;
    if (resolve_attachment_by_name(name, pictures.unusable).kind == AttachmentLookup::Kind::Missing)
      return false;
    notes.push_back(
        fmt::format("图片 {} 的文件名含换行等不能用作文件名的字符，无法暂存，已丢弃（不会写入 "
                    "assets），请人工核查原始文档",
                    debug_quoted(name)));
    return true;
  });
  return out;
}

}  // namespace kovrin::app
