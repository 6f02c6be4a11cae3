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

std::string frontend_fields_json(const std::optional<json::Value>& fields) {
  if (!fields || fields->is_null()) return {};
  // Objects and arrays are redacted whole; a bare text or number has no key to go by.
  const json::Value safe =
      fields->is_object() || fields->is_array() ? redact_value("fields", *fields) : *fields;
  return json::to_text(safe).value_or(std::string());
}

json::Value log_command(std::string_view level, std::string_view message,
                        const std::optional<json::Value>& fields) {
  const LogLevel l = frontend_level(level);
  if (!log_enabled(l)) return nullptr;
  const std::string context = frontend_fields_json(fields);
  log_record(l, kLogCommandTarget, message, {{"source", "frontend"}, {"fields_json", context}});
  return nullptr;
}

}  // namespace kovrin::app::logging
