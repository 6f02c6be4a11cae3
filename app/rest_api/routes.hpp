// What travels with one request of the local REST API through its stages, and the pure rules
// they apply: the route table (method and path to one of seven routes), the path and query of
// a request target, the REST error body, the arguments a GET passes to its tool, the declared
// body length, and the answer to a tool's outcome.
//
//   auto route = match_rest_route("GET", "/api/v1/libraries/%E7%89%A9%E7%90%86/questions");
//   // route->kind == RestRoute::Kind::list_questions, route->lib == "物理"
//   std::string body = rest_error_body("E-CMD-IFACE-RATE", "请求超过限流阈值，请稍后重试");
//
// JSON bodies are compact with the members of every object in ascending byte order.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/mcp_tools/tool_executor.hpp"
#include "base/json/value.hpp"

namespace kovrin::app {

// The largest request body the API reads, in bytes (a body of exactly this size is read).
inline constexpr std::uint64_t kRestBodyLimit = 4194304;

// The refusals' texts.
inline constexpr std::string_view kRestRateMessage = "请求超过限流阈值，请稍后重试";

struct RestRoute {
  enum class Kind {
    list_libraries,
    list_questions,
    get_question,
    search,
    compose,
    create_question,
    lint
  };
  Kind kind = Kind::list_libraries;
  std::string lib;  // percent-decoded; every route but list_libraries
  std::string id;   // percent-decoded; get_question
  friend bool operator==(const RestRoute&, const RestRoute&) = default;
};

// The tool a route runs.
std::string_view rest_route_tool(RestRoute::Kind kind) noexcept;

// What the stages record a refused call with.
struct RequestLogContext {
  std::filesystem::path library_root;
  std::string method;
  std::string path;
  std::chrono::steady_clock::time_point start;
};

// The identity the authentication stage hands on with an admitted request.
struct AuthContext {
  std::string name;  // the token's name as the store holds it
  RestRoute route;
};

// The path of a request target without its query: an origin-form target up to "?" ("/" when
// that is empty), an absolute-form target's path ("/" when it has none), and the empty text for
// a target with no path at all (authority form).
std::string rest_target_path(std::string_view target);
// What follows the first "?" of the target, if any.
std::optional<std::string_view> rest_target_query(std::string_view target);

// The route of a request: `method` exactly "GET" or "POST", the path's leading and trailing
// "/" removed and split at every "/" (empty segments kept), the fixed segments compared before
// any decoding, {lib} and {id} percent-decoded ("%" without two hexadecimal digits stays) and
// read as UTF-8 with U+FFFD for invalid sequences. None: 404.
std::optional<RestRoute> match_rest_route(std::string_view method, std::string_view path);

// {"error":{"code":…,"message":…}} as compact text.
std::string rest_error_body(std::string_view code, std::string_view message);
json::Value rest_error_value(std::string_view code, std::string_view message);

// The folder name of the served library as routes name it: the root's last component after
// trailing separators are dropped, as UTF-8 with U+FFFD for invalid sequences ("" for "/").
std::string served_library_name(const std::filesystem::path& root);

// An unsigned 64-bit decimal number with at most one leading "+" ("+5" is 5); none for an
// empty text, a sign "-", any other character or an overflow.
std::optional<std::uint64_t> parse_rest_unsigned(std::string_view text) noexcept;

// Whether a Content-Length value (visible ASCII or tabs, a number as parse_rest_unsigned reads
// it) declares more than kRestBodyLimit bytes. A value that is no such number does not.
bool declares_too_large_body(std::string_view content_length) noexcept;

// The search arguments of a GET of …/questions from its query string: pairs split at "&"
// (empty pieces skipped) and at their first "=", "+" read as a blank, escapes decoded, a later
// key replacing an earlier one; "query" (or ""), "subject" and "typeFilter" (from `type`; null
// when absent), "limit" (parse_rest_unsigned, null when absent or unreadable).
json::Object rest_list_questions_arguments(std::optional<std::string_view> query);

// The answer to a tool's outcome: 200 with the reply; 404 "未知 tool" for no such tool; for a
// failure, the status and body code of the code its error carries when that is one of the
// tools' refusals (E-MCP-ARGS 400, E-MCP-NOTFOUND 404, E-CMD-IMPORT-LINT 422, each of
// REST_STATUS_OF_CODES), else 500 E-CMD-IFACE-DISPATCH; the failure's text
// (tool_failure_text) is the message, or, for a store failure the tool keeps beneath its own
// code (ToolCallOutcome::beneath), the store's text (coded_error_text).
struct RestAnswer {
  std::uint16_t status = 200;
  json::Value body;
};
RestAnswer rest_tool_answer(const ToolCallOutcome& outcome);
// A refusal of a code of REST_STATUS_OF_CODES with its message.
RestAnswer rest_refusal(std::string_view code, std::string message);

}  // namespace kovrin::app
