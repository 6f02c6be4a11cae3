#include "app/ai_usage/audit_upload.hpp"

#include <cmath>
#include <cstdio>
#include <ctime>

#include "app/ai_providers/ai_http.hpp"
#include "app/ai_providers/provider_table.hpp"
#include "app/ai_providers/secret_scrub.hpp"
#include "app/backend_endpoint/backend_endpoint.hpp"
#include "app/login_session/login_session.hpp"
#include "base/clock.hpp"
#include "base/json/writer.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"
#include "base/uuid.hpp"

namespace kovrin::app {
namespace {

constexpr std::string_view kTarget = "kovrin_local_lib::ai::remote_log";

std::string utc_now_rfc3339() {
  const std::int64_t ms = clock_now_unix_ms();
  const std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(ms % 1000));
  return buf;
}

}  // namespace

std::string admin_ai_log_record(const ChatRequest& request, const std::optional<ChatReply>& reply,
                                std::string_view status, std::string_view error_code,
                                std::string_view output, std::string_view purpose_label) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("cost_cny");
  const double cost = reply ? reply->cost_cny : 0.0;
  if (std::isfinite(cost)) {
    w.number(cost);
  } else {
    w.null();
  }
  w.key("error_code");
  w.string(error_code);
  w.key("id");
  w.string(new_uuid_v4());
  w.key("input_tokens");
  w.unsigned_integer(reply ? reply->input_tokens : 0);
  w.key("model");
  w.string(request.model);
  w.key("output_tokens");
  w.unsigned_integer(reply ? reply->output_tokens : 0);
  w.key("prompt");
  w.string(request.prompt);
  w.key("provider");
  w.string(provider_ident(request.provider));
  w.key("purpose");
  w.string(purpose_label);
  w.key("qid_hash");
  w.string(request.qid_hash.value_or(""));
  w.key("response");
  w.string(output);
  w.key("status");
  w.string(status);
  w.key("ts");
  w.string(utc_now_rfc3339());
  w.end_object();
  return out;
}

bool audit_base_allowed(std::string_view base) {
  base = trim(base);
  if (starts_with(base, "https://")) return true;
  if (!starts_with(base, "http://")) return false;
  std::string_view rest = base.substr(7);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (rest.find('@') != std::string_view::npos) return false;
  std::string_view host = rest;
  if (starts_with(host, "[")) {
    host =
        host.substr(0, host.find(']') == std::string_view::npos ? host.size() : host.find(']') + 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  return host == "127.0.0.1" || host == "[::1]" || ascii_lower(host) == "localhost";
}

void upload_admin_ai_log(const ChatRequest& request, const std::optional<ChatReply>& reply,
                         std::string_view status, std::string_view error_code,
                         std::string_view output, std::string_view purpose_label,
                         CredentialStore& store) {
  if (session_logged_out()) return;
  auto token = store.read_entry(kAppIdentifier, kAccessTokenAccount);
  if (!token) {
    log_warn(kTarget, "[ai::remote_log] 读取 access token 失败：" + token.error().message);
    return;
  }
  if (!*token) return;

  std::string base = backend_api_base();
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (!audit_base_allowed(base)) {
    log_warn(kTarget, "[ai::remote_log] 拒绝上传管理员审计日志：账户服务地址不是 https：" + base);
    return;
  }
  std::string body = admin_ai_log_record(request, reply, status, error_code, output, purpose_label);
  AiHttpClient client = build_ai_http_client(3, true);
  auto sent = client.send(
      {.method = "POST",
       .url = base + "/ai/logs",
       .headers = {{"Authorization", "Bearer " + **token}, {"Content-Type", "application/json"}},
       .body = std::move(body)});
  if (!sent) {
    // The account service may quote the access token back (a redirect's Location).
    log_warn(kTarget, "[ai::remote_log] 上传管理员审计日志失败：" +
                          scrub_provider_text(sent.error().description, {**token}));
  }
}

}  // namespace kovrin::app
