// The base address of the built-in OCR services. `KOVRIN_MINERU_BASE` and `KOVRIN_MATHPIX_BASE`
// replace the default address so that scripted runs can be pointed at a local stand-in of the
// service; only an http(s) address whose host is a loopback address (127.0.0.0/8 or [::1]) is
// taken. Any other value is ignored with one warning per variable and process, so a stray
// variable can never send scans or keys to another host.
//
//   const std::string base = kovrin::app::mineru_base_url();   // "https://mineru.net" unless…
#pragma once

#include <string>
#include <string_view>

namespace kovrin::app {

inline constexpr std::string_view kMineruBaseEnv = "KOVRIN_MINERU_BASE";
inline constexpr std::string_view kMathpixBaseEnv = "KOVRIN_MATHPIX_BASE";

// True for "http://" or "https://" followed by a loopback IPv4 literal or "[::1]", then an
// optional port and path.
bool is_loopback_base_url(std::string_view url);

// The variable's value when it is a loopback address, else `fallback`.
std::string service_base_url(std::string_view env_name, std::string_view fallback);

std::string mineru_base_url();
std::string mathpix_base_url();

}  // namespace kovrin::app
