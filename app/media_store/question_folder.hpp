// The folder a question's media belong in: the folder of its source as the library's index
// knows it, where the paper, the handout and the lint look for its pictures. An older library
// or another tool keeps questions outside items/ (questions/<id>/source.kvq); a question the
// index does not know (a new one, being written) has items/<id>.q, where its source goes.
//
//   auto folder = kovrin::app::question_media_folder(library, "q-old-1");
//   if (!folder) return refuse(folder.error());
//   // *folder == library / "questions/q-old-1"; its pictures go into *folder / "assets"
//
// Reads the index only where it exists (a library without one gets no index made here). A
// caller that asks for many questions takes the source from an index it holds open, or keeps
// a QuestionFolderIndex, instead of opening the index for every question.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kovrin::app {

class LibIndex;
class LibraryIndexReaders;

// Whether `path`, with links resolved, lies inside `library`. Question folders arrive through
// packs and sync, so a link inside one may point anywhere. A path not made yet counts by its
// nearest existing parent, whose links are resolved the same way; a library that cannot be
// resolved holds nothing.
bool resolves_inside_library(const std::filesystem::path& library,
                             const std::filesystem::path& path);

// The question's folder, or the refusal of a source the index places outside the library:
// "题目 {id} 的题源 {path} 不在题库内" (a path that climbs out, or a folder that a link leads
// out of). An index that cannot be opened or read counts as not knowing the question.
std::expected<std::filesystem::path, std::string> question_media_folder(
    const std::filesystem::path& library, std::string_view question_id);

// The same with the source read from `index`, an open index of `library`.
std::expected<std::filesystem::path, std::string> question_media_folder(
    const std::filesystem::path& library, std::string_view question_id, LibIndex& index);

// The same for the source path `source` the index holds for the question (relative to the
// library), or none when the index does not know it.
std::expected<std::filesystem::path, std::string> question_media_folder_of_source(
    const std::filesystem::path& library, std::string_view question_id,
    const std::optional<std::string>& source);

// The index of one library as a long-running server keeps it for the folders of the questions
// it is asked about: read-only handles opened on the first question asked while the index
// exists, kept for the next ones, and opened anew when the index file was replaced (a rebuild).
// A library without an index gets none made; where the kept handles cannot be opened (a
// library that cannot be written), each question is looked up as question_media_folder does.
// Safe to use from several threads at once.
class QuestionFolderIndex {
 public:
  explicit QuestionFolderIndex(std::filesystem::path library);
  ~QuestionFolderIndex();
  QuestionFolderIndex(const QuestionFolderIndex&) = delete;
  QuestionFolderIndex& operator=(const QuestionFolderIndex&) = delete;

  const std::filesystem::path& library() const noexcept { return library_; }
  // question_media_folder(library(), question_id).
  std::expected<std::filesystem::path, std::string> folder(std::string_view question_id);

 private:
  std::filesystem::path library_;
  std::unique_ptr<LibraryIndexReaders> readers_;
};

}  // namespace kovrin::app
