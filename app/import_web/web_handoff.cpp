/*
 * Runs one extraction by tying a waiting thread to a message from the hidden view. Two
 * process-wide tables connect them: the page text under a token, which the view's address carries,
 * and a result slot under the view's label. extract_web_page fills both, starts listening, opens
 * the view and sleeps on the slot. on_web_result_event takes the slot out of its table and wakes
 * the sleeper, so a second message with that label finds nothing.
 */
#include "app/import_web/web_handoff.hpp"

#include <fmt/format.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "app/app_manifest/app_manifest.hpp"
#include "app/import/pending_pages.hpp"
#include "app/import_web/web_url.hpp"
#include "base/log.hpp"
#include "base/poison_mutex.hpp"
#include "base/random.hpp"
#include "src/ids.hpp"

namespace kovrin::app {
namespace {

constexpr std::string_view kLabelPrefix = "import-web-";
constexpr std::string_view kLogTarget = "kovrin_local_lib::import::web";

// The sending end of one run's result channel: the first payload counts.
struct ResultSlot {
  // Guards payload and closed; both change under it, so the waiter cannot miss a wake-up.
  std::mutex mu;
  std::condition_variable cv;
  std::optional<WebPayload> payload;
  bool closed = false;
  void send(WebPayload p) {
    {
      std::lock_guard lock(mu);
      if (payload || closed) return;
      payload = std::move(p);
    }
    cv.notify_all();
  }
  void close() {
    {
      std::lock_guard lock(mu);
      closed = true;
    }
    cv.notify_all();
  }
};

using PendingResults = PoisonMutex<std::map<std::string, std::shared_ptr<ResultSlot>, std::less<>>>;

PendingResults& pending_results() {
  static auto* table = new PendingResults;  // never destroyed: listeners may run late
  return *table;
}

// When lock() reports an error, the guard inside that error is used, so the table stays usable
// after the mutex was poisoned.
template <class Table>
auto& held_value(Table& held) {
  return held ? **held : *held.error().guard;
}

// Finds and removes under one lock, so of several callers with the same label one gets the slot
// and the others get null.
std::shared_ptr<ResultSlot> take_pending(std::string_view label) {
  auto held = pending_results().lock();
  auto& map = held_value(held);
  auto it = map.find(label);
  if (it == map.end()) return nullptr;
  auto slot = std::move(it->second);
  map.erase(it);
  return slot;
}

void remove_page(std::string_view token) {
  auto held = pending_web_pages().lock();
  auto& pages = held_value(held);
  if (auto it = pages.find(token); it != pages.end()) pages.erase(it);
}

const std::string kTimeout = "抓取超时（30s 内页面未就绪或无内容），请检查链接或手动复制粘贴";

}  // namespace

std::string new_document_token() {
  std::string bytes = os_random_bytes(16);
  // Sets the UUID version and variant bits: in byte 6, AB becomes 4B; in byte 8, FF becomes BF.
  bytes[6] = static_cast<char>((static_cast<unsigned char>(bytes[6]) & 0x0F) | 0x40);
  bytes[8] = static_cast<char>((static_cast<unsigned char>(bytes[8]) & 0x3F) | 0x80);
  std::string out;
  for (char c : bytes) out += fmt::format("{:02x}", static_cast<unsigned char>(c));
  return out;
}

std::string isolated_document_url(std::string_view token) {
  return fmt::format("{}/{}/index.html", custom_scheme_origin("import-web"), token);
}

void on_web_result_event(const std::string& sender_label, const std::string& event_text) {
  auto event = read_web_result_event(event_text);
  if (!event) return;
  if (!event->label.starts_with(kLabelPrefix)) return;
  // Must come before take_pending: a message with another view's label would otherwise use up that
  // run's slot.
  if (event->label != sender_label) {
    log_warn(kLogTarget, "[import web] 忽略其他窗口冒名发来的抓取结果",
             {{"sender", sender_label}, {"label", event->label}});
    return;
  }
  if (auto slot = take_pending(event->label)) slot->send(std::move(event->payload));
}

std::expected<WebPayload, AppError> extract_web_page(WebExtractionHost& host,
                                                     std::string_view page_text,
                                                     std::string_view final_url,
                                                     std::chrono::milliseconds wait) {
  WebViewRequest req;
  req.label = std::string(kLabelPrefix) + new_question_id(false);
  req.token = new_document_token();
  req.document_url = isolated_document_url(req.token);
  // Built before anything is registered, so a failure here can return without cleaning up.
  auto script = build_web_extract_script(final_url, host.extraction_script());
  if (!script) return std::unexpected(script.error());
  req.script = std::move(*script);

  // Slot, page and listener must be in place before open_view, as the view may load its page and
  // answer before that call returns. The shared pointer keeps the slot alive for a listener that
  // has already taken it from the table.
  auto slot = std::make_shared<ResultSlot>();
  {
    auto held = pending_results().lock();
    held_value(held).insert_or_assign(req.label, slot);
  }
  {
    auto held = pending_web_pages().lock();
    held_value(held).insert_or_assign(req.token, std::string(page_text));
  }
  const std::uint64_t listener = host.listen_results(&on_web_result_event);
  auto clean_up = [&] {
    host.unlisten_results(listener);
    if (auto left = take_pending(req.label)) left->close();
    remove_page(req.token);
  };
  if (auto opened = host.open_view(req); !opened) {
    clean_up();
    return std::unexpected(web_fetch_failure(
        fmt::format("打开抓取窗口失败：{}，请检查链接或手动复制粘贴", opened.error())));
  }

  std::optional<WebPayload> payload;
  {
    // Counted from after the view has opened. The fixed deadline keeps early wake-ups from
    // lengthening the wait.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    std::unique_lock lock(slot->mu);
    slot->cv.wait_until(lock, deadline, [&] { return slot->payload || slot->closed; });
    // Still empty after a time-out. A result that arrives from here on is dropped, even if its
    // listener already holds the slot.
    payload = std::move(slot->payload);
  }
  clean_up();
  host.close_view(req.label);
  if (!payload) return std::unexpected(web_fetch_failure(kTimeout));
  return std::move(*payload);
}

}  // namespace kovrin::app
