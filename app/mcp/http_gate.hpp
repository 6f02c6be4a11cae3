// The gate in front of the MCP server over HTTP: every request, whatever its method and path,
// must carry the server's token ("Authorization: Bearer <token>", the first such header, byte
// for byte) and fit the server's one request budget (50 per second, bursts of 50, for all
// clients together). Refusals are answered 401 (empty body) or 429 (header "retry-after") and
// recorded as rows ("http", "unauthorized" / "rate_limited") of the library's MCP call log,
// at most 10 at once and then one per 100 ms; the rows are written on a blocking worker and
// never hold a refusal up.
//
//   auto gate = build_mcp_http_gate(token, library, [&](auto job) { pool.post(job); });
//   McpHttpGateVerdict v = gate.check(raw_header_value(raw_head, "Authorization"));
//   if (v.kind == McpHttpGateVerdict::Kind::unauthorized) reply(unauthorized_response(11));
//
// A new gate is built at every server start, so a restarted server begins with full budgets.
#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/sqlite_util/call_logs.hpp"
#include "base/gcra.hpp"

namespace kovrin::app {

// Whether an Authorization value (as sent, with the blanks after it) is "Bearer " and the
// token: visible ASCII and tabs only, "Bearer " with a capital B and one blank, then the token
// with the same length and the same bytes (compared in constant time).
bool mcp_http_token_accepted(std::optional<std::string_view> authorization,
                             std::string_view token) noexcept;

// Hands a job to a blocking worker; the gate never waits for it.
using McpHttpRecordPoster = std::function<void(std::function<void()>)>;

// The pieces both layers share: the rejection-record limiter and the call-log slot.
struct McpHttpRejectionLog {
  std::filesystem::path library_path;
  std::shared_ptr<GcraLimiter> limiter;  // one cell per 100 ms, bursts of 10
  std::shared_ptr<McpCallLogSlot> slot;
  McpHttpRecordPoster post;
};

// Tests the record budget; within it, posts the writing of one row ("http", `status`).
void record_mcp_http_rejection(const McpHttpRejectionLog& log, std::string_view status);

struct McpHttpAuthGate {
  std::string token;  // never empty
  McpHttpRejectionLog rejections;
};

struct McpHttpRateGate {
  std::shared_ptr<GcraLimiter> requests;  // one cell per 20 ms, bursts of 50
  McpHttpRejectionLog rejections;
};

struct McpHttpGateVerdict {
  enum class Kind { admitted, unauthorized, rate_limited };
  Kind kind = Kind::admitted;
  std::uint64_t retry_after = 0;  // seconds, for rate_limited
};

class McpHttpGate {
 public:
  McpHttpGate(McpHttpAuthGate auth, McpHttpRateGate rate)
      : auth_(std::move(auth)), rate_(std::move(rate)) {}

  // The token check, then the request budget; a refusal is recorded (within its budget)
  // before the verdict is returned. A request refused by the token check never uses the
  // request budget.
  McpHttpGateVerdict check(std::optional<std::string_view> authorization) const;

 private:
  McpHttpAuthGate auth_;
  McpHttpRateGate rate_;
};

// Both gates of one server start, sharing one rejection limiter and one empty call-log slot.
// `clock` is the limiters' clock (tests pin it).
McpHttpGate build_mcp_http_gate(std::string token, std::filesystem::path library_path,
                                McpHttpRecordPoster post, GcraLimiter::Clock clock = {});

// 401, empty body, no header of its own beyond the length.
boost::beast::http::response<boost::beast::http::string_body> unauthorized_response(
    unsigned version);
// 429 with "retry-after: <seconds>", empty body.
boost::beast::http::response<boost::beast::http::string_body> too_many_requests_response(
    std::uint64_t seconds, unsigned version);

}  // namespace kovrin::app
