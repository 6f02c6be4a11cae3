/*
 * Gathers the forms in which a call's key may be quoted, whole or as either half, and scrubs the
 * error's message against them; its kind stays as it was.
 */
#include "app/ocr_recognize/error_scrub.hpp"

#include <string_view>
#include <vector>

#include "app/http/secret_scrub.hpp"

namespace kovrin::app {

OcrError scrub_ocr_error(OcrError error, const std::optional<std::string>& api_key) {
  std::vector<std::string_view> keys;
  if (api_key) {
    const std::string_view key = *api_key;
    keys.push_back(key);
    // Splits at the first colon: "a:b:c" gives "a" and "b:c".
    if (const auto colon = key.find(':'); colon != std::string_view::npos) {
      keys.push_back(key.substr(0, colon));
      keys.push_back(key.substr(colon + 1));
    }
  }
  error.message = scrub_provider_text(error.message, keys);
  return error;
}

}  // namespace kovrin::app
