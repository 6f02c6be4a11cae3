/*
 * Runs web page extraction in hidden views and passes the results to registered listeners.
 * open_view injects an internals object and the extraction script; what the script emits comes
 * back over a message channel, is checked by read_extraction_message and goes out through deliver.
 * Results are not stored, so a listener has to be registered before the view can post. The mutex
 * guards the listener table alone, while shell calls go to the GTK main thread through on_main.
 */
#include "app/shell/web_extraction.hpp"

#include <glib.h>

#include <chrono>
#include <future>
#include <memory>
#include <vector>

#include "app/shell/navigation.hpp"
#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "base/log.hpp"

namespace kovrin::shell {
namespace {

// Spliced unquoted into the script as a property name, so it must stay a valid JavaScript
// identifier.
constexpr const char* kResultChannel = "kovrinWebResult";
constexpr std::string_view kLogTarget = "kovrin_local_lib::import::web";

// Runs `work` on the GTK main thread (at once when this is that thread) and waits for it; a
// loop that does not answer within 10 s gives nothing.
template <class T>
std::optional<T> on_main(std::function<T()> work) {
  // Shared by the waiting caller and the queued callback, since either may finish first: after a
  // timeout the callback still needs the work and the promise.
  struct Call {
    std::function<T()> work;
    std::promise<T> done;
  };
  auto call = std::make_shared<Call>();
  call->work = std::move(work);
  std::future<T> result = call->done.get_future();
  auto* held = new std::shared_ptr<Call>(call);
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto& c = *static_cast<std::shared_ptr<Call>*>(data);
        c->done.set_value(c->work());
        // The callback must run once only, as a second set_value on the same promise would throw.
        return G_SOURCE_REMOVE;
      },
      held, [](gpointer data) { delete static_cast<std::shared_ptr<Call>*>(data); });
  // A timeout does not withdraw the work. It still runs if the loop gets to it later, so whatever
  // it captures must remain valid beyond this call.
  if (result.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return std::nullopt;
  return result.get();
}

}  // namespace

// The label goes in as a quoted JSON string, so a quote inside it cannot end the literal early.
// `invoke` rejects every other command or event, and also a view without the channel; its resolved
// promise means only that the message was posted, not that it was accepted.
std::string extraction_internals_script(std::string_view label) {
  std::string quoted;
  json::append_quoted(quoted, label);
  return R"JS((() => {
  const channel = window.webkit && window.webkit.messageHandlers &&
    window.webkit.messageHandlers.)JS" +
         std::string(kResultChannel) + R"JS(;
  const label = )JS" +
         quoted +
         R"JS(;
  const internals = Object.freeze({
    metadata: Object.freeze({ currentWindow: Object.freeze({ label }) }),
    invoke(cmd, args) {
      if (cmd !== 'plugin:event|emit' || !channel || !args || args.event !== 'import-web-result')
        return Promise.reject(new Error('command ' + cmd + ' not allowed'));
      channel.postMessage(JSON.stringify({ event: args.event, payload: args.payload }));
      return Promise.resolve(null);
    },
  });
  Object.defineProperty(window, '__KOVRIN_INTERNALS__', { value: internals });
})();
)JS";
}

std::expected<std::string, std::string> read_extraction_message(std::string_view view_label,
                                                                std::string_view message) {
  // Refusing repeated keys means a payload cannot carry two labels, one checked here and another
  // read later.
  auto doc = json::parse(message, json::RepeatedKey::refuse);
  if (!doc) return std::unexpected(doc.error().text());
  if (!doc->is_object()) return std::unexpected(std::string("not an object"));
  const json::Value* event = doc->find("event");
  if (!event || !event->is_string() || event->as_string() != "import-web-result")
    return std::unexpected(std::string("not import-web-result"));
  const json::Value* payload = doc->find("payload");
  if (!payload || !payload->is_object()) return std::unexpected(std::string("no payload object"));
  const json::Value* label = payload->find("label");
  if (!label || !label->is_string() || label->as_string() != view_label)
    return std::unexpected(std::string("label of another view"));
  // Listeners get the payload written out again from the parsed value, without the event wrapper.
  auto text = json::to_text(*payload);
  if (!text) return std::unexpected(text.error().message);
  return std::move(*text);
}

std::uint64_t WebExtractionViews::listen_results(ResultListener listener) {
  std::lock_guard lock(mu_);
  // Ids start at 1 and are not reused, so a late unlisten_results cannot remove someone else's
  // listener.
  listeners_[++next_] = std::move(listener);
  return next_;
}

// An unknown id is ignored. A delivery that has already copied the table may still call the
// listener after this returns.
void WebExtractionViews::unlisten_results(std::uint64_t id) {
  std::lock_guard lock(mu_);
  listeners_.erase(id);
}

void WebExtractionViews::deliver(const std::string& label, const std::string& payload_text) {
  // The listeners are copied and called without the lock, so one may add or remove listeners
  // itself without deadlocking on the non-recursive mutex.
  std::vector<ResultListener> now;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, l] : listeners_) now.push_back(l);
  }
  for (const auto& l : now) l(label, payload_text);
}

std::expected<void, std::string> WebExtractionViews::open_view(const app::WebViewRequest& r) {
  HiddenViewSpec spec;
  spec.label = r.label;
  spec.uri = r.document_url;
  // The internals object is listed ahead of the extraction script, which depends on it to emit its
  // result.
  spec.scripts = {extraction_internals_script(r.label), r.script};
  spec.channel = kResultChannel;
  // The token is copied because the callback outlives the request reference.
  spec.allow_navigation = [token = r.token](std::string_view uri) {
    return is_isolated_document_url(uri, token);
  };
  // Captures `this`, so this object must outlive the views it opens.
  spec.on_message = [this](const std::string& label, const std::string& message) {
    auto payload = read_extraction_message(label, message);
    if (!payload) {
      log_warn(kLogTarget, "[import web] 丢弃抓取窗口的消息：" + payload.error(),
               {{"window", label}});
      return;
    }
    deliver(label, *payload);
  };
  auto opened = on_main<std::expected<void, std::string>>([this, spec = std::move(spec)]() mutable {
    return shell_.open_hidden_view(std::move(spec));
  });
  // An empty outer value means the main loop gave no answer in time; the shell's own error is in
  // the inner value.
  if (!opened) return std::unexpected(std::string("窗口外壳没有响应"));
  return *opened;
}

void WebExtractionViews::close_view(const std::string& label) {
  // The `true` is a dummy, as on_main needs a value to hand back. The label is copied because the
  // work may run after a timeout has ended this call.
  on_main<bool>([this, label] {
    shell_.close_hidden_view(label);
    return true;
  });
}

}  // namespace kovrin::shell
