/*
 * Turns a failed HTTP exchange into the error value a caller sees, dropping the transport's own
 * text wherever the error kind alone tells the reason.
 */
#include "app/ai_providers/ai_call.hpp"

namespace kovrin::app {

AiError classify_http_failure(const AiHttpFailure& failure) {
  switch (failure.kind) {
    case AiHttpFailure::Kind::status: {
      const int s = failure.status;
      if (s == 401 || s == 403) return ai_error(AiErrorKind::Unauthorized);
      if (s == 402) return ai_error(AiErrorKind::Quota);
      if (s == 429) return ai_error(AiErrorKind::RateLimited);
      if (s >= 500 && s <= 599) return ai_error(AiErrorKind::ServerError);
      return ai_error(AiErrorKind::Unknown, "HTTP " + std::to_string(s));
    }
    case AiHttpFailure::Kind::timeout:
      return ai_error(AiErrorKind::Timeout);
    case AiHttpFailure::Kind::redirect:
      return ai_error(AiErrorKind::Unknown, failure.description);
    case AiHttpFailure::Kind::network:
      // Leaving the switch here lets the last return serve network failures, and also a kind
      // outside the enum, so no path ends without an error.
      break;
  }
  return ai_error(AiErrorKind::Network, failure.description);
}

AiError ai_error(AiErrorKind kind, std::string text) {
  AiError e;
  e.kind = kind;
  e.text = std::move(text);
  return e;
}

}  // namespace kovrin::app
