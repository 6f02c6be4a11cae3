// The folder a question's media belong in: the folder of its source as the library's index
// knows it, where the paper, the handout and the lint look for its pictures. An older library
// or another tool keeps questions outside items/ (questions/<id>/source.kvq); a question the
// index does not know (a new one, being written) has items/<id>.q, where its source goes.
//
//   auto folder = kovrin::app::question_media_folder(library, "q-old-1");
//   if (!folder) return refuse(folder.error());
//   // *folder == library / "questions/q-old-1"; its pictures go into *folder / "assets"
//
// Reads the index only where it exists (a library without one gets no index made here).
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace kovrin::app {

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

}  // namespace kovrin::app
