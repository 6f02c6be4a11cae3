// The record arguments of the AI commands as the interface sends them (snake_case keys), read
// from the parsed argument value with the record rules of the JSON codec: keys matched
// exactly, unknown keys skipped, a missing required key refused ("missing field `prompt`"),
// and the same record also accepted as an array of its values in key order.
//
//   auto req = kovrin::app::read_call_request(args["request"]);
//   if (!req) return argument_error("ai_invoke", "request", req.error().text());
//
// Failures are the codec's errors; nothing else is checked here.
#pragma once

#include <expected>

#include "app/ai_assist/ai_invoke.hpp"
#include "app/ai_assist/figure_commands.hpp"
#include "app/ai_providers/ai_call.hpp"
#include "app/ai_usage/ai_log.hpp"
#include "base/json/codec.hpp"
#include "base/json/error.hpp"
#include "base/json/value.hpp"

namespace kovrin::app {

// `provider`, `model`, `prompt`, `purpose` required; then `qid_hash`, `temperature`,
// `max_tokens`, `response_format` ({"type": "json_object"} or null), `system_prompt`.
std::expected<ChatRequest, json::Error> read_call_request(const json::Value& value);

// `provider`, `model`, `prompt` required; then `candidate_qids`, `candidate_qid_hashes`,
// `stats_context` (a boolean), `conversation`, `temperature`, `max_tokens`.
std::expected<RagQueryRequest, json::Error> read_rag_query_request(const json::Value& value);

// Every key optional: `provider`, `purpose`, `status`, `from_ts`, `to_ts`, `sort`, `offset`,
// `limit`; null is the same as absent.
std::expected<LogFilter, json::Error> read_log_filter(const json::Value& value);

// `provider`, `model`, `prompt`, `template_dir`, `cache_dir` required; `qid_hash` optional.
std::expected<FigureRequest, json::Error> read_figure_request(const json::Value& value);

// The descriptors of the four records as read above, for the interface's contract.
extern const json::TypeDesc kCallRequestDesc;
extern const json::TypeDesc kRagQueryRequestDesc;
extern const json::TypeDesc kLogFilterDesc;
extern const json::TypeDesc kFigureRequestDesc;

}  // namespace kovrin::app
