// The OCR clients' side of the shared scrubber (app/http/secret_scrub.hpp): a recognition
// failure whose message no longer holds the key it was sent with. A service may quote the key
// back (a MinerU "msg", a Mathpix "error", an address it hands out), and the message reaches
// the job's record, the interface and the logs.
//
//   if (!r) return std::unexpected(scrub_ocr_error(std::move(r.error()), api_key));
#pragma once

#include <optional>
#include <string>

#include "app/ocr/ocr_error.hpp"

namespace kovrin::app {

// `error` with its message scrubbed against `api_key` as given and, for a Mathpix key
// "<app_id>:<app_key>", against each of its two halves.
OcrError scrub_ocr_error(OcrError error, const std::optional<std::string>& api_key);

}  // namespace kovrin::app
