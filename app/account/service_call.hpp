// One authenticated request to the maker's account back end and the reading of its answer,
// shared by the WeChat and contribution clients: the bearer header, the JSON body as compact
// text with sorted members, error statuses taken as answers, a success body read as one JSON
// value and a refusal read as the service's error body. Each client names its own codes. A
// success body keeps every member of its objects, repeats included: the record readers below
// refuse a key they read that came twice and never look at the others.
//
//   ServiceCodes codes{"errors.contribution", "E-CONTRIB-INTERNAL", contrib_code};
//   auto value = send_service_request(base, "POST", "/contributions", 30, token, body, codes);
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/error/app_error.hpp"
#include "app/login/http_call.hpp"
#include "base/json/value.hpp"

namespace kovrin::app {

struct ServiceCodes {
  std::string_view message_key;
  std::string_view internal_code;
  // The client's code for the service's `code` (compared exactly).
  std::function<std::string_view(std::string_view server_code)> by_server_code;
  // Called for a transport failure (its text), an unreadable refusal (status, "") and a read
  // refusal (status, the service's code); may be empty.
  std::function<void(std::string_view error)> on_transport_failure;
  std::function<void(long status, std::optional<std::string_view> server_code)> on_refusal;
};

// The answer's JSON value or the client's error.
std::expected<json::Value, AppError> handle_service_response(
    const std::expected<HttpCallAnswer, HttpCallFailure>& outcome, const ServiceCodes& codes);

// Sends `method` to base (trailing "/" removed) + path with "Authorization: Bearer <token>"
// and, with a body, "Content-Type: application/json"; hands the outcome to
// handle_service_response. A base the address rule refuses fails as a transport failure, and
// so does a redirect, which is never followed ("网络请求失败: 拒绝跟随重定向（HTTP 307）").
std::expected<json::Value, AppError> send_service_request(
    std::string_view base, std::string_view method, std::string_view path, long time_limit_seconds,
    const std::string& token, const std::optional<json::Value>& body, const ServiceCodes& codes);

// Readers of the records in the services' replies: an object by key, or an array by position.
// The failure texts follow the JSON record reader's ("missing field `x`", "invalid type: …").
namespace service_json {

// The members of a record, one for each of `keys` (the record's fields in their order): for
// an object the member of that key, for an array the element at that position; a null pointer
// where it is absent. Fails for a value that is neither an object nor an array ("invalid type:
// …, expected struct <record_name>"), and for an object that holds any of `keys` more than once
// ("duplicate field `k`", the key whose repetition comes first), whichever member that is. A
// key outside `keys` may come any number of times.
//
//   auto m = members(reply, {"bound", "categories"}, "ServerBindStatusResponse");
//   if (!m) return fail(m.error());
//   auto bound = bool_of((*m)[0], "bound");
std::expected<std::vector<const json::Value*>, std::string> members(
    const json::Value& record, std::initializer_list<std::string_view> keys,
    std::string_view record_name);
std::expected<std::string, std::string> string_of(const json::Value* v, std::string_view key);
std::expected<bool, std::string> bool_of(const json::Value* v, std::string_view key);
// An integer within [lo, hi]: no fraction or exponent.
std::expected<std::int64_t, std::string> int_of(const json::Value* v, std::string_view key,
                                                std::int64_t lo, std::int64_t hi);
std::expected<std::uint64_t, std::string> uint_of(const json::Value* v, std::string_view key,
                                                  std::uint64_t hi);
std::expected<std::vector<std::string>, std::string> strings_of(const json::Value* v,
                                                                std::string_view key);

}  // namespace service_json

}  // namespace kovrin::app
