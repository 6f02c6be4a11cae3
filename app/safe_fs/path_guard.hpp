// The path guard: joins a relative path that came from outside (a file name in a URL, a
// manifest entry) onto a root folder, refusing every text that could leave the root.
//
//   auto p = kovrin::app::join_relative_safely(question_dir, "sub/a.png");
//   if (!p) return refuse(p.error());   // "不允许路径上跳（含 ..）：../a.png"
//
// Only the text is judged; nothing on disk is read, so a symbolic link inside the root can
// still lead elsewhere: callers that open the result and care check the real path themselves.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace kovrin::app {

// `root` joined with `relative`, without normalising it ("." components and doubled
// separators stay; each backslash becomes "/"), or the refusal, judged by Windows's path
// rules: "路径不能为空" for an empty text, "路径含 NUL：{}" for a NUL byte, "不允许绝对路径：{}"
// for a UNC (\\srv\share, //srv/share), verbatim (\\?\) or device (\\.\) prefix or a drive
// followed by a separator (C:\x, C:/x), "不允许根路径前缀：{}" for a drive without one (C:x)
// or a leading separator (\x, /x), "不允许路径上跳（含 ..）：{}" for a ".." component ("/" and
// backslash both separate), "不允许指向目录的路径（以 . 或分隔符结尾）：{}" for a text whose last
// component is "." or empty (".", "sub/.", "sub/"), which names a folder and never a file.
// Names that merely hold dots ("a..b", "...") and inner "." components ("./a.png") pass. The
// placeholder holds `relative` as given.
std::expected<std::filesystem::path, std::string> join_relative_safely(
    const std::filesystem::path& root, std::string_view relative);

}  // namespace kovrin::app
