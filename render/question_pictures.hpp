// The pictures of one question as the live preview draws them. A reference is looked up as the
// paper looks it up (find_question_picture: the question's folder, then its assets/, by the
// name as written, Chinese and upper-case names included); a picture found there gets a name of
// the typesetting road's own form, "img-<16 hex digits>.png" (".jpg", ".pdf" by its content),
// in the question's assets/, and the typesetting world maps that name to the file. So the
// preview draws every picture the paper prints, and refuses what the paper refuses.
//
//   QuestionPictures pictures(source_path.parent_path(), qid);
//   const PictureResolver place = pictures.resolver(/*from_main=*/false);
//   auto q = translate_question_to_typst(source, true, &place);   // #image("assets/img-…png")
//   question.pictures = pictures.files();
//
// Reads the file system (a lookup and the first bytes of each picture); not thread-safe.
#pragma once

#include <filesystem>
#include <map>
#include <string>

#include "render/translate_text.hpp"

namespace kovrin::render {

class QuestionPictures {
 public:
  // `folder`: the folder of the question's source; `question_id`: the id whose virtual folder
  // the names lie in.
  QuestionPictures(std::filesystem::path folder, std::string question_id);

  // Places references for the translator, as "assets/<name>" for markup in the question's own
  // file, or with `from_main` as the whole virtual path, for markup in the main source (the
  // answer appendix of a mixed paper). Refusals: "outside" for a path that leaves the
  // question's folders (also through a link), "missing" when the paper finds nothing, "format"
  // for a file that is no PNG, JPEG or PDF. Valid while this object lives.
  PictureResolver resolver(bool from_main);

  // Every name given so far and the canonical file it stands for.
  const std::map<std::string, std::filesystem::path>& files() const noexcept { return files_; }

 private:
  std::expected<std::string, std::string> place(std::string_view reference, bool from_main);

  std::filesystem::path folder_;
  std::filesystem::path canonical_folder_;  // empty when the folder does not resolve
  std::string question_id_;
  std::map<std::string, std::filesystem::path> files_;
};

}  // namespace kovrin::render
