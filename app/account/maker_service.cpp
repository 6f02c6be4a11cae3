#include "app/account/maker_service.hpp"

#include <algorithm>
#include <cctype>

#include "app/login/oauth_config.hpp"
#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "base/text.hpp"

namespace kovrin::app {
namespace {

bool starts_with_ci(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  return true;
}

}  // namespace

std::expected<std::string, std::string> backend_service_url(std::string_view base,
                                                            std::string_view path) {
  const std::string_view trimmed = without_trailing_slashes(base);
  if (starts_with_ci(trimmed, "http://")) {
    std::string_view rest = trimmed.substr(7);
    const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (!is_loopback_http_base("http://" + std::string(authority)))
      return std::unexpected("后端地址 " + std::string(base) +
                             " 是明文 http 且不是本机回环地址，拒绝携带登录凭据发送请求");
  }
  return std::string(trimmed) + std::string(path);
}

std::optional<ErrBody> read_err_body(std::string_view body) {
  // Only `code` and `message` may not come twice; other members are ignored, repeats too.
  auto v = json::parse(body, json::RepeatedKey::keep_all);
  if (!v || !v->is_object()) return std::nullopt;
  for (std::string_view key : {"code", "message"})
    if (std::ranges::count(v->as_object(), key, &json::Member::key) > 1) return std::nullopt;
  const json::Value* code = v->find("code");
  const json::Value* message = v->find("message");
  if (!code || !code->is_string() || !message || !message->is_string()) return std::nullopt;
  return ErrBody{code->as_string(), message->as_string()};
}

}  // namespace kovrin::app
