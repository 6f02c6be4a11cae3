// The administrator's query of the service's AI call log: the stored access token as bearer,
// one GET of "/admin/ai-logs" with the filters as a form-encoded query, the reply read as
// AdminAiLogEntry records in the service's order. No refresh, no retry, no redirect followed
// (the bearer goes to that address only), nothing kept.
//
//   auto entries = query_admin_ai_logs(login_session_store(), backend_api_base(),
//                                      {.user_id = "42", .limit = 20});
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "app/admin_config/admin_ai_log.hpp"
#include "app/login/session_store.hpp"

namespace kovrin::app {

struct AdminAiLogFilters {
  std::optional<std::string> user_id = {};
  std::optional<std::string> provider = {};
  std::optional<std::string> status = {};
  std::int64_t offset = 0;
  std::int64_t limit = 100;
};

// "user_id", "provider", "status" (each only when not blank, sent untrimmed), then "offset"
// (at least 0) and "limit" (1 to 500); form-encoded, blank as "+", "*-._" kept.
std::string admin_ai_logs_query_string(const AdminAiLogFilters& filters);

// The entries, or the message ("尚未登录", "读取 access token 失败：…", "管理员日志 endpoint
// 无效：…", "查询管理员日志失败：…", "解析管理员日志失败：…").
std::expected<std::vector<AdminAiLogEntry>, std::string> query_admin_ai_logs(
    LoginSessionStore& session, const std::string& backend_base, const AdminAiLogFilters& filters);

}  // namespace kovrin::app
