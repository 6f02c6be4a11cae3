// What every client of the maker's web and account services shares: the request address made
// of a base and a path, the refusal to send the access token over plain http to anything but
// this machine, and the service's error body.
//
//   auto url = backend_service_url(backend_api_base(), "/wechat/bind/status");
//   if (!url) return transport_failure(url.error());     // plain http to a remote host
//   auto err = read_err_body(answer.body);                // {"code":…,"message":…} or none
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/value.hpp"

namespace kovrin::app {

// The built-in address of the maker's web service (scheme and host).
inline constexpr std::string_view kBuiltinWebBase = "https://www.kovrin.cn";
inline constexpr std::string_view kWebBaseEnvVar = "KOVRIN_WEB_BASE";

// The address of `path` on the account back end at `base` (trailing "/" removed). The requests
// there carry the user's access token, so a base of plain http is accepted only for a loopback
// host (127.0.0.0/8 or [::1]); any other is refused with a text that names the base.
std::expected<std::string, std::string> backend_service_url(std::string_view base,
                                                            std::string_view path);

// The service's refusal: required string members `code` and `message`, others ignored (also
// when repeated).
struct ErrBody {
  std::string code;
  std::string message;
};
// None when the body is not one such JSON object (a member missing, not a string or given
// twice, text after it).
std::optional<ErrBody> read_err_body(std::string_view body);

}  // namespace kovrin::app
