// The `log` command: the web interface hands its log records to the back end, which writes
// them into the same structured log as its own records, with the target of this module, the
// field source = "frontend" and the interface's context as redacted JSON text (fields_json).
// The whole record is redacted: the message and every text of the context lose user home paths,
// and the context's values follow the key rules of redact.hpp.
//
//   log_command("Warn", "保存失败", json::parse(R"({"qid":"q-1"})").value());   // replies null
//
// The handler has no failure: a record below the level filter is dropped silently.
#pragma once

#include <optional>
#include <string_view>

#include "base/json/value.hpp"
#include "base/log.hpp"

namespace kovrin::app::logging {

inline constexpr std::string_view kLogCommandTarget = "kovrin_local_lib::logging::commands";

// "trace", "debug", "warn" and "error" in any ASCII letter case; everything else is info.
LogLevel frontend_level(std::string_view level);

// The context as written into fields_json: empty for none or null; an object with every
// member redacted under its own key, keys in ascending byte order; an array redacted element
// by element; any other value redacted under the key "fields"; and in every text the user home
// paths replaced. Compact JSON.
std::string frontend_fields_json(const std::optional<json::Value>& fields);

// The message as written: the user home paths replaced.
std::string frontend_message(std::string_view message);

// Emits the record; the reply is always null.
json::Value log_command(std::string_view level, std::string_view message,
                        const std::optional<json::Value>& fields);

}  // namespace kovrin::app::logging
