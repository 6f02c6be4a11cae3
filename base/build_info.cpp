/*
 * Turns the version macro into a function and refuses to compile without it.
 */
#include "base/build_info.hpp"

#ifndef KOVRIN_BUILD_VERSION
#error "KOVRIN_BUILD_VERSION is set by base/CMakeLists.txt"
#endif

namespace kovrin {

std::string_view build_version() noexcept { return KOVRIN_BUILD_VERSION; }

}  // namespace kovrin
