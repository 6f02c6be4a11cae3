// The desktop program's back end without its window: the five command tables and the states
// their rows use, answering commands the way the interface calls them, for the tests that run
// it beside the program's other doors into one library.
//
// Reads one call a line from standard input, "COMMAND ARGUMENTS_JSON", runs it through the
// dispatcher as the window would and writes one JSON line for it:
//   {"ok":true,"value":…}  or  {"ok":false,"error":…}  or  {"ok":false,"error":"no answer"}
// and ends when standard input closes. The configuration folder is the program's own, as for
// the desktop program (HOME and the XDG variables decide).
//
//   printf 'scan_library {"path":"/tmp/lib"}\n' | build/bin/kovrin_command_host
#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "app/ai/consent_dir.hpp"
#include "app/all_command_tables/all_command_tables.hpp"
#include "app/app_config/config_dir.hpp"
#include "app/command_table_library/command_states.hpp"
#include "app/commands/import_gate.hpp"
#include "app/dispatch/async_runtime.hpp"
#include "app/dispatch/dispatcher.hpp"
#include "app/dispatch/testing/recording_responder.hpp"
#include "app/import_web/web_handoff.hpp"
#include "app/local_server/server_states.hpp"
#include "app/login_session/login_state.hpp"
#include "app/media_http/media_server.hpp"
#include "app/scan/scan_state.hpp"
#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "base/paths.hpp"

namespace app = kovrin::app;
namespace json = kovrin::json;

namespace {

// The web import's hidden views belong to the window; without one, none opens.
class NoExtractionViews final : public app::WebExtractionHost {
 public:
  std::string_view extraction_script() const override { return ""; }
  std::uint64_t listen_results(ResultListener) override { return 0; }
  void unlisten_results(std::uint64_t) override {}
  std::expected<void, std::string> open_view(const app::WebViewRequest&) override {
    return std::unexpected(std::string("没有窗口"));
  }
  void close_view(const std::string&) override {}
};

std::string text_of(const json::Value& v) {
  auto t = json::to_text(v);
  return t ? *t : std::string("null");
}

}  // namespace

int main() {
  auto states = std::make_shared<app::ManagedStates>();
  states->manage(std::make_shared<app::ImportGate>());
  states->manage(std::make_shared<app::MediaServerState>());
  states->manage(std::make_shared<app::McpHttpServerState>());
  states->manage(std::make_shared<app::HttpApiServerState>());
  states->manage(std::make_shared<app::LoginState>());
  states->manage(std::shared_ptr<app::WebExtractionHost>(std::make_shared<NoExtractionViews>()));
  app::CommandStateInputs inputs;
  if (auto cfg = kovrin::app_config_dir()) {
    app::set_app_config_dir(*cfg);
    app::set_ai_consent_dir(*cfg);
    inputs.config_dir = *cfg;
  }
  (void)app::register_command_states(*states, std::move(inputs));

  app::AsyncRuntime runtime;
  std::vector<app::CommandEntry> table = app::every_command_table();
  auto dispatcher = app::Dispatcher::create(std::move(table), states, runtime);
  if (!dispatcher) {
    std::fprintf(stderr, "命令表无效：%s\n", dispatcher.error().c_str());
    return 2;
  }

  using app::test_support::RecordingResponder;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    const std::size_t space = line.find(' ');
    const std::string command = line.substr(0, space);
    auto args = json::parse(space == std::string::npos ? "{}" : line.substr(space + 1));
    std::string out;
    if (!args) {
      out = R"({"ok":false,"error":"bad arguments"})";
    } else {
      auto responder = std::make_shared<RecordingResponder>();
      if (!(*dispatcher)->invoke_handler({command, std::move(*args), responder})) {
        out = R"({"ok":false,"error":"unknown command"})";
      } else if (!responder->wait(std::chrono::minutes(5))) {
        out = R"({"ok":false,"error":"no answer"})";
      } else if (auto value = responder->value()) {
        out = R"({"ok":true,"value":)" + text_of(*value) + "}";
      } else if (auto error = responder->error()) {
        out = R"({"ok":false,"error":)" + text_of(*error) + "}";
      } else {
        out = R"({"ok":true,"value":null})";
      }
    }
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }
  runtime.shutdown();
  return 0;
}
