// Random UUIDs and the UUID forms a text may take.
//
//   std::string id = kovrin::new_uuid_v4();  // "3f2b…-…", 36 characters
#pragma once

#include <string>
#include <string_view>

namespace kovrin {

// A random version-4 UUID from the system's random source, lower-case and hyphenated
// (36 characters).
std::string new_uuid_v4();

// True for a UUID written as 32 hexadecimal digits, hyphenated (8-4-4-4-12), braced
// ("{…}") or as a URN ("urn:uuid:…"), digits in either letter case.
bool is_uuid_text(std::string_view text) noexcept;

}  // namespace kovrin
