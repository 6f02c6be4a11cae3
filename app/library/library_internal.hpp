// Small helpers shared by the library module's sources; not part of its interface.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/text.hpp"

namespace kovrin::app::library_internal {

// A random version-4 UUID, lower-case and hyphenated (36 characters).
std::string new_uuid_v4();

// True for a UUID written as 32 hexadecimal digits, hyphenated (8-4-4-4-12), braced
// ("{…}") or as a URN ("urn:uuid:…"), digits in either letter case.
bool is_uuid_text(std::string_view text) noexcept;

// `bytes` with every invalid UTF-8 sequence replaced by U+FFFD.
using kovrin::lossy_utf8;

// The path's native text, invalid sequences replaced.
std::string path_text(const std::filesystem::path& p);

// The operating system's text for an errno value.
std::string errno_text(int err);

// Writes every byte of `bytes` to `fd`, retrying interrupted writes: 0, or the errno of the
// write that failed.
int write_all(int fd, std::string_view bytes);

// True for the characters that a file or folder name may not hold on common systems:
// " * / : < > ? \ | and the control characters (U+0000..U+001F, U+007F..U+009F).
bool is_forbidden_name_char(char32_t c) noexcept;

// `name` with each such character replaced by `with`; everything else, bytes that are not
// UTF-8 included, as it is.
std::string replace_forbidden_name_chars(std::string_view name, char with);

}  // namespace kovrin::app::library_internal
