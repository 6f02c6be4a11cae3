#include "app/safe_fs/path_guard.hpp"

#include <fmt/core.h>

namespace kovrin::app {

namespace {

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A drive ("C:"), a UNC or device prefix ("\\server", "//?/") or a root of the current drive
// ("\x"): each makes the text name something outside any root on Windows.
bool has_root_prefix(std::string_view p) {
  if (p.size() >= 2 && is_ascii_letter(p[0]) && p[1] == ':') return true;
  return !p.empty() && p[0] == '\\';
}

bool has_parent_component(std::string_view p) {
  std::size_t start = 0;
  while (start <= p.size()) {
    std::size_t end = p.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = p.size();
    if (p.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

std::expected<std::filesystem::path, std::string> join_relative_safely(
    const std::filesystem::path& root, std::string_view relative) {
  if (relative.empty()) return std::unexpected(std::string("路径不能为空"));
  if (relative.find('\0') != std::string_view::npos)
    return std::unexpected(fmt::format("路径含 NUL：{}", relative));
  if (relative.front() == '/') return std::unexpected(fmt::format("不允许绝对路径：{}", relative));
  if (has_root_prefix(relative))
    return std::unexpected(fmt::format("不允许根路径前缀：{}", relative));
  if (has_parent_component(relative))
    return std::unexpected(fmt::format("不允许路径上跳（含 ..）：{}", relative));
  return root / std::filesystem::path(std::string(relative));
}

}  // namespace kovrin::app
