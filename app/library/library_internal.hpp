// Small helpers shared by the library module's sources; not part of its interface.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/text.hpp"

namespace kovrin::app::library_internal {

// True for the characters that a file or folder name may not hold on common systems:
// " * / : < > ? \ | and the control characters (U+0000..U+001F, U+007F..U+009F).
bool is_forbidden_name_char(char32_t c) noexcept;

// `name` with each such character replaced by `with`; everything else, bytes that are not
// UTF-8 included, as it is.
std::string replace_forbidden_name_chars(std::string_view name, char with);

}  // namespace kovrin::app::library_internal
