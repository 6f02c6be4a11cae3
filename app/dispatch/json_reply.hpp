// A command's answer from the JSON text its module's writer made: the handlers whose module
// writes a result as text (a settings file's form, a record's compact reply) give the value
// read back from that text.
//
//   r.add(command<>("render_settings_get", Runs::async_blocking, [] {
//     return written_reply(render_settings_get(dir), settings_json);   // {"engine":"typst"}
//   }));
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "app/error/app_error.hpp"
#include "base/json/reader.hpp"
#include "base/json/value.hpp"
#include "base/json/writer.hpp"

namespace kovrin::app {

// A reply the handler wrote as JSON text, read back as its value. Our own writers always give
// valid JSON, so the read cannot fail short of a fault, which becomes E-CMD-IO.
inline std::expected<json::Value, AppError> parsed_reply(std::string_view text) {
  auto value = json::parse(text);
  if (!value) {
    return std::unexpected(command_error("E-CMD-IO", "errors.cmd.io", value.error().text()));
  }
  return std::move(*value);
}

// `write` (the handler's text writer) applied to a successful result, read back as its value.
template <class T, class F>
std::expected<json::Value, AppError> written_reply(std::expected<T, AppError> result, F write) {
  if (!result) return std::unexpected(std::move(result.error()));
  return parsed_reply(write(*result));
}

// The same for a writer that streams into a json::Writer (`write(w, value)`).
template <class T, class W>
std::expected<json::Value, AppError> writer_reply(std::expected<T, AppError> result, W write) {
  if (!result) return std::unexpected(std::move(result.error()));
  std::string out;
  json::Writer w(out);
  write(w, *result);
  return parsed_reply(out);
}
template <class T, class W>
std::expected<json::Value, AppError> writer_reply(const T& value, W write) {
  return writer_reply(std::expected<T, AppError>(value), write);
}

}  // namespace kovrin::app
