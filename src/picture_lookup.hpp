// Where the paper finds a picture that a question names with \includegraphics{<name>}, and
// which names it refuses. The lint looks pictures up here at save time and the live preview
// before it draws one, so that the save warns of exactly the pictures the paper will not find
// and the preview draws every picture the paper prints.
//
//   auto file = kovrin::find_question_picture(folder, "圆.png");   // folder/assets/圆.png
//   if (!file && file.error() == kovrin::PictureLookupFault::missing) warn();
//
// Only reads the file system.
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>

namespace kovrin {

// NUL, an absolute path, a drive or share prefix, a leading "." component or any ".."
// component: a path that would leave the question's folders, which the paper refuses.
bool is_unsafe_media_path(std::string_view path);

enum class PictureLookupFault {
  unsafe,   // a path is_unsafe_media_path refuses
  missing,  // nothing there (or an empty name)
};

// The file behind `reference` (as written between the braces: trimmed here, leading "./"
// dropped) of the question whose folder is `folder`: the folder itself first, then its
// "assets", each as written or, for a name without an extension the graphics driver knows,
// with each of those extensions in the driver's order. Anything but a folder counts as found,
// each candidate with one look at the file system.
std::expected<std::filesystem::path, PictureLookupFault> find_question_picture(
    const std::filesystem::path& folder, std::string_view reference);

}  // namespace kovrin
