#include "app/account/admin_ai_logs.hpp"

#include <algorithm>
#include <cctype>

#include "app/account/maker_service.hpp"
#include "app/login/http_call.hpp"
#include "app/login/oauth_config.hpp"
#include "base/text.hpp"

namespace kovrin::app {
namespace {

void add_pair(std::string& q, std::string_view key, std::string_view value) {
  if (!q.empty()) q += '&';
  q += key;
  q += '=';
  q += percent_encode(value, "*-._", true);
}

// An absolute address: a scheme of letters, digits, "+", "-", "." after a letter, then ":".
bool looks_absolute(std::string_view url, std::string& why) {
  const std::size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) {
    why = "relative URL without a base";
    return false;
  }
  const bool scheme_ok =
      std::isalpha(static_cast<unsigned char>(url[0])) &&
      std::all_of(url.begin(), url.begin() + static_cast<std::ptrdiff_t>(colon), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
      });
  if (!scheme_ok) {
    why = "relative URL without a base";
    return false;
  }
  const std::string_view rest = url.substr(colon + 1);
  if (rest.starts_with("//") && rest.size() > 2 && rest[2] == '/') {
    why = "empty host";
    return false;
  }
  return true;
}

}  // namespace

std::string admin_ai_logs_query_string(const AdminAiLogFilters& f) {
  std::string q;
  const std::pair<std::string_view, const std::optional<std::string>*> texts[] = {
      {"user_id", &f.user_id}, {"provider", &f.provider}, {"status", &f.status}};
  for (const auto& [key, value] : texts)
    if (*value && !is_blank(**value)) add_pair(q, key, **value);
  add_pair(q, "offset", std::to_string(std::max<std::int64_t>(f.offset, 0)));
  add_pair(q, "limit", std::to_string(std::clamp<std::int64_t>(f.limit, 1, 500)));
  return q;
}

std::expected<std::vector<AdminAiLogEntry>, std::string> query_admin_ai_logs(
    LoginSessionStore& session, const std::string& backend_base, const AdminAiLogFilters& filters) {
  auto token = session.read_login_entry(kAccessEntry);
  if (!token) return std::unexpected("读取 access token 失败：" + token.error());
  if (!*token) return std::unexpected(std::string("尚未登录"));
  const std::string address =
      std::string(without_trailing_slashes(backend_base)) + "/admin/ai-logs";
  std::string why;
  if (!looks_absolute(address, why)) return std::unexpected("管理员日志 endpoint 无效：" + why);
  auto url = backend_service_url(backend_base, "/admin/ai-logs");
  if (!url) return std::unexpected("查询管理员日志失败：" + url.error());
  HttpCallRequest request{.method = "GET",
                          .url = *url + "?" + admin_ai_logs_query_string(filters),
                          .headers = {"Authorization: Bearer " + **token},
                          .body = {},
                          .time_limit_seconds = 10,
                          // It carries the access token: a redirect is refused, not followed.
                          .follow_redirects = false};
  auto answer = http_call(request);
  if (!answer) return std::unexpected("查询管理员日志失败：" + answer.error().text);
  if (answer->body_too_large)
    return std::unexpected(std::string("解析管理员日志失败：响应体超过 10 MiB 上限"));
  auto entries = deserialize_admin_ai_log_entries(answer->body);
  if (!entries) return std::unexpected("解析管理员日志失败：" + entries.error().text());
  return std::move(*entries);
}

}  // namespace kovrin::app
