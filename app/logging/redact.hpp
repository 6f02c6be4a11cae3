// Redaction of values before they reach log files, log bundles and crash reports. The rules
// are keyed by the name under which a value is recorded: identifiers become an 8-digit
// digest, secrets and prompts become "[REDACTED]", absolute paths shrink to their last
// component. A separate text rule cuts user home paths out of crash backtraces.
//
//   redact_log_text("api_key", "sk-1")          // "[REDACTED]"
//   redact_log_text("lib_path", "/home/a/x.txt") // "x.txt"
//   redact_user_paths("at /home/a/src/m.cpp:3")  // "at [REDACTED]"
//
// None of these can fail.
#pragma once

#include <string>
#include <string_view>

#include "base/json/value.hpp"

namespace kovrin::app::logging {

inline constexpr std::string_view kRedacted = "[REDACTED]";

// The text under `key` as it may be written: digest keys (qid, email, lib_name, user_email,
// question_id, library_name) give the first 8 hex digits of the text's SHA-256; path keys
// (path, lib_path, file_path, *_path) give the last component of an absolute path (Windows
// drive, UNC and device paths, and paths starting with "/"), or "<path>" when it has none;
// secret keys (token, nonce, prompt, api_key, __nonce, event_nonce, *_token, *_api_key,
// *_prompt) give "[REDACTED]". Keys are compared exactly; the first matching rule decides.
std::string redact_log_text(std::string_view key, std::string_view text);

// `value` redacted as a whole under `key`: texts by redact_log_text, array elements under the
// array's key, object members under their own keys (the object comes out with its keys in
// ascending byte order); numbers, booleans and null unchanged.
json::Value redact_value(std::string_view key, const json::Value& value);

// `text` with every user home path (from "/Users/", "C:\Users\", "/home/" or "\home\" up to
// the next tab, line feed, form feed, carriage return, blank or comma) replaced by
// "[REDACTED]".
std::string redact_user_paths(std::string_view text);

}  // namespace kovrin::app::logging
