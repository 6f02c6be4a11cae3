#include "app/shell/shell_page_calls.hpp"

#include <webkit2/webkit2.h>

#include <exception>
#include <memory>
#include <utility>

#include "app/shell/navigation.hpp"
#include "app/shell/shell_commands.hpp"
#include "app/shell/shell_common.hpp"
#include "app/shell/shell_impl.hpp"
#include "base/json/writer.hpp"
#include "base/log.hpp"

namespace kovrin::shell::internal {
namespace {

void on_answered(GObject* view, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (error != nullptr) {
    log_warn(kTarget, std::string("an answer did not reach the page: ") + error->message);
    g_error_free(error);
  }
  if (value != nullptr) g_object_unref(value);
}

// Settles a page's call in the bridge world of the window `label`, when it still exists.
void answer(Shell::Impl& impl, std::string_view label, const std::string& doc, std::uint64_t call,
            bool ok, std::string text) {
  ShellWindow* w = impl.find(label);
  if (w == nullptr || w->view == nullptr) return;
  // GVariant strings are UTF-8; JSON text of the back end is, but a stray byte must not
  // lose the answer.
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
    g_autofree char* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
    text = valid;
  }
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&args, "{sv}", "doc", g_variant_new_string(doc.c_str()));
  g_variant_builder_add(&args, "{sv}", "call", g_variant_new_double(static_cast<double>(call)));
  // WebKit takes text and numbers as arguments, not booleans.
  g_variant_builder_add(&args, "{sv}", "ok", g_variant_new_double(ok ? 1 : 0));
  g_variant_builder_add(&args, "{sv}", "value", g_variant_new_string(text.c_str()));
  // Held here: WebKit only reads the arguments and leaves a floating reference floating.
  GVariant* values = g_variant_ref_sink(g_variant_builder_end(&args));
  webkit_web_view_call_async_javascript_function(
      w->view, kAnswerBody.data(), static_cast<gssize>(kAnswerBody.size()), values, kBridgeWorld,
      nullptr, nullptr, on_answered, nullptr);
  g_variant_unref(values);
}

// The one answer of a page's call, from any thread. The answer goes to the page as a script in
// the bridge world on the main thread (see relay_script for why not as the message's reply).
class PageResponder final : public app::Responder {
 public:
  PageResponder(std::shared_ptr<BridgeCore> core, std::string label, std::string doc,
                std::uint64_t call)
      : core_(std::move(core)), label_(std::move(label)), doc_(std::move(doc)), call_(call) {}
  // A call dropped unanswered is settled, so the page does not wait for it forever.
  ~PageResponder() override { finish(false, quoted("命令没有给出回答")); }
  void resolve(json::Value result) override {
    auto text = json::to_text(result);
    if (!text) {
      finish(false, quoted(text.error().message));
      return;
    }
    finish(true, std::move(*text));
  }
  void resolve_bytes(std::string bytes) override {
    if (done_.load()) return;
    // Stored before the answer leaves, so the page's fetch always finds it.
    std::string path = core_->bytes.add(std::move(bytes));
    finish(true, "{\"__kovrinBytes\":" + quoted(app::app_origin() + path) + "}");
  }
  void reject(json::Value error) override {
    auto text = json::to_text(error);
    finish(false, text ? std::move(*text) : quoted(text.error().message));
  }

 private:
  void finish(bool ok, std::string text) {
    if (done_.exchange(true)) return;  // a second answer is ignored
    post_to_main([core = core_, label = label_, doc = doc_, call = call_, ok,
                  text = std::move(text)]() mutable {
      if (core->impl != nullptr) answer(*core->impl, label, doc, call, ok, std::move(text));
    });
  }
  std::shared_ptr<BridgeCore> core_;
  std::string label_;
  std::string doc_;
  std::uint64_t call_;
  std::atomic<bool> done_{false};
};

void refuse(Shell::Impl& impl, WebKitScriptMessageReply* reply, std::string_view view,
            const std::string& why) {
  impl.core->refused.fetch_add(1, std::memory_order_relaxed);
  log_warn(kTarget, "refused a bridge message: " + why, {{"webview", std::string(view)}});
  webkit_script_message_reply_return_error_message(reply, "call refused");
}

void route(Shell::Impl& impl, ShellWindow& w, RelayCall call,
           const std::shared_ptr<app::Responder>& responder) {
  auto args = read_command_args(call.cmd, call.args);
  if (!args) {
    responder->reject(json::Value(std::move(args.error())));
    return;
  }
  if (is_shell_command(call.cmd)) {
    run_shell_command(impl, w, call.cmd, *args, responder);
    return;
  }
  if (!impl.command_handler) {
    responder->reject(command_not_found(call.cmd));
    return;
  }
  impl.core->dispatched.fetch_add(1, std::memory_order_relaxed);
  std::string name = call.cmd;
  bool taken = false;
  try {
    taken =
        impl.command_handler(app::CommandCall{std::move(call.cmd), std::move(*args), responder});
  } catch (const std::exception& e) {
    log_error(kTarget, "command " + name + " threw: " + e.what());
    responder->reject(json::Value(std::string(e.what())));
    return;
  }
  if (!taken) responder->reject(command_not_found(name));
}

gboolean on_channel_message(WebKitUserContentManager*, JSCValue* value,
                            WebKitScriptMessageReply* reply, gpointer data) {
  auto* w = static_cast<ShellWindow*>(data);
  Shell::Impl* impl = impl_of(*w);
  if (impl == nullptr) return FALSE;
  if (!jsc_value_is_string(value)) {
    refuse(*impl, reply, w->label, "not a string");
    return TRUE;
  }
  g_autofree char* text = jsc_value_to_string(value);
  auto call = read_relay_message(text, impl->core->key);
  if (!call) {
    refuse(*impl, reply, w->label, call.error());
    return TRUE;
  }
  // The channel and its relay exist only in the main window's view and there only in the
  // top frame; the relay reports that frame's address, which must be the view's own and on
  // the application's origin.
  const char* view_uri = webkit_web_view_get_uri(w->view);
  if (w->label != "main") {
    refuse(*impl, reply, w->label, "not the main window's view");
    return TRUE;
  }
  if (view_uri == nullptr || !navigation_allowed(call->href, app::app_origin()) ||
      !navigation_allowed(view_uri, app::app_origin())) {
    refuse(*impl, reply, w->label, "caller outside the application's origin: " + call->href);
    return TRUE;
  }
  // The message's reply is left to WebKit, which settles it empty; the answer follows as a
  // script.
  auto responder = std::make_shared<PageResponder>(impl->core, w->label, call->doc, call->call);
  route(*impl, *w, std::move(*call), responder);
  return TRUE;
}

}  // namespace

void install_channel(Shell::Impl& impl, ShellWindow& w) {
  g_object_set_data(G_OBJECT(w.view), kImplKey, &impl);
  webkit_user_content_manager_register_script_message_handler_with_reply(w.content, kBridgeChannel,
                                                                         kBridgeWorld);
  std::string signal = std::string("script-message-with-reply-received::") + kBridgeChannel;
  g_signal_connect(w.content, signal.c_str(), G_CALLBACK(on_channel_message), &w);
  std::string source = relay_script(impl.core->key);
  WebKitUserScript* relay = webkit_user_script_new_for_world(
      source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgeWorld, nullptr, nullptr);
  webkit_user_content_manager_add_script(w.content, relay);
  webkit_user_script_unref(relay);
}

}  // namespace kovrin::shell::internal

namespace kovrin::shell {

void Shell::set_command_handler(std::function<bool(app::CommandCall)> handler) {
  note_assembly("handler commands");
  impl_->command_handler = std::move(handler);
}

BridgeCounts Shell::bridge_counts() const noexcept {
  return BridgeCounts{impl_->core->dispatched.load(), impl_->core->refused.load()};
}

}  // namespace kovrin::shell
