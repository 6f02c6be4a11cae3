// The web import's extraction views on the window shell: each is a hidden view of its own
// (Shell::open_hidden_view) at the page's isolated document, with the extraction script and a
// small internals object that gives the script its view's label and one thing to do, emit
// "import-web-result". There is no command bridge and no invoke key in these views; a message
// in another view's name is dropped with a warning. Views are made and closed on the GTK main
// thread whatever thread asks.
//
//   WebExtractionViews host(shell);
//   auto payload = kovrin::app::extract_web_page(host, page.text, page.final_url);
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "app/import_web/web_handoff.hpp"
#include "app/shell/shell.hpp"

namespace kovrin::shell {

// The extraction script, compiled in from web_extract.js.
extern const std::string_view kWebExtractScript;

// The script that defines the internals object of the view labelled `label`.
std::string extraction_internals_script(std::string_view label);

// Reads a message of an extraction view's channel: the text of {event, payload} as the
// internals object posts it. Gives the payload's JSON text when the event is
// "import-web-result" and the payload's "label" is `view_label`, else the reason to drop it.
std::expected<std::string, std::string> read_extraction_message(std::string_view view_label,
                                                                std::string_view message);

class WebExtractionViews : public app::WebExtractionHost {
 public:
  explicit WebExtractionViews(Shell& shell) : shell_(shell) {}

  std::string_view extraction_script() const override { return kWebExtractScript; }
  std::uint64_t listen_results(ResultListener listener) override;
  void unlisten_results(std::uint64_t id) override;
  std::expected<void, std::string> open_view(const app::WebViewRequest& request) override;
  void close_view(const std::string& label) override;

 private:
  void deliver(const std::string& label, const std::string& payload_text);

  Shell& shell_;
  std::mutex mu_;
  std::map<std::uint64_t, ResultListener> listeners_;
  std::uint64_t next_ = 0;
};

}  // namespace kovrin::shell
