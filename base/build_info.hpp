// Facts fixed when the program is built.
//
//   std::string_view v = kovrin::build_version();   // "0.7.0-594"
//   std::string_view os = kovrin::kBuildPlatform;    // "linux"
#pragma once

#include <string_view>

namespace kovrin {

// The program's own version text, as the build set it (major.minor.patch, optionally with a
// "-" pre-release part and "+" build metadata).
std::string_view build_version() noexcept;

// The operating system the program is built for, in the lower-case form that records and
// reports carry ("linux", "windows", "macos").
inline constexpr std::string_view kBuildPlatform =
#if defined(__linux__)
    "linux";
#elif defined(_WIN32)
    "windows";
#elif defined(__APPLE__)
    "macos";
#else
    "unknown";
#endif

// The processor architecture the program is built for, as crash reports name it ("x86_64",
// "aarch64", …).
inline constexpr std::string_view kBuildArch =
#if defined(__x86_64__)
    "x86_64";
#elif defined(__aarch64__)
    "aarch64";
#elif defined(__i386__)
    "x86";
#elif defined(__arm__)
    "arm";
#else
        "unknown";
#endif

}  // namespace kovrin
