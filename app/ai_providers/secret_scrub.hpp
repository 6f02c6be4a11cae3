// The AI clients' side of the shared scrubber (app/http/secret_scrub.hpp): an AiError whose text
// is scrubbed against the call's key.
//
//   if (!reply) return std::unexpected(scrub_ai_error(std::move(reply.error()), key));
#pragma once

#include <optional>
#include <string_view>

#include "app/ai/ai_error.hpp"
#include "app/http/secret_scrub.hpp"

namespace kovrin::app {

// `error` with its text scrubbed against `key` (none: the shape rules only).
AiError scrub_ai_error(AiError error, std::optional<std::string_view> key);

}  // namespace kovrin::app
