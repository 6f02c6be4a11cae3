// The audit record of one AI command call, sent to the account service for its administrators:
// POST <account service base>/ai/logs with the user's access token as Bearer token. The record
// holds the full prompt and reply, so it is sent only over https (plain http only to the
// loopback address, for tests); another base is refused with a warning.
//
//   kovrin::app::upload_admin_ai_log(request, reply, "success", "", reply->text, "explain");
//
// Nothing is sent while the session is logged out or without an access token. Every failure
// ends the upload with a warning ("[ai::remote_log] …", target
// kovrin_local_lib::ai::remote_log); nothing is retried or kept, and the caller's result never
// depends on it. Blocks up to 3 seconds per phase of the exchange.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/ai_providers/ai_call.hpp"
#include "base/credential_store.hpp"

namespace kovrin::app {

// The record's compact JSON: cost_cny, error_code, id (a new UUID v4), input_tokens, model,
// output_tokens, prompt, provider, purpose, qid_hash, response (= `output`), status, ts (UTC,
// RFC 3339), in this order. Without a reply the tokens and the cost are 0.
std::string admin_ai_log_record(const ChatRequest& request, const std::optional<ChatReply>& reply,
                                std::string_view status, std::string_view error_code,
                                std::string_view output, std::string_view purpose_label);

// True for an https base, and for an http base whose host is 127.0.0.1, ::1 or localhost.
bool audit_base_allowed(std::string_view base);

void upload_admin_ai_log(const ChatRequest& request, const std::optional<ChatReply>& reply,
                         std::string_view status, std::string_view error_code,
                         std::string_view output, std::string_view purpose_label,
                         CredentialStore& store = system_credential_store());

}  // namespace kovrin::app
