// The vocabulary of one AI chat call: the request a caller builds, the reply a provider client
// returns, and the one rule that turns a failed HTTP exchange with any provider into an AiError.
//
//   kovrin::app::ChatRequest req{.model = "deepseek-chat", .prompt = "1+1=?",
//                                .provider = {kovrin::app::ProviderKind::deep_seek}};
//   auto reply = kovrin::app::chat_with_provider(req, key, {}, {}, {});
//   if (!reply) show(kovrin::app::ai_error_message(reply.error()));
//
// A chat call never throws on provider behaviour: every failure is one AiError.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "app/ai/ai_error.hpp"
#include "app/ai/provider.hpp"
#include "app/ai_providers/ai_http.hpp"

namespace kovrin::app {

// One chat call. The API key is not part of it; it travels beside the request.
struct ChatRequest {
  std::string model{};                    // sent unchanged
  std::string prompt{};                   // the only message of role "user"
  std::optional<std::string> qid_hash{};  // never sent to a provider
  std::optional<std::string> system_prompt{};
  Provider provider{};
  std::optional<float> temperature{};
  std::optional<std::uint32_t> max_tokens{};
  bool json_mode = false;
  AiPurpose purpose = AiPurpose::explain;
};

// The result of one successful chat call. Provider clients always leave cost_cny at 0.
struct ChatReply {
  std::string text{};
  std::uint32_t input_tokens = 0;
  std::uint32_t output_tokens = 0;
  double cost_cny = 0;
};

// The AiError of one failed exchange: 401 and 403 give Unauthorized, 402 Quota, 429
// RateLimited, 500..599 ServerError, any other status Unknown "HTTP <status>"; a refused
// redirect Unknown carrying the refusal; the client's time limit or a timed-out connection
// give Timeout; everything else Network carrying the client's description.
AiError classify_http_failure(const AiHttpFailure& failure);

// Shorthands for the kinds a client makes itself.
AiError ai_error(AiErrorKind kind, std::string text = {});

}  // namespace kovrin::app
