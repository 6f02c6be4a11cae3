#include "app/logging/log_command.hpp"

#include "app/logging/redact.hpp"
#include "base/json/writer.hpp"
#include "base/text.hpp"

namespace kovrin::app::logging {

LogLevel frontend_level(std::string_view level) {
  const std::string l = ascii_lower(level);
  if (l == "trace") return LogLevel::Trace;
  if (l == "debug") return LogLevel::Debug;
  if (l == "warn") return LogLevel::Warn;
  if (l == "error") return LogLevel::Error;
  return LogLevel::Info;
}

namespace {

// Every text inside `value` with the user home paths cut out.
json::Value without_user_paths(json::Value value) {
  if (value.is_string()) return redact_user_paths(value.as_string());
  if (value.is_array()) {
    for (json::Value& v : value.as_array()) v = without_user_paths(std::move(v));
  } else if (value.is_object()) {
    for (json::Member& m : value.as_object()) m.value = without_user_paths(std::move(m.value));
  }
  return value;
}

}  // namespace

std::string frontend_fields_json(const std::optional<json::Value>& fields) {
  if (!fields || fields->is_null()) return {};
  // Objects and arrays are redacted member by member under their own keys, a bare value under
  // "fields"; then no text keeps a user's home path.
  const json::Value safe = without_user_paths(redact_value("fields", *fields));
  return json::to_text(safe).value_or(std::string());
}

std::string frontend_message(std::string_view message) { return redact_user_paths(message); }

json::Value log_command(std::string_view level, std::string_view message,
                        const std::optional<json::Value>& fields) {
  const LogLevel l = frontend_level(level);
  if (!log_enabled(l)) return nullptr;
  const std::string context = frontend_fields_json(fields);
  log_record(l, kLogCommandTarget, frontend_message(message),
             {{"source", "frontend"}, {"fields_json", context}});
  return nullptr;
}

}  // namespace kovrin::app::logging
