// The window shell as WebDriver drives it in the GUI tests: the same shell library and
// configuration as kovrin_local, with automation allowed, a few test pages under /__test/
// beside the built interface, a second scheme for a cross-scheme frame, a small command
// dispatcher and an access check standing in for the program's tables. Never shipped.

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>

#include "app/event_auth/event_auth.hpp"
#include "app/shell/asset_tables.hpp"
#include "app/shell/shell.hpp"

namespace {

using namespace kovrin;
using namespace std::chrono_literals;

// What the program's tables grant and refuse for the calls the tests make, and the shell's
// confirmation box, which the program's tables leave out (its pages confirm through the
// message box and their own confirm()), so that the box can be tried here.
std::expected<app::AccessGrant, std::string> test_access(std::string_view key,
                                                         std::string_view window, std::string_view,
                                                         const app::CallOrigin& origin) {
  static const std::set<std::string, std::less<>> main_grants{
      "plugin:event|listen",     "plugin:event|unlisten",  "plugin:event|emit",
      "plugin:event|emit_to",    "plugin:app|version",     "plugin:window|is_maximized",
      "plugin:opener|open_url",  "plugin:dialog|open",     "plugin:dialog|message",
      "plugin:image|from_bytes", "plugin:resources|close", "plugin:clipboard-manager|write_image",
      "plugin:process|exit",     "plugin:process|restart", "plugin:notification|notify",
      "plugin:dialog|confirm",
  };
  bool granted =
      !origin.remote && ((window == "main" && main_grants.contains(key)) ||
                         (window.starts_with("import-web-") && key == "plugin:event|emit"));
  if (!granted) return std::unexpected("Command " + std::string(key) + " not allowed by ACL");
  return app::AccessGrant{};
}

std::string missing_key(std::string_view command, std::string_view key) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
         "`: command " + std::string(command) + " missing required key " + std::string(key);
}

// A few commands of each way of answering; `calls` counts every call but test_calls.
class TestDispatcher {
 public:
  explicit TestDispatcher(shell::Shell& shell) : shell_(shell) {}

  bool operator()(app::CommandCall call) {
    const std::string& name = call.name;
    auto responder = call.responder;
    if (name == "test_calls") {
      shell::BridgeCounts counts = shell_.bridge_counts();
      responder->resolve(json::Object{{"calls", calls_.load()},
                                      {"dispatched", counts.dispatched},
                                      {"refused", counts.refused}});
      return true;
    }
    static const std::set<std::string, std::less<>> known{
        "test_echo", "test_need_key", "test_async_echo", "test_async_need_key",
        "test_emit", "test_bytes",    "event_nonce"};
    if (!known.contains(name)) return false;
    ++calls_;
    const json::Value* args = std::get_if<json::Value>(&call.args);
    json::Value value = args ? *args : json::Value(nullptr);
    if (name == "test_echo") {
      responder->resolve(value);
    } else if (name == "test_need_key") {
      if (value.find("libPath") == nullptr)
        responder->reject(json::Value(missing_key(name, "libPath")));
      else
        responder->resolve(json::Value(nullptr));
    } else if (name == "test_async_echo" || name == "test_async_need_key") {
      bool fail = name == "test_async_need_key" && value.find("libPath") == nullptr;
      std::string text = missing_key(name, "libPath");
      // An echo may be held back: {"delayMs": n}.
      const json::Value* delay = value.find("delayMs");
      auto wait = std::chrono::milliseconds(
          delay && delay->kind() == json::ValueKind::unsigned_integer ? delay->as_uint() : 0);
      std::thread([responder, value, fail, text, wait] {
        std::this_thread::sleep_for(fail ? 300ms : wait);
        if (fail)
          responder->reject(json::Value(text));
        else
          responder->resolve(value);
      }).detach();
    } else if (name == "test_emit") {
      const json::Value* n = value.find("n");
      json::Value payload = json::Object{{"from", "worker"}, {"n", n ? *n : json::Value(0)}};
      app::AppHandle& app = shell_.app_handle();
      std::thread([&app, payload] {
        std::this_thread::sleep_for(50ms);
        app::emit_app_event(app, "test://worker", payload);
      }).detach();
      responder->resolve(json::Value(nullptr));
    } else if (name == "test_bytes") {
      const json::Value* size = value.find("size");
      std::size_t n =
          size && size->kind() == json::ValueKind::unsigned_integer ? size->as_uint() : 0;
      std::string bytes(n, '\0');
      for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>(i % 251);
      responder->resolve_bytes(std::move(bytes));
    } else if (name == "event_nonce") {
      responder->resolve(app::event_nonce());
    }
    return true;
  }

 private:
  shell::Shell& shell_;
  std::atomic<std::uint64_t> calls_{0};
};

}  // namespace

int main() {
  shell::ShellOptions options;
  // WebKitWebDriver starts the program with WEBKIT_INSPECTOR_SERVER naming the port it
  // connects to; automation keeps that variable and accepts the session.
  options.automation = true;
  options.automation_name = "kovrin-shell-test";
  options.access_check = test_access;
  const app::EmbeddedAssets& assets = app::generated::kovrin_shell_test_assets();
  shell::Shell s(shell::build_app_context(assets), options);
  shell::use_window_theme(s);
  TestDispatcher dispatcher(s);
  s.set_command_handler(
      [&dispatcher](app::CommandCall call) { return dispatcher(std::move(call)); });
  // A frame of another scheme, as the plug-in panels will be.
  s.register_scheme("plugin-panel", [&assets](const shell::SchemeRequest& r) {
    auto body = app::get_asset(assets, app::asset_key("/__test" + r.path));
    if (!body) return shell::SchemeResponse{404, {{"Content-Type", "text/plain"}}, {}};
    std::string type = r.path.ends_with(".js") ? "text/javascript" : "text/html";
    return shell::SchemeResponse{200, {{"Content-Type", type}}, std::move(*body)};
  });
  return s.run();
}
