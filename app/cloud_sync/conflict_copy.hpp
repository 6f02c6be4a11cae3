// Names that sync tools give to conflicting copies of a file, such as
// "题目 (冲突副本 2024-05-01)" or "q1 (Alice's conflicted copy)".
//
//   if (auto base = kovrin::app::conflict_copy_base_name("q1 (conflicted copy)"))
//     skip_file();   // *base == "q1"
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kovrin::app {

// The base name of a conflict copy: `text` must end in a parenthesised note (only white space
// may follow the closing parenthesis; the last "(" before the last ")" opens it) whose
// lower-cased content contains "conflicted copy", "case conflict", "conflict", "冲突副本" or
// "冲突", and the text before the "(" with trailing white space removed must not be empty;
// that text is returned. Anything else gives none. Never fails.
std::optional<std::string> conflict_copy_base_name(std::string_view text);

}  // namespace kovrin::app
