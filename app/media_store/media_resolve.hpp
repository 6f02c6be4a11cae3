// Media path resolution: the file on disk behind a question's media file name, looked up in
// the `assets` folder of the question's folder (that of its source, question_media_folder),
// then in the question folder itself, following a
// `<name>.mediaref` pointer into the shared store, and for a name without a media extension
// trying the image extensions png, jpg, jpeg, gif, svg, webp.
//
//   auto p = kovrin::app::resolve_media_path(library, "q1", "figure1.png");
//   if (!p) return reply(media_resolve_error_code(p.error()));   // "E-MEDIA-NOT-FOUND"
//
// Only reads the file system and the index. Names that would leave the question's folders are
// refused; a result that is a symbolic link leading out of the library counts as not found. The
// question's folder comes from the index the caller holds open where it has one (a server keeps
// a QuestionFolderIndex, the desktop's command the index of its search state): opening the index
// for every file took nine tenths of a resolution.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "app/error/app_error.hpp"
#include "app/index/search_state.hpp"
#include "src/mediaref.hpp"

namespace kovrin::app {

enum class MediaResolveError { InvalidName, NotFound, BrokenMediaref };

// "E-MEDIA-INVALID-NAME", "E-MEDIA-NOT-FOUND", "E-MEDIA-BROKEN-MEDIAREF".
std::string_view media_resolve_error_code(MediaResolveError e) noexcept;
// "errors.media.e_media_invalid_name" and so on.
std::string_view media_resolve_error_key(MediaResolveError e) noexcept;

// How a resolution finds the folder of a question (as question_media_folder does): given the
// question id, its folder or the refusal of a folder outside the library.
using QuestionFolderFinder =
    std::function<std::expected<std::filesystem::path, std::string>(std::string_view)>;

// The existing media file for (question id, file name) under `library`, or why not; the
// question's folder found by `folder_of`.
std::expected<std::filesystem::path, MediaResolveError> resolve_media_path(
    const std::filesystem::path& library, std::string_view question_id, std::string_view file_name,
    const QuestionFolderFinder& folder_of);

// The same with the index opened for this one call.
std::expected<std::filesystem::path, MediaResolveError> resolve_media_path(
    const std::filesystem::path& library, std::string_view question_id, std::string_view file_name);

// The pointer file `pointer` read and parsed as parse_mediaref_text does ("读文件失败：…" when
// it cannot be read), except that a pointer that is a database of the process or of `library`
// (a link to the index) is never opened.
std::expected<MediaRefSidecar, std::string> read_mediaref_pointer(
    const std::filesystem::path& pointer, const std::filesystem::path& library);

// The command `resolve_media`: the resolved path as text, or the command error {code, key,
// detail = code}. The question's folder is read from the index `search` holds when that is the
// index of `library` and no other user holds it right now (a rebuild holds it for as long as it
// builds); otherwise from the index opened for the call.
std::expected<json::Value, AppError> resolve_media(const std::string& library,
                                                   const std::string& question_id,
                                                   const std::string& filename,
                                                   SearchState* search = nullptr);

}  // namespace kovrin::app
