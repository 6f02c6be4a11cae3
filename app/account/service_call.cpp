#include "app/account/service_call.hpp"

#include <algorithm>
#include <limits>

#include "app/account/maker_service.hpp"
#include "base/json/reader.hpp"
#include "base/json/writer.hpp"

namespace kovrin::app {

std::expected<json::Value, AppError> handle_service_response(
    const std::expected<HttpCallAnswer, HttpCallFailure>& outcome, const ServiceCodes& codes) {
  auto fail = [&](std::string_view code, std::string detail) {
    return std::unexpected(command_error(code, codes.message_key, std::move(detail)));
  };
  if (!outcome) {
    if (codes.on_transport_failure) codes.on_transport_failure(outcome.error().text);
    return fail(codes.internal_code, "网络请求失败: " + outcome.error().text);
  }
  const HttpCallAnswer& a = *outcome;
  if (a.status < 400) {
    if (a.body_too_large)
      return fail(codes.internal_code, "响应体反序列化失败: 响应体超过 10 MiB 上限");
    // Any JSON value: a key given twice is refused only where a reply's record reads it.
    auto v = json::parse(a.body, json::RepeatedKey::keep_all);
    if (!v) return fail(codes.internal_code, "响应体反序列化失败: " + v.error().text());
    return std::move(*v);
  }
  std::optional<ErrBody> err = a.body_too_large ? std::nullopt : read_err_body(a.body);
  if (!err) {
    if (codes.on_refusal) codes.on_refusal(a.status, std::nullopt);
    return fail(codes.internal_code,
                "服务端返回 " + std::to_string(a.status) + " 且响应体无法解析");
  }
  if (codes.on_refusal) codes.on_refusal(a.status, err->code);
  return fail(codes.by_server_code(err->code), std::move(err->message));
}

std::expected<json::Value, AppError> send_service_request(
    std::string_view base, std::string_view method, std::string_view path, long time_limit_seconds,
    const std::string& token, const std::optional<json::Value>& body, const ServiceCodes& codes) {
  auto url = backend_service_url(base, path);
  if (!url)
    return handle_service_response(
        std::unexpected(HttpCallFailure{HttpCallFailure::Kind::other, 0, url.error(), {}}), codes);
  HttpCallRequest request{.method = std::string(method),
                          .url = *url,
                          .headers = {"Authorization: Bearer " + token},
                          .body = {},
                          .time_limit_seconds = time_limit_seconds,
                          // The request carries the access token, and a 307 or 308 would
                          // post its body again wherever the answer points.
                          .follow_redirects = false,
                          .error_status_fails = false};
  if (body) {
    auto text = json::to_sorted_text(*body);
    if (!text)
      return std::unexpected(command_error(codes.internal_code, codes.message_key,
                                           "请求体序列化失败: " + text.error().message));
    request.headers.push_back("Content-Type: application/json");
    request.body = std::move(*text);
  }
  return handle_service_response(http_call(request), codes);
}

namespace service_json {
namespace {

std::string kind_name(const json::Value& v) {
  switch (v.kind()) {
    case json::ValueKind::null:
      return "null";
    case json::ValueKind::boolean:
      return v.as_bool() ? "boolean `true`" : "boolean `false`";
    case json::ValueKind::integer:
      return "integer `" + std::to_string(v.as_int()) + "`";
    case json::ValueKind::unsigned_integer:
      return "integer `" + std::to_string(v.as_uint()) + "`";
    case json::ValueKind::floating:
      return "floating point `" + std::to_string(v.as_double()) + "`";
    case json::ValueKind::string:
      return "string \"" + v.as_string() + "\"";
    case json::ValueKind::array:
      return "sequence";
    case json::ValueKind::object:
      return "map";
  }
  return "value";
}

std::string invalid(const json::Value& v, std::string_view expected, std::string_view key) {
  return "invalid type: " + kind_name(v) + ", expected " + std::string(expected) + " for `" +
         std::string(key) + "`";
}

std::string missing(std::string_view key) { return "missing field `" + std::string(key) + "`"; }

}  // namespace

std::expected<std::vector<const json::Value*>, std::string> members(
    const json::Value& record, std::initializer_list<std::string_view> keys,
    std::string_view record_name) {
  std::vector<const json::Value*> out(keys.size(), nullptr);
  if (record.is_object()) {
    // One pass over the object in its order: the first member of each key is the field, and a
    // second one of any key fails, so that no field is read from a record that repeats one.
    for (const json::Member& m : record.as_object()) {
      const auto at = std::ranges::find(keys, std::string_view(m.key));
      if (at == keys.end()) continue;
      const json::Value*& slot = out[static_cast<std::size_t>(at - keys.begin())];
      if (slot) return std::unexpected("duplicate field `" + m.key + "`");
      slot = &m.value;
    }
    return out;
  }
  if (record.is_array()) {
    const auto& a = record.as_array();
    for (std::size_t i = 0; i < out.size() && i < a.size(); ++i) out[i] = &a[i];
    return out;
  }
  return std::unexpected("invalid type: " + kind_name(record) + ", expected struct " +
                         std::string(record_name));
}

std::expected<std::string, std::string> string_of(const json::Value* v, std::string_view key) {
  if (!v) return std::unexpected(missing(key));
  if (!v->is_string()) return std::unexpected(invalid(*v, "a string", key));
  return v->as_string();
}

std::expected<bool, std::string> bool_of(const json::Value* v, std::string_view key) {
  if (!v) return std::unexpected(missing(key));
  if (!v->is_bool()) return std::unexpected(invalid(*v, "a boolean", key));
  return v->as_bool();
}

std::expected<std::int64_t, std::string> int_of(const json::Value* v, std::string_view key,
                                                std::int64_t lo, std::int64_t hi) {
  if (!v) return std::unexpected(missing(key));
  if (v->kind() == json::ValueKind::integer) {
    const std::int64_t n = v->as_int();
    if (n >= lo && n <= hi) return n;
  } else if (v->kind() == json::ValueKind::unsigned_integer) {
    const std::uint64_t n = v->as_uint();
    if (hi >= 0 && n <= static_cast<std::uint64_t>(hi)) return static_cast<std::int64_t>(n);
  }
  return std::unexpected(invalid(*v, "an integer in range", key));
}

std::expected<std::uint64_t, std::string> uint_of(const json::Value* v, std::string_view key,
                                                  std::uint64_t hi) {
  if (!v) return std::unexpected(missing(key));
  if (v->kind() == json::ValueKind::unsigned_integer && v->as_uint() <= hi) return v->as_uint();
  return std::unexpected(invalid(*v, "an unsigned integer in range", key));
}

std::expected<std::vector<std::string>, std::string> strings_of(const json::Value* v,
                                                                std::string_view key) {
  if (!v) return std::unexpected(missing(key));
  if (!v->is_array()) return std::unexpected(invalid(*v, "a sequence of strings", key));
  std::vector<std::string> out;
  for (const json::Value& e : v->as_array()) {
    if (!e.is_string()) return std::unexpected(invalid(e, "a string", key));
    out.push_back(e.as_string());
  }
  return out;
}

}  // namespace service_json
}  // namespace kovrin::app
