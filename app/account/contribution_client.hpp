// Questions contributed to the maker's cloud: the upload with its duplicate-check hash, the
// withdrawal of one or all, and the list with the number still active. Each command reads the
// stored access token first, makes one request and reshapes the service's reply; nothing is
// kept, retried or refreshed.
//
//   auto created = contribution_create(login_session_store(), backend_api_base(), content);
#pragma once

#include <expected>
#include <string>
#include <variant>

#include "app/error/app_error.hpp"
#include "app/login/session_store.hpp"
#include "base/json/value.hpp"

namespace kovrin::app {

// The argument `target` of contribution_revoke, tagged by `kind`.
struct RevokeTarget {
  struct Single {
    std::string contribution_id;
  };
  struct All {};
  std::variant<Single, All> value;
};
// Reads {"kind":"single","contributionId":…} or {"kind":"all"} (other members ignored).
std::expected<RevokeTarget, std::string> read_revoke_target(const json::Value& value);

std::expected<std::string, AppError> read_contribution_access_token(LoginSessionStore& session);

// The 16 lower-case hex digits of the FNV-1a hash of normalize_dedup_text(body).
std::string contribution_question_hash(std::string_view body);

// The replies to the interface: {contributionId, r2Key, created}, {revoked},
// {contributions, activeCount}.
std::expected<json::Value, AppError> contribution_create(LoginSessionStore& session,
                                                         const std::string& backend_base,
                                                         const json::Value& content);
std::expected<json::Value, AppError> contribution_revoke(LoginSessionStore& session,
                                                         const std::string& backend_base,
                                                         const RevokeTarget& target);
std::expected<json::Value, AppError> contribution_list(LoginSessionStore& session,
                                                       const std::string& backend_base);

}  // namespace kovrin::app
