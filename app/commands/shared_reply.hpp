// A shared reply as a command's answer: the reply's JSON text read back as a value, or its
// failure value unchanged (and, for replies a handler writes itself, parsed_reply and
// written_reply).
//
//   r.add(command<Arg<"library", std::string>>("folder_tree", Runs::main_thread,
//       [](std::string lib) { return shared_reply(folder_tree(lib), respond_folder_tree); }));
#pragma once

#include <expected>
#include <string_view>
#include <utility>

#include "app/commands/replies.hpp"
#include "app/dispatch/json_reply.hpp"
#include "app/error/app_error.hpp"
#include "base/json/reader.hpp"
#include "base/json/value.hpp"

namespace kovrin::app {

// The reply's text as a value; a text that does not read (never, short of a fault) answers
// the reader's message.
inline std::expected<json::Value, json::Value> reply_value(CommandReply reply) {
  if (!reply) return std::unexpected(std::move(reply.error()));
  auto value = json::parse(*reply);
  if (!value) return std::unexpected(json::Value(value.error().text()));
  return std::move(*value);
}

// `respond` (one of replies.hpp) applied to the handler's result, as the answer.
template <class T, class F>
std::expected<json::Value, json::Value> shared_reply(std::expected<T, AppError> result, F respond) {
  return reply_value(respond(outcome_of(std::move(result))));
}

}  // namespace kovrin::app
