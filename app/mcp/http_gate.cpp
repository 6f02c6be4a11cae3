/*
 * Decides whether a request may pass, by token first and by request rate second, and builds the
 * two refusal answers. The two layers carry copies of one rejection log whose limiter and slot are
 * shared pointers, so both draw on the same record budget.
 */
#include "app/mcp/http_gate.hpp"

#include <openssl/crypto.h>

#include <chrono>

namespace kovrin::app {
namespace http = boost::beast::http;
using namespace std::chrono_literals;

bool mcp_http_token_accepted(std::optional<std::string_view> authorization,
                             std::string_view token) noexcept {
  if (!authorization) return false;
  for (char c : *authorization) {
    const auto b = static_cast<unsigned char>(c);
    // Control bytes other than tab and bytes from 0x7f up fail the whole value, wherever they
    // stand; 0xe9 is refused, for example.
    if (!((b >= 0x20 && b <= 0x7e) || b == '\t')) return false;
  }
  constexpr std::string_view kScheme = "Bearer ";
  if (!authorization->starts_with(kScheme)) return false;
  const std::string_view presented = authorization->substr(kScheme.size());
  // Equal lengths are required before the comparison, which reads token.size() bytes from both
  // sides. An empty token matches nothing, not even a bare "Bearer ".
  if (presented.size() != token.size() || token.empty()) return false;
  return CRYPTO_memcmp(presented.data(), token.data(), token.size()) == 0;
}

void record_mcp_http_rejection(const McpHttpRejectionLog& log, std::string_view status) {
  // The budget is tested before posting, so a flood of refusals does not queue a flood of jobs.
  if (!log.limiter->check().admitted) return;
  // The job owns copies of what it needs, since it may run after the gate is gone.
  log.post([library = log.library_path, slot = log.slot, status = std::string(status)] {
    try {
      log_mcp_refused_request(*slot, library, status);
    } catch (...) {
      // Bookkeeping only.
    }
  });
}

McpHttpGateVerdict McpHttpGate::check(std::optional<std::string_view> authorization) const {
  if (!mcp_http_token_accepted(authorization, auth_.token)) {
    record_mcp_http_rejection(auth_.rejections, "unauthorized");
    return {McpHttpGateVerdict::Kind::unauthorized, 0};
  }
  const GcraLimiter::Verdict v = rate_.requests->check();
  if (v.admitted) return {McpHttpGateVerdict::Kind::admitted, 0};
  const std::uint64_t seconds = retry_after_seconds(v.wait);
  record_mcp_http_rejection(rate_.rejections, "rate_limited");
  return {McpHttpGateVerdict::Kind::rate_limited, seconds};
}

McpHttpGate build_mcp_http_gate(std::string token, std::filesystem::path library_path,
                                McpHttpRecordPoster post, GcraLimiter::Clock clock) {
  // The log is copied into the auth layer and then moved into the rate layer; the copy shares its
  // limiter and slot.
  McpHttpRejectionLog log{std::move(library_path), std::make_shared<GcraLimiter>(100ms, 10, clock),
                          std::make_shared<McpCallLogSlot>(), std::move(post)};
  McpHttpAuthGate auth{std::move(token), log};
  McpHttpRateGate rate{std::make_shared<GcraLimiter>(20ms, 50, clock), std::move(log)};
  return McpHttpGate(std::move(auth), std::move(rate));
}

http::response<http::string_body> unauthorized_response(unsigned version) {
  http::response<http::string_body> r{http::status::unauthorized, version};
  r.content_length(0);
  return r;
}

http::response<http::string_body> too_many_requests_response(std::uint64_t seconds,
                                                             unsigned version) {
  http::response<http::string_body> r{http::status::too_many_requests, version};
  r.set("retry-after", std::to_string(seconds));
  r.content_length(0);
  return r;
}

}  // namespace kovrin::app
