// Small helpers shared by the library module's sources; not part of its interface.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace kovrin::app::library_internal {

// A random version-4 UUID, lower-case and hyphenated (36 characters).
std::string new_uuid_v4();

// True for a UUID written as 32 hexadecimal digits, hyphenated (8-4-4-4-12), braced
// ("{…}") or as a URN ("urn:uuid:…"), digits in either letter case.
bool is_uuid_text(std::string_view text) noexcept;

// `bytes` with every invalid UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// The path's native text, invalid sequences replaced.
std::string path_text(const std::filesystem::path& p);

// `text` as a JSON string literal: quote, backslash and control characters escaped, every
// other byte (UTF-8 included) written as it is.
std::string json_quote(std::string_view text);

// The operating system's text for an errno value.
std::string errno_text(int err);

}  // namespace kovrin::app::library_internal
