/*
 * Replaces an error's text with its scrubbed form, matching the call's key if there is one, and
 * keeps the other fields.
 */
#include "app/ai_providers/secret_scrub.hpp"

namespace kovrin::app {

AiError scrub_ai_error(AiError error, std::optional<std::string_view> key) {
  if (key) {
    const std::string_view keys[] = {*key};
    error.text = scrub_provider_text(error.text, keys);
  } else {
    error.text = scrub_provider_text(error.text);
  }
  return error;
}

}  // namespace kovrin::app
