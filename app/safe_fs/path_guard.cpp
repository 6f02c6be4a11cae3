#include "app/safe_fs/path_guard.hpp"

#include <fmt/core.h>

namespace kovrin::app {
namespace {

bool is_separator(char c) { return c == '/' || c == '\\'; }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The next component of `p` from `at` up to a separator.
std::string_view component_at(std::string_view p, std::size_t at) {
  std::size_t end = at;
  while (end < p.size() && !is_separator(p[end])) ++end;
  return p.substr(at, end - at);
}

enum class Lead { none, absolute, root_prefix };

// How the text begins by Windows's rules, where the libraries also live: a verbatim
// ("\\?\"), device ("\\.\") or UNC ("\\server\share", either separator) prefix, or a drive
// followed by a separator, names an absolute path; a drive alone ("C:x") or a leading
// separator ("\x", "/x") names a place relative to a drive or its root.
Lead leading_part(std::string_view p) {
  if (p.size() >= 2 && is_separator(p[0]) && is_separator(p[1])) {
    if (p.substr(0, 4) == "\\\\?\\") return Lead::absolute;
    if (p.size() >= 4 && p[2] == '.' && is_separator(p[3])) return Lead::absolute;
    const std::string_view server = component_at(p, 2);
    const std::size_t share_at = 2 + server.size() + 1;
    if (!server.empty() && share_at <= p.size() && !component_at(p, share_at).empty())
      return Lead::absolute;
    return Lead::root_prefix;
  }
  if (p.size() >= 2 && is_ascii_letter(p[0]) && p[1] == ':')
    return p.size() >= 3 && is_separator(p[2]) ? Lead::absolute : Lead::root_prefix;
  if (!p.empty() && is_separator(p[0])) return Lead::root_prefix;
  return Lead::none;
}

bool has_parent_component(std::string_view p) {
  std::size_t start = 0;
  while (start <= p.size()) {
    const std::string_view c = component_at(p, start);
    if (c == "..") return true;
    start += c.size() + 1;
  }
  return false;
}

// Whether the text ends in a "." component or a separator: it then names a folder (the root
// itself for "." alone), never a file, and whoever opens the result would read or write that
// folder.
bool names_a_folder(std::string_view p) {
  if (is_separator(p.back())) return true;
  std::size_t last = p.size();
  while (last > 0 && !is_separator(p[last - 1])) --last;
  return p.substr(last) == ".";
}

}  // namespace

std::expected<std::filesystem::path, std::string> join_relative_safely(
    const std::filesystem::path& root, std::string_view relative) {
  if (relative.empty()) return std::unexpected(std::string("路径不能为空"));
  if (relative.find('\0') != std::string_view::npos)
    return std::unexpected(fmt::format("路径含 NUL：{}", relative));
  switch (leading_part(relative)) {
    case Lead::absolute:
      return std::unexpected(fmt::format("不允许绝对路径：{}", relative));
    case Lead::root_prefix:
      return std::unexpected(fmt::format("不允许根路径前缀：{}", relative));
    case Lead::none:
      break;
  }
  if (has_parent_component(relative))
    return std::unexpected(fmt::format("不允许路径上跳（含 ..）：{}", relative));
  if (names_a_folder(relative))
    return std::unexpected(fmt::format("不允许指向目录的路径（以 . 或分隔符结尾）：{}", relative));
  // "\" separates on Windows, so it does here too: "img\a.png" is the same file everywhere
  // the library travels, never a name with a backslash in it.
  std::string joined(relative);
  for (char& c : joined)
    if (c == '\\') c = '/';
  return root / std::filesystem::path(joined);
}

}  // namespace kovrin::app
