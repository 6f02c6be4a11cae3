/*
 * Builds the desktop through assembled() on a temporary folder in each test and looks at the
 * result from outside. The first test compares the shell's record of its assembly with the
 * expected order, the second reads the managed states and sends commands through the dispatcher,
 * and the third calls the updater's own handler. Answers reach the test through Answer, which
 * turns them into one line of text for comparison. The shell never runs, so the set-up hook is
 * only registered and commands that need its services cannot be called here.
 */
#include "app/shell/desktop.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <future>
#include <typeinfo>

#include "app/commands/import_gate.hpp"
#include "app/exam_render/live_preview.hpp"
#include "app/exam_render/render_jobs.hpp"
#include "app/import_web/web_handoff.hpp"
#include "app/index/search_state.hpp"
#include "app/local_server/server_states.hpp"
#include "app/login/login_flow.hpp"
#include "app/login_session/login_state.hpp"
#include "app/media_http/media_server.hpp"
#include "app/scan/scan_state.hpp"
#include "app/window_effects/window_effects.hpp"
#include "base/json/writer.hpp"
#include "base/testing/temp_dir.hpp"
#include "base/unique_fd.hpp"

namespace kovrin::shell {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The first plug-in without the session bus: the real one would hand this test's process over
// to a running program.
class QuietSingleInstance final : public ShellPlugin {
 public:
  std::string_view id() const override { return "single-instance"; }
  void initialize(Shell&) override {}
};

// The desktop as the program assembles it, on folders of the test's own and without a display
// (nothing here runs the shell).
std::unique_ptr<Desktop> assembled(const fs::path& root) {
  // AppContext refers to its assets by pointer, so the object has to outlive the desktops made
  // from it; a static does.
  static const app::EmbeddedAssets no_assets{};
  DesktopStart start;
  start.arguments = {"kovrin_local"};
  start.program = root / "bin" / "kovrin_local";
  // Without a plug-in here the assembly would leave the step out, and its "plugin single-instance"
  // entry would be missing from the order checked below.
  start.single_instance = std::make_unique<QuietSingleInstance>();
  // The lambdas copy `root`, because the desktop keeps them after this function has returned and
  // the caller's reference may no longer hold.
  start.paths.config_dir = [root] { return DirResult(root / "config"); };
  start.paths.data_dir = [root] { return DirResult(root / "data"); };
  start.paths.resource = [root](std::string_view rel) { return DirResult(root / "bin" / rel); };
  start.paths.start_logging = nullptr;
  auto desktop = Desktop::assemble(build_app_context(no_assets), ShellOptions{}, std::move(start));
  // The message after << is evaluated only when the check fails, so error() is not asked of a
  // result that holds a desktop.
  EXPECT_TRUE(desktop.has_value()) << desktop.error();
  // A refused assembly gives null, which callers stop at with ASSERT_NE before they use the
  // desktop.
  return desktop ? std::move(*desktop) : nullptr;
}

// The shell's entry for a state as the assembly writes it: the type's implementation-defined
// typeid name, taken the same way here so that no spelling of it is fixed in the test.
template <class T>
std::string state_entry() {
  return std::string("state ") + typeid(T).name();
}

// One answer of a call: {ok, value}, waited for (asynchronous commands answer from the runtime).
class Answer final : public app::Responder {
 public:
  void resolve(json::Value v) override { done(true, std::move(v)); }
  void resolve_bytes(std::string) override { done(true, json::Value("<bytes>")); }
  void reject(json::Value v) override { done(false, std::move(v)); }
  std::string get() {
    // The answer may already be there: the promise keeps it, so a command that answers at once and
    // one that answers later are read alike. One call per object, since a second get_future()
    // throws.
    auto answered = promise_.get_future();
    // The wait is bounded so that a lost answer shows up as text in the comparison instead of
    // hanging the test.
    if (answered.wait_for(60s) != std::future_status::ready) return "<no answer>";
    return answered.get();
  }

 private:
  // Puts both outcomes into one text: resolving with null gives `ok null`, rejecting with the
  // string x gives `failed "x"`, quotes included. A second answer to the same call would make
  // set_value throw.
  void done(bool ok, json::Value v) {
    promise_.set_value(std::string(ok ? "ok " : "failed ") + json::to_text(v).value_or("?"));
  }
  std::promise<std::string> promise_;
};

std::string call(app::Dispatcher& d, std::string name, json::Value args) {
  auto answer = std::make_shared<Answer>();
  // False means that no command has this name. Nobody will answer then, so get() and its wait are
  // skipped.
  if (!d.invoke_handler(app::CommandCall{std::move(name), std::move(args), answer}))
    return "<unknown command>";
  return answer->get();
}

// The updater's commands belong to a plug-in and go straight to its handler, not through the
// dispatcher. The handler returns nothing, so only the answer tells how the call went.
std::string call_updater(const Shell::PluginCommandHandler& updater, std::string_view command,
                         json::Value args) {
  auto answer = std::make_shared<Answer>();
  updater(command, args, answer);
  return answer->get();
}

// The builder's steps in their order; what the program adds besides comes after them.
TEST(DesktopAssembly, PluginsSchemesStatesAndHandlersInTheirOrder) {
  kovrin::testing::TempDir tmp;
  auto desktop = assembled(tmp.path());
  ASSERT_NE(desktop, nullptr);
  const std::vector<std::string> ordered = {
      "scheme kovrin",  // the shell's own, from its constructor
      "plugin single-instance",
      "scheme plugin-panel",
      "scheme import-web",
      state_entry<app::SearchState>(),
      state_entry<app::ImportGate>(),
      state_entry<app::ScanGeneration>(),
      state_entry<app::InFlightScans>(),
      state_entry<app::RebuildInFlight>(),
      state_entry<app::MediaServerState>(),
      state_entry<app::PreviewRenderState>(),
      state_entry<app::ExamPdfPreviewState>(),
      state_entry<app::McpHttpServerState>(),
      state_entry<app::HttpApiServerState>(),
      state_entry<app::LoginState>(),
      state_entry<app::NativeThemeState>(),
      "handler page-load",
      "handler setup",
      "plugin commands updater",
      "handler commands",
      "handler window-events",
  };
  const std::vector<std::string>& seen = desktop->shell().assembly();
  // Has to stop the test when the record is too short: the iterators below reach 21 entries past
  // the beginning.
  ASSERT_GE(seen.size(), ordered.size());
  EXPECT_EQ(std::vector<std::string>(seen.begin(), seen.begin() + ordered.size()), ordered);
  std::vector<std::string> rest(seen.begin() + ordered.size(), seen.end());
  // The additions may come in any order among themselves, so both lists are sorted. Comparing them
  // whole still catches a missing, doubled or unexpected entry.
  std::sort(rest.begin(), rest.end());
  std::vector<std::string> additions = {"handler exit", "scheme asset",
                                        state_entry<app::LoginOpener>(),
                                        state_entry<app::WebExtractionHost>()};
  std::sort(additions.begin(), additions.end());
  EXPECT_EQ(rest, additions);
}

// Before the shell runs, before any set-up stage: every state of the assembly is there with its
// first value, and commands that take them reach their handlers.
TEST(DesktopAssembly, EveryStateFromTheFirstCommandOn) {
  kovrin::testing::TempDir tmp;
  auto desktop = assembled(tmp.path());
  ASSERT_NE(desktop, nullptr);
  Shell& shell = desktop->shell();

  // A missing state is a null pointer, so each one is checked with ASSERT_NE before it is read.
  auto* search = shell.state<app::SearchState>();
  ASSERT_NE(search, nullptr);
  // value() opens the result of locking; the has_value() after the arrow asks the optional kept
  // inside the state, which is still empty.
  EXPECT_FALSE(search->lock().value()->has_value());
  auto* gate = shell.state<app::ImportGate>();
  ASSERT_NE(gate, nullptr);
  // Nobody holds the gate yet. What try_lock() returns is a temporary that ends with this
  // statement.
  EXPECT_TRUE(gate->lock->try_lock().has_value());
  ASSERT_NE(shell.state<app::ScanGeneration>(), nullptr);
  EXPECT_EQ(shell.state<app::ScanGeneration>()->value.load(), 0u);
  ASSERT_NE(shell.state<app::InFlightScans>(), nullptr);
  EXPECT_TRUE(shell.state<app::InFlightScans>()->scans.lock().value()->empty());
  ASSERT_NE(shell.state<app::RebuildInFlight>(), nullptr);
  EXPECT_TRUE(shell.state<app::RebuildInFlight>()->keys.lock().value()->empty());
  ASSERT_NE(shell.state<app::MediaServerState>(), nullptr);
  EXPECT_FALSE(shell.state<app::MediaServerState>()->lock().value()->has_value());
  ASSERT_NE(shell.state<app::PreviewRenderState>(), nullptr);
  EXPECT_TRUE(shell.state<app::PreviewRenderState>()->data.lock().value()->sessions.empty());
  ASSERT_NE(shell.state<app::ExamPdfPreviewState>(), nullptr);
  EXPECT_FALSE(shell.state<app::ExamPdfPreviewState>()->snapshot.lock().value()->has_value());
  ASSERT_NE(shell.state<app::McpHttpServerState>(), nullptr);
  // The two server states hold a pointer instead of an optional, so "not started" is null here.
  EXPECT_EQ(*shell.state<app::McpHttpServerState>()->lock().value(), nullptr);
  ASSERT_NE(shell.state<app::HttpApiServerState>(), nullptr);
  EXPECT_EQ(*shell.state<app::HttpApiServerState>()->lock().value(), nullptr);
  ASSERT_NE(shell.state<app::LoginState>(), nullptr);
  EXPECT_FALSE(shell.state<app::LoginState>()->lock().value()->has_value());
  ASSERT_NE(shell.state<app::NativeThemeState>(), nullptr);
  EXPECT_FALSE(shell.state<app::NativeThemeState>()->theme.lock().value()->has_value());

  // A command reads its states before its handler runs, so an answer of the handler says it
  // found them. (Commands that also need the set-up's services are left out: the set-up runs
  // before the first command, and needs the window.)
  const std::string missing = (tmp.path() / "none").string();
  // Writes the expected rejection as text. The comparison is literal, so the order of the members
  // counts, and `detail` is inserted without escaping: it must contain no quotes or backslashes.
  auto failed = [](std::string code, std::string key, std::string detail) {
    return "failed {\"kind\":\"command\",\"code\":\"" + code + "\",\"messageKey\":\"" + key +
           "\",\"context\":null,\"detail\":\"" + detail + "\"}";
  };
  const struct {
    const char* command;
    json::Value args;
    std::string answer;
  } cases[] = {
      // SearchState: no library scanned yet.
      {"subjects", json::Object{}, failed("E-CMD-IO", "errors.cmd.io", "题库尚未加载")},
      {"media_server_status", json::Object{}, "ok null"},
      {"http_api_status", json::Object{}, "ok null"},
      {"clear_exam_preview_session", json::Object{{"libraryRoot", missing}, {"sessionId", "s-1"}},
       failed("E-CMD-NOT-LIBRARY-ROOT", "errors.cmd.notLibraryRoot",
              "路径不是已登记的题库根目录（缺 .kovrinlib 标记），拒绝扫描：" + missing)},
      {"read_exam_pdf", json::Object{{"pdfPath", missing}},
       failed("E-CMD-PARSE", "errors.legacy.cmd_parse", "该 PDF 尚未登记，请重新生成后预览")},
      // ImportGate
      {"inbox_retry", json::Object{{"libPath", missing}, {"itemId", "i-1"}},
       failed("E-CMD-IO", "errors.cmd.io", "E-CMD-OCR-RETRY: 未知收件箱条目 id：i-1")},
      // LoginState
      {"auth_prepare_for_update", json::Object{}, "ok false"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call(desktop->dispatcher(), c.command, c.args), c.answer) << c.command;
  }
}

// The updater is there whatever is configured; without an endpoint and a key its check says so
// and connects to nothing, not even to an endpoint configured without a key.
TEST(DesktopAssembly, TheUpdaterIsAlwaysThereAndUnconfiguredAsksNobody) {
  ::unsetenv("KOVRIN_UPDATER_ENDPOINTS");
  ::unsetenv("KOVRIN_UPDATER_PUBKEY");
  // Non-blocking, so that the accept4 at the end returns at once when no connection is waiting.
  kovrin::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(listener);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  // From here on the kernel completes connections by itself and queues them. An attempt made
  // during the rounds below is therefore still found at the end, although nothing accepts in
  // between.
  ASSERT_EQ(::listen(listener.get(), 8), 0);
  socklen_t len = sizeof at;
  // The port was left at 0 for the kernel to choose; this reads back the number it took.
  ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&at), &len), 0);
  const std::string endpoint =
      "https://127.0.0.1:" + std::to_string(ntohs(at.sin_port)) + "/latest.json";

  // Both rounds must give the same answers: an endpoint without a key counts as not configured.
  for (const bool with_endpoint : {false, true}) {
    SCOPED_TRACE(with_endpoint ? "an endpoint without a key" : "nothing configured");
    kovrin::testing::TempDir tmp;
    if (with_endpoint)
      kovrin::testing::write_file(tmp.path() / "config" / "updater-settings.json",
                                  R"({"endpoints":[")" + endpoint + R"("]})");
    auto desktop = assembled(tmp.path());
    ASSERT_NE(desktop, nullptr);
    Shell::PluginCommandHandler updater = desktop->shell().plugin_commands("updater");
    ASSERT_TRUE(updater);
    EXPECT_EQ(call_updater(updater, "check", json::Object{}), "failed \"未配置更新地址和公钥\"");
    // The check offered no update, so the number 1 stands for none and the install is refused.
    EXPECT_EQ(call_updater(updater, "download_and_install", json::Object{{"rid", 1u}}),
              "failed \"没有这个更新：1\"");
  }
  // Nobody knocked.
  kovrin::UniqueFd knocked(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  // No descriptor came back, and errno must say that the queue was empty; another error would
  // prove nothing about connections.
  EXPECT_FALSE(knocked);
  EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << errno;
}

}  // namespace
}  // namespace kovrin::shell
