/*
 * Carries named events with JSON payloads to the pages, both from the back end and from other
 * pages. Either way ends in deliver_event, which runs a script in the target view's bridge world
 * if that page listens for the name. The back end's way checks the label under the core's lock and
 * then posts to the main thread, while a page's command delivers directly. Listen and unlisten
 * maintain the listener table that deliver_event consults.
 */
#include "app/shell/shell_page_events.hpp"

#include <webkit2/webkit2.h>

#include <mutex>
#include <utility>
#include <vector>

#include "app/shell/bridge.hpp"
#include "app/shell/shell_common.hpp"
#include "app/shell/shell_impl.hpp"
#include "base/json/writer.hpp"

namespace kovrin::shell {
namespace internal {

// Success means the event was queued, not that a page received it: the window may close before the
// task runs, or its page may not listen for the name.
std::expected<void, std::string> ShellEvents::emit_to(std::string_view window_label,
                                                      std::string_view event_name,
                                                      const json::Value& payload) {
  if (!valid_event_name(event_name))
    return std::unexpected("事件名无效：" + std::string(event_name));
  // Serialised on the calling thread, so the posted task owns its text and does not refer to the
  // caller's `payload`.
  auto text = json::to_text(payload);
  if (!text) return std::unexpected(text.error().message);
  {
    // `live` is the set of labels that may be read off the main thread, under this lock. The lock
    // is released before posting.
    std::lock_guard lock(core_->mu);
    if (!core_->live.contains(window_label))
      return std::unexpected("没有标签为 " + std::string(window_label) + " 的窗口");
  }
  // The views are copied into strings because the caller's text may be gone when the task runs,
  // and the shared core stays alive with the task even if the shell has ended.
  post_to_main([core = core_, label = std::string(window_label), name = std::string(event_name),
                text = std::move(*text)] {
    if (core->impl != nullptr) deliver_event(*core->impl, label, name, text);
  });
  return {};
}

void deliver_event(Shell::Impl& impl, std::string_view label, const std::string& event,
                   const std::string& payload) {
  // Looked up afresh because a posted event can arrive after its window has gone; it is then
  // dropped silently.
  ShellWindow* w = impl.find(label);
  if (w == nullptr || !impl.listeners.listens(w->label, event)) return;
  std::string script = event_delivery_script(event, payload);
  webkit_web_view_evaluate_javascript(w->view, script.data(), static_cast<gssize>(script.size()),
                                      kBridgeWorld, nullptr, nullptr, nullptr, nullptr);
}

// Keep these keys in step with the branches of answer_event_command: a key accepted here but not
// handled there would fall through without an answer.
bool is_event_command(std::string_view key) noexcept {
  return key == "plugin:event|listen" || key == "plugin:event|unlisten" ||
         key == "plugin:event|emit" || key == "plugin:event|emit_to";
}

void answer_event_command(Shell::Impl& impl, ShellWindow& w, std::string_view key,
                          const json::Value& args,
                          const std::shared_ptr<app::Responder>& responder) {
  auto fail = [&](std::string text) { responder->reject(json::Value(std::move(text))); };
  if (key == "plugin:event|listen") {
    const json::Value* event = args.find("event");
    if (!event || !event->is_string() || !valid_event_name(event->as_string()))
      return fail("事件名无效：只能含字母、数字和 - / : _");
    responder->resolve(json::Value(impl.listeners.listen(w.label, event->as_string())));
  } else if (key == "plugin:event|unlisten") {
    const json::Value* event = args.find("event");
    const json::Value* id = args.find("eventId");
    if (!event || !event->is_string() || !id || id->kind() != json::ValueKind::unsigned_integer)
      return fail("unlisten 需要 event 和 eventId");
    // The label comes from the calling window, not from the arguments, so a page can remove just
    // its own subscriptions.
    impl.listeners.unlisten(w.label, event->as_string(), id->as_uint());
    responder->resolve(json::Value(nullptr));
  } else if (key == "plugin:event|emit" || key == "plugin:event|emit_to") {
    auto emit = read_emit_request(w.label, args, key == "plugin:event|emit_to");
    if (!emit) return fail(emit.error());
    auto text = json::to_text(emit->payload);
    if (!text) return fail(text.error().message);
    // A targeted event goes to that one page and skips the page_event handler. The command
    // resolves with null even if the target does not exist or does not listen.
    if (emit->target) {
      deliver_event(impl, *emit->target, emit->event, *text);
    } else {
      // The labels are copied first, so the delivery loop does not depend on impl.windows staying
      // unchanged. The emitting window is among them and gets its own event if it listens.
      std::vector<std::string> labels;
      for (auto& other : impl.windows) labels.push_back(other->label);
      for (const auto& l : labels) deliver_event(impl, l, emit->event, *text);
      if (impl.page_event) impl.page_event(w.label, emit->event, emit->payload);
    }
    responder->resolve(json::Value(nullptr));
  }
}

}  // namespace internal

void Shell::on_page_event(
    std::function<void(const std::string&, const std::string&, const json::Value&)> handler) {
  impl_->page_event = std::move(handler);
}

app::AppHandle& Shell::app_handle() noexcept { return impl_->events; }

}  // namespace kovrin::shell
