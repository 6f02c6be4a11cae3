// What the extraction script sends back: the event "import-web-result" with {label, payload},
// the payload {text, images: [{url, filename}], title}; and the text injected into the
// extraction view ahead of the script, which carries the fetched page's final address.
//
//   auto event = kovrin::app::read_web_result_event(text);   // refuses repeated keys
//   if (event) deliver(event->label, std::move(event->payload));
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "app/error/app_error.hpp"
#include "app/import/preview_records.hpp"  // WebImage

namespace kovrin::app {

struct WebPayload {
  std::string text;
  std::vector<WebImage> images;  // in document order
  std::string title;
  bool operator==(const WebPayload&) const = default;
};

struct WebResultEvent {
  std::string label;  // of the view that sent it
  WebPayload payload;
};

// Reads the event's JSON text. Unknown keys are ignored; a repeated key anywhere, a missing
// "label", "payload", "text", "url" or "filename", or a value of the wrong type fails with the
// reader's reason.
std::expected<WebResultEvent, std::string> read_web_result_event(std::string_view text);

// "globalThis.__KOVRIN_IMPORT_SOURCE_URL__ = " + the address as a JSON string + ";\n" + the
// script. Fails with the web import's error "编码原网页地址失败：{reason}" when the address
// cannot be written as JSON.
std::expected<std::string, AppError> build_web_extract_script(std::string_view final_url,
                                                              std::string_view script);

}  // namespace kovrin::app
