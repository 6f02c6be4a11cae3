// The hand-off between the web import and its hidden extraction view: the fetched page is put
// in the pending-page table under a fresh 32-hex token, a never-shown view (label
// "import-web-<id>") loads it from the import-web scheme with the extraction script, and the
// first valid result that view sends is the payload. The window shell provides the view through
// WebExtractionHost; this module never includes the shell.
//
//   auto payload = extract_web_page(host, page.text, page.final_url);   // waits up to 30 s
//   if (!payload) return fail(payload.error());   // "E-CMD-IMPORT-WEB_FETCH: 抓取超时…"
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "app/error/app_error.hpp"
#include "app/import_web/web_payload.hpp"

namespace kovrin::app {

// One extraction view as the hand-off asks for it.
struct WebViewRequest {
  std::string label;         // "import-web-" + a fresh question id
  std::string token;         // 32 lower-case hex digits: the page's key in the pending table
  std::string document_url;  // import-web://localhost/<token>/index.html
  std::string script;        // the injected text: source address, then the extraction script
};

// What the window shell offers the web import. Any thread.
class WebExtractionHost {
 public:
  virtual ~WebExtractionHost() = default;
  // The extraction script's text.
  virtual std::string_view extraction_script() const = 0;
  // Every "import-web-result" message of an extraction view: the label of the view that sent
  // it (the shell knows it, the page cannot choose it) and the message's JSON text.
  using ResultListener =
      std::function<void(const std::string& sender_label, const std::string& event_text)>;
  virtual std::uint64_t listen_results(ResultListener listener) = 0;
  virtual void unlisten_results(std::uint64_t id) = 0;
  // Creates the hidden view, with navigation only to its own isolated document; fails with the
  // shell's reason.
  virtual std::expected<void, std::string> open_view(const WebViewRequest& request) = 0;
  // Closes the view of `label` when it still exists.
  virtual void close_view(const std::string& label) = 0;
};

inline constexpr std::chrono::seconds kWebExtractWait{30};

// Runs one extraction: registers the run, opens the view, waits for its payload at most
// `wait` and cleans up (listener, table entries, view) whatever the outcome. Fails with
// "编码原网页地址失败：{}", "打开抓取窗口失败：{}，请检查链接或手动复制
// 粘贴" or "抓取超时（30s 内页面未就绪或无内容），请检查链接或手动复制粘贴" (failure texts of
// E-CMD-IMPORT-WEB_FETCH). Blocks the calling thread during the wait.
std::expected<WebPayload, AppError> extract_web_page(
    WebExtractionHost& host, std::string_view page_text, std::string_view final_url,
    std::chrono::milliseconds wait = kWebExtractWait);

// The result listener: delivers the payload of `event_text` to the run of its label, once.
// Ignored (nothing delivered): text that does not read as a result event, a label that is not
// "import-web-…", a label other than the sender's (logged as a warning), a label no run waits
// for (late, repeated, foreign).
void on_web_result_event(const std::string& sender_label, const std::string& event_text);

// A fresh document token: a random version-4 UUID as 32 lower-case hex digits, no hyphens.
std::string new_document_token();

// The isolated document address of `token` on the import-web scheme.
std::string isolated_document_url(std::string_view token);

}  // namespace kovrin::app
