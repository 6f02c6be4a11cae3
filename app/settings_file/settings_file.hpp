// Forgiving reads of small JSON settings and cache files: a record comes back from every read,
// its default value when the file is missing, unreadable or malformed, so a broken file never
// stops the program. Only the two broken cases leave a warning; a missing file is silent. The
// file is never changed by reading.
//
//   auto cache = kovrin::app::read_settings_file("ai_model_list", path, kCacheFileJson);
//
// Warnings (target kovrin_local_lib::settings_file):
//   "[<label>] 读取 <path> 失败，按默认规则降级：<error>"  (no permission, a folder, not UTF-8)
//   "[<label>] <path> 内容非法（<parser message>），按默认规则降级"
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/codec.hpp"

namespace kovrin::app {

// The text of the file, or none (with the warning above when it exists but cannot be read).
std::optional<std::string> read_settings_text(std::string_view label,
                                              const std::filesystem::path& path);

// Logs the malformed-content warning for `path`.
void warn_settings_malformed(std::string_view label, const std::filesystem::path& path,
                             const json::Error& error);

// The record in `path` read as `type` (only white space may follow the value), or T{}.
template <class T>
T read_settings_file(std::string_view label, const std::filesystem::path& path,
                     const json::Type<T>& type) {
  auto text = read_settings_text(label, path);
  if (!text) return T{};
  auto parsed = json::from_text(*text, type);
  if (!parsed) {
    warn_settings_malformed(label, path, parsed.error());
    return T{};
  }
  return std::move(*parsed);
}

}  // namespace kovrin::app
