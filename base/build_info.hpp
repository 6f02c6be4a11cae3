// Facts fixed when the program is built.
//
//   std::string_view v = kovrin::build_version();   // "0.7.0-594"
#pragma once

#include <string_view>

namespace kovrin {

// The program's own version text, as the build set it (major.minor.patch, optionally with a
// "-" pre-release part and "+" build metadata).
std::string_view build_version() noexcept;

}  // namespace kovrin
