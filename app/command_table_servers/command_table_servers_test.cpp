/*
 * Calls the MCP and REST rows of the servers table through a dispatcher and checks their answers,
 * the settings files they leave, the telemetry they send and whether a real listener answers on
 * the loopback address. Tests of the table itself compare it with golden files. The fixtures give
 * each test its own configuration folder and library, and their helpers call a row, wait for it
 * and unpack its value or its refusal. The settings file is the state that starts, stops and
 * restarts share, so several tests rewrite it behind a running server. Servers are stopped in the
 * destructors, while the runtime and the telemetry sink still exist.
 */
#include "app/command_table_servers/command_table_servers.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "app/app_config/config_dir.hpp"
#include "app/dispatch/blocking_pool.hpp"
#include "app/dispatch/dispatcher.hpp"
#include "app/dispatch/testing/contract_lines.hpp"
#include "app/dispatch/testing/recording_responder.hpp"
#include "app/dispatch/testing/table_lines.hpp"
#include "app/local_server/server_states.hpp"
#include "app/rest_api/server.hpp"
#include "base/atomic_file.hpp"
#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "base/telemetry.hpp"
#include "base/testing/raw_http.hpp"
#include "base/testing/temp_dir.hpp"

namespace kovrin::app {
namespace {

namespace fs = std::filesystem;
using test_support::RecordingResponder;

TEST(CommandTableServers, DumpMatchesTheTranscribedTable) {
  const fs::path golden = fs::path(KOVRIN_SOURCE_DIR) /
                          "app/command_table_servers/testdata/command_table_servers.golden";
  test_support::expect_same_rows(dump_command_table(command_table_servers()),
                                 read_file_bytes(golden).value(), 28);
}

TEST(CommandTableServers, ContractMatchesTheTranscribedTable) {
  const auto want = test_support::table_lines(
      read_file_bytes(fs::path(KOVRIN_SOURCE_DIR) /
                      "app/command_table_servers/testdata/command_table_servers.contract.golden")
          .value());
  // A contract file that is empty or cut short stops here, before the rows are compared. A row
  // added to the table changes this number, the one in the test above and both golden files.
  ASSERT_EQ(want.size(), 28u);
  for (const std::string& m : test_support::contract_mismatches(
           test_support::contract_lines(command_table_servers()), want)) {
    ADD_FAILURE() << m;
  }
}

TEST(CommandTableServers, EveryCodeCarriedInADetailHasItsCarrierDeclared) {
  EXPECT_EQ(test_support::undeclared_carriers(command_table_servers()), std::vector<std::string>{});
}

// The status line's code of one request to `addr` ("127.0.0.1:port") with the bearer `token`;
// 0 when nothing answered.
int http_status(const std::string& addr, const std::string& token) {
  return kovrin::testing::raw_http_status(addr,
                                          kovrin::testing::mcp_initialize_request(addr, token));
}

// `token` with its first character changed.
std::string other_token(const std::string& token) {
  // The result always differs and keeps its length: 0ab becomes 1ab, and 7ab becomes 0ab. A
  // refusal therefore comes from the token's content. The token must not be empty, since substr(1)
  // would throw.
  return (token.starts_with('0') ? "1" : "0") + token.substr(1);
}

// Whether something accepts connections at `addr`.
bool accepts(const std::string& addr) { return http_status(addr, "x") != 0; }

// Holds what the MCP rows need: the server state, the configuration folder and a library. No
// server runs and no settings file exists when a test begins.
class McpCommands : public ::testing::Test {
 protected:
  McpCommands() {
    EXPECT_TRUE(states->manage(server_state));
    EXPECT_TRUE(
        states->manage(std::make_shared<AppConfigFolder>(AppConfigFolder{.dir = config.path()})));
    // The whole table is taken although the REST and plug-in states are not managed here; creating
    // the dispatcher is expected to succeed without them.
    auto d = Dispatcher::create(command_table_servers(), states, runtime);
    EXPECT_TRUE(d) << d.error();
    dispatcher = std::move(*d);
    // The sink may be called from a runtime thread, hence the lock. It captures this, so the
    // destructor has to put the previous sink back before the members go.
    previous_sink = set_telemetry_sink([this](std::string_view name, const json::Value& props) {
      std::lock_guard lock(mu);
      if (name.starts_with("mcp.")) events.emplace_back(name, json::to_text(props).value());
    });
  }
  // The stop comes first, so that the listener ends while its state and runtime are alive and its
  // last event still finds this sink.
  ~McpCommands() override {
    (void)call("mcp_http_stop", json::Object{});
    set_telemetry_sink(std::move(previous_sink));
  }

  // Waits for each row alike, whether it answers at once or from another thread. A row without an
  // answer fails after 30 seconds instead of hanging the test.
  std::shared_ptr<RecordingResponder> call(std::string name, json::Value args) {
    auto r = std::make_shared<RecordingResponder>();
    EXPECT_TRUE(dispatcher->invoke_handler({std::move(name), std::move(args), r}));
    EXPECT_TRUE(r->wait(std::chrono::seconds(30)));
    return r;
  }
  // Adds libPath for the caller, because even mcp_get_settings is refused without it. A failure
  // gives the text <failed> rather than null, so that a test expecting null from a stop or a
  // status cannot pass by mistake.
  json::Value ok(const std::string& name, json::Object args = {}) {
    args.emplace_back("libPath", json::Value(library.path().string()));
    auto r = call(name, json::Value(std::move(args)));
    if (!r->value()) {
      ADD_FAILURE() << name << " failed: "
                    << (r->error() ? json::to_text(*r->error()).value_or("?") : "no answer");
      return json::Value("<failed>");
    }
    return *r->value();
  }
  // The refusal's code and detail, "code|detail".
  std::string refused(const std::string& name, json::Object args = {}) {
    args.emplace_back("libPath", json::Value(library.path().string()));
    auto r = call(name, json::Value(std::move(args)));
    // Also the result for an error without a code, such as the plain string that answers a missing
    // argument.
    if (!r->error() || !r->error()->find("code")) return "<no error>";
    return r->error()->find("code")->as_string() + "|" + r->error()->find("detail")->as_string();
  }
  std::string text(const json::Value& v) { return json::to_text(v).value(); }
  fs::path settings_file() const { return config.path() / "mcp-settings.json"; }
  std::string file_text() const { return read_file_bytes(settings_file()).value_or("<none>"); }
  void enable() { ok("mcp_set_enabled", {{"enabled", json::Value(true)}}); }
  // Returns copies made under the lock, so a test can go through them while a server still sends
  // events.
  std::vector<std::pair<std::string, std::string>> events_named(std::string_view name) {
    std::lock_guard lock(mu);
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& e : events)
      if (e.first == name) out.push_back(e);
    return out;
  }

  // Members are destroyed from the last to the first: the dispatcher goes before the runtime, the
  // runtime before the pool it refers to, and the folders after them.
  kovrin::testing::TempDir config;
  kovrin::testing::TempDir library;
  std::shared_ptr<McpHttpServerState> server_state = std::make_shared<McpHttpServerState>();
  std::shared_ptr<ManagedStates> states = std::make_shared<ManagedStates>();
  BlockingPool blocking;
  AsyncRuntime runtime{1, blocking};
  std::unique_ptr<Dispatcher> dispatcher;
  TelemetrySink previous_sink;
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> events;
};

TEST_F(McpCommands, WithoutAFileTheSettingsAreTheDefaultsAndNoFileIsMade) {
  // Comparing the text also fixes the order of the members and requires the unset ones to be
  // written as null rather than left out.
  EXPECT_EQ(text(ok("mcp_get_settings")),
            R"({"enabled":false,"enabled_at":null,"transport":"stdio","http_token":null,)"
            R"("http_bind":"127.0.0.1","http_port":null})");
  EXPECT_FALSE(fs::exists(settings_file()));
  EXPECT_TRUE(ok("mcp_http_status").is_null());
  EXPECT_FALSE(fs::exists(settings_file()));
}

// Reads fall back to the defaults, but a change must refuse: writing the defaults plus one new
// value would destroy what the user had in the damaged file.
TEST_F(McpCommands, ACorruptFileReadsAsTheDefaultsAndFailsEveryChange) {
  ASSERT_TRUE(write_file_atomic(settings_file(), "{\"enabled\": tru").has_value());
  EXPECT_EQ(ok("mcp_get_settings").find("enabled")->as_bool(), false);
  EXPECT_TRUE(ok("mcp_http_status").is_null());  // no server: the file is not read
  for (const auto& [name, args] : std::vector<std::pair<std::string, json::Object>>{
           {"mcp_set_enabled", {{"enabled", json::Value(true)}}},
           {"mcp_http_start", {}},
           {"mcp_regenerate_http_token", {}},
           {"mcp_set_http_bind", {{"bind", json::Value("127.0.0.1")}}}}) {
    // Only the beginning is compared, because the parser's own message follows it.
    EXPECT_TRUE(refused(name, args).starts_with("E-CMD-IO|解析 mcp-settings.json 失败："))
        << name << ": " << refused(name, args);
  }
  EXPECT_EQ(file_text(), "{\"enabled\": tru");
}

// Switching off keeps enabled_at, and switching on again does not replace it, so the field tells
// when the user first agreed.
TEST_F(McpCommands, SwitchingOnKeepsTheFirstTime) {
  const json::Value on = ok("mcp_set_enabled", {{"enabled", json::Value(true)}});
  ASSERT_TRUE(on.find("enabled_at")->is_string());
  const std::string first = on.find("enabled_at")->as_string();
  EXPECT_TRUE(std::regex_match(first, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"))) << first;
  const json::Value off = ok("mcp_set_enabled", {{"enabled", json::Value(false)}});
  EXPECT_FALSE(off.find("enabled")->as_bool());
  EXPECT_EQ(off.find("enabled_at")->as_string(), first);
  EXPECT_EQ(ok("mcp_set_enabled", {{"enabled", json::Value(true)}}).find("enabled_at")->as_string(),
            first);
  // The file is written with a space after the colon, unlike the compact text of the answers.
  EXPECT_NE(file_text().find("\"enabled\": true"), std::string::npos);
}

TEST_F(McpCommands, StartWithTheSwitchOffFailsAndMakesNoToken) {
  EXPECT_EQ(refused("mcp_http_start"),
            "E-CMD-IO|MCP server 未启用。请在 Kovrin 设置 > MCP 中开启。");
  // The switch is checked before a token is made or anything is saved, so a refused start leaves
  // no file.
  EXPECT_FALSE(fs::exists(settings_file()));
  EXPECT_TRUE(ok("mcp_http_status").is_null());
}

TEST_F(McpCommands, TheFirstStartStoresTokenAndPortAndTheSecondUsesThem) {
  enable();
  const json::Value first = ok("mcp_http_start");
  const std::string addr = first.find("addr")->as_string();
  const std::string token = first.find("token")->as_string();
  EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{64}"))) << token;
  ASSERT_TRUE(std::regex_match(addr, std::regex(R"(127\.0\.0\.1:\d+)"))) << addr;
  const json::Value stored = ok("mcp_get_settings");
  EXPECT_EQ(stored.find("http_token")->as_string(), token);
  EXPECT_EQ(std::to_string(stored.find("http_port")->as_uint()), addr.substr(addr.rfind(':') + 1));
  EXPECT_EQ(text(ok("mcp_http_status")), text(first));

  // A start while running replaces the server on the stored port, with the stored token.
  const json::Value second = ok("mcp_http_start");
  EXPECT_EQ(text(second), text(first));
  // Only the token check matters here, so whatever the server answers to the request itself is
  // accepted, except 401. That it answers at all is shown by the 401 on the next line.
  EXPECT_EQ(http_status(addr, token) == 401, false);
  EXPECT_EQ(http_status(addr, other_token(token)), 401);
  const auto started = events_named("mcp.session_started");
  ASSERT_EQ(started.size(), 2u);
  const json::Value props = json::parse(started[1].second).value();
  // Exactly two properties, transport and addr: the token must not travel with the event.
  EXPECT_EQ(props.as_object().size(), 2u);
  EXPECT_EQ(props.find("transport")->as_string(), "http");
  EXPECT_EQ(props.find("addr")->as_string(), addr);
  EXPECT_TRUE(events_named("mcp.session_ended").empty());  // the stop inside a start is silent
}

// Renewing must reach the running server: the address stays the same, the old token turns from
// accepted to 401, and status reports the new one.
TEST_F(McpCommands, ANewTokenShutsTheOldOneOut) {
  enable();
  const json::Value started = ok("mcp_http_start");
  const std::string addr = started.find("addr")->as_string();
  const std::string old_token = started.find("token")->as_string();
  ASSERT_NE(http_status(addr, old_token), 401);
  const json::Value renewed = ok("mcp_regenerate_http_token");
  const std::string new_token = renewed.find("http_token")->as_string();
  EXPECT_NE(new_token, old_token);
  EXPECT_EQ(http_status(addr, old_token), 401);
  EXPECT_NE(http_status(addr, new_token), 401);
  EXPECT_EQ(ok("mcp_http_status").find("token")->as_string(), new_token);
}

TEST_F(McpCommands, ARenewedTokenWhileStoppedChangesOnlyTheFile) {
  const json::Value renewed = ok("mcp_regenerate_http_token");
  EXPECT_TRUE(
      std::regex_match(renewed.find("http_token")->as_string(), std::regex("[0-9a-f]{64}")));
  EXPECT_FALSE(renewed.find("enabled")->as_bool());  // no consent needed
  EXPECT_TRUE(ok("mcp_http_status").is_null());
  EXPECT_NE(file_text().find(renewed.find("http_token")->as_string()), std::string::npos);
}

TEST_F(McpCommands, ABindOtherThanLoopbackNeedsTheExactWord) {
  const std::string refusal = "E-CMD-IO|公网/局域网暴露需输入确认词「我理解风险」";
  struct Case {
    std::string bind;
    std::optional<std::string> word;
    bool stored;
  };
  const std::vector<Case> cases = {
      {"0.0.0.0", std::nullopt, false},   {"0.0.0.0", "我理解风险 ", false},
      {"0.0.0.0", "iraog", false},        {"0.0.0.0", " 我理解风险", false},
      {"localhost", std::nullopt, false}, {"::1", std::nullopt, false},
      {"127.0.0.2", std::nullopt, false}, {"127.0.0.1 ", std::nullopt, false},
      {"0.0.0.0", "我理解风险", true},    {"127.0.0.1", std::nullopt, true},
      {"127.0.0.1", "随便", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bind + " / " + c.word.value_or("<none>"));
    std::error_code ec;
    // Each case starts without a file, so that a file found after a refusal can only come from
    // that refusal.
    fs::remove(settings_file(), ec);
    json::Object args{{"bind", json::Value(c.bind)}};
    if (c.word) args.emplace_back("confirmWord", json::Value(*c.word));
    if (c.stored) {
      EXPECT_EQ(ok("mcp_set_http_bind", args).find("http_bind")->as_string(), c.bind);
      EXPECT_EQ(ok("mcp_get_settings").find("http_bind")->as_string(), c.bind);
    } else {
      EXPECT_EQ(refused("mcp_set_http_bind", args), refusal);
      EXPECT_FALSE(fs::exists(settings_file()));
    }
  }
}

TEST_F(McpCommands, ARestartOntoAnAddressOfNoInterfaceLeavesNoServer) {
  enable();
  const std::string addr = ok("mcp_http_start").find("addr")->as_string();
  // Any status counts as accepting, so the wrong token that this helper sends is enough.
  ASSERT_TRUE(accepts(addr));
  const std::string failed =
      refused("mcp_set_http_bind",
              {{"bind", json::Value("192.0.2.1")}, {"confirmWord", json::Value("我理解风险")}});
  EXPECT_TRUE(
      failed.starts_with("E-CMD-IO|绑定 192.0.2.1:" + addr.substr(addr.rfind(':') + 1) + " 失败："))
      << failed;
  EXPECT_TRUE(ok("mcp_http_status").is_null());
  EXPECT_FALSE(accepts(addr));
  EXPECT_EQ(ok("mcp_get_settings").find("http_bind")->as_string(), "192.0.2.1");  // no rollback
}

TEST_F(McpCommands, ABindChangeWhileRunningMovesTheServer) {
  enable();
  ok("mcp_http_start");
  // The same address still means a restart on the same port, which can succeed only once the old
  // listener has let go of it.
  const json::Value moved = ok("mcp_set_http_bind", {{"bind", json::Value("127.0.0.1")}});
  EXPECT_EQ(moved.find("http_bind")->as_string(), "127.0.0.1");
  const json::Value status = ok("mcp_http_status");
  ASSERT_TRUE(status.is_object());
  EXPECT_TRUE(accepts(status.find("addr")->as_string()));
}

TEST_F(McpCommands, ARestartWithoutAStoredTokenLeavesNoServer) {
  enable();
  const std::string addr = ok("mcp_http_start").find("addr")->as_string();
  // The file edited by hand while the server runs: the token is gone.
  ASSERT_TRUE(write_file_atomic(settings_file(), "{\"enabled\": true}").has_value());
  // A restart takes the token from the file, not from the server that is running. The refusal
  // comes after that server was stopped, so nothing listens afterwards.
  EXPECT_EQ(refused("mcp_set_http_bind", {{"bind", json::Value("127.0.0.1")}}),
            "E-CMD-IO|重启 HTTP server 需要 http_token，但当前设置为空");
  EXPECT_TRUE(ok("mcp_http_status").is_null());
  EXPECT_FALSE(accepts(addr));
  EXPECT_TRUE(events_named("mcp.session_ended").empty());  // a restart records nothing
}

TEST_F(McpCommands, TwoStopsRecordOneSessionEnd) {
  enable();
  const std::string addr = ok("mcp_http_start").find("addr")->as_string();
  EXPECT_TRUE(ok("mcp_http_stop").is_null());
  EXPECT_FALSE(accepts(addr));  // the stop waited for the listener to close
  // The second stop finds no server: it answers null like the first, but has no session to end and
  // so records nothing.
  EXPECT_TRUE(ok("mcp_http_stop").is_null());
  const auto ended = events_named("mcp.session_ended");
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].second, R"({"transport":"http"})");
  EXPECT_TRUE(ok("mcp_http_status").is_null());
}

TEST_F(McpCommands, SwitchingOffStopsARunningServer) {
  enable();
  const std::string addr = ok("mcp_http_start").find("addr")->as_string();
  const json::Value off = ok("mcp_set_enabled", {{"enabled", json::Value(false)}});
  EXPECT_FALSE(off.find("enabled")->as_bool());
  EXPECT_TRUE(off.find("http_token")->is_string());  // kept for the next start
  EXPECT_TRUE(ok("mcp_http_status").is_null());
  EXPECT_FALSE(accepts(addr));
  EXPECT_EQ(events_named("mcp.session_ended").size(), 1u);
  // Switching off with nothing running answers the same and records nothing more.
  ok("mcp_set_enabled", {{"enabled", json::Value(false)}});
  EXPECT_EQ(events_named("mcp.session_ended").size(), 1u);
}

TEST_F(McpCommands, StatusWithARunningServerReadsTheFile) {
  enable();
  ok("mcp_http_start");
  // Valid JSON of the wrong kind: an array counts as a parse failure just like broken text. The
  // server has to run, since without one the status does not read the file.
  ASSERT_TRUE(write_file_atomic(settings_file(), "[]").has_value());
  EXPECT_TRUE(refused("mcp_http_status").starts_with("E-CMD-IO|解析 mcp-settings.json 失败："));
}

TEST_F(McpCommands, AStoredPortThatIsTakenFailsTheStart) {
  enable();
  const std::string addr = ok("mcp_http_start").find("addr")->as_string();
  // A second dispatcher plays another program holding the stored port.
  auto other_state = std::make_shared<McpHttpServerState>();
  // Shares the configuration folder, and so the stored port and token, but has its own server
  // state. Its start therefore knows of no server to replace and collides with the one that holds
  // the port.
  auto other_states = std::make_shared<ManagedStates>();
  ASSERT_TRUE(other_states->manage(other_state));
  ASSERT_TRUE(other_states->manage(
      std::make_shared<AppConfigFolder>(AppConfigFolder{.dir = config.path()})));
  auto other = Dispatcher::create(command_table_servers(), other_states, runtime);
  ASSERT_TRUE(other);
  auto r = std::make_shared<RecordingResponder>();
  ASSERT_TRUE((*other)->invoke_handler(
      {"mcp_http_start", json::Object{{"libPath", json::Value(library.path().string())}}, r}));
  ASSERT_TRUE(r->wait(std::chrono::seconds(30)));
  ASSERT_TRUE(r->error());
  EXPECT_TRUE(r->error()->find("detail")->as_string().starts_with("绑定 " + addr + " 失败："))
      << json::to_text(*r->error()).value();
  // The lock gives a guard, and the guard the place where a running server is kept. It must be
  // empty, so that a failed start leaves nothing half started behind.
  EXPECT_FALSE(static_cast<bool>(**other_state->lock()));
  EXPECT_TRUE(accepts(addr));  // the first server is untouched
}

TEST_F(McpCommands, TheCallCountOfANewLibraryIsZeroAndMakesTheLog) {
  EXPECT_EQ(text(ok("mcp_call_count")), "0");
  // Asking for the count is enough to create the log's database in the library's .index folder.
  EXPECT_TRUE(fs::exists(library.path() / ".index" / "mcp-call-log.db"));
}

TEST_F(McpCommands, MissingOrMistypedArgumentsAreRefusedBeforeTheCommand) {
  auto r = call("mcp_set_http_bind", json::Object{{"libPath", json::Value("x")}});
  ASSERT_TRUE(r->error());
  // A missing argument is answered with a plain string, while a refusal by the command itself is
  // an object with code and detail. The first call lacks bind, the second libPath.
  EXPECT_TRUE(r->error()->is_string());
  r = call("mcp_get_settings", json::Object{});
  ASSERT_TRUE(r->error());
  EXPECT_TRUE(r->error()->is_string());
  EXPECT_FALSE(fs::exists(settings_file()));
}

// The status of `GET /api/v1/libraries` at `addr` with `token`; 0 when nothing answered.
int rest_status(const std::string& addr, const std::string& token) {
  // Connection: close asks the server to end the connection after this one answer, and the empty
  // line ends the request's headers.
  return kovrin::testing::raw_http_status(
      addr, "GET /api/v1/libraries HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token +
                "\r\nConnection: close\r\n\r\n");
}

// Adds the REST server to the MCP fixture. Both use the same configuration folder and library but
// keep their settings in separate files.
class RestCommands : public McpCommands {
 protected:
  // Runs after the base class has made the dispatcher, so these tests rely on a state being found
  // when a row is called, not when the dispatcher is created.
  RestCommands() { EXPECT_TRUE(states->manage(rest_state)); }
  // Runs before the base destructor, so the REST server stops while the dispatcher and the runtime
  // are still there.
  ~RestCommands() override { (void)call("http_api_stop", json::Object{}); }

  fs::path rest_file() const { return config.path() / "rest-api-settings.json"; }
  std::string rest_text() const { return read_file_bytes(rest_file()).value_or("<none>"); }
  // Reads the value without checking for an error, so use it only where the status must succeed;
  // it is null when no server runs.
  json::Value status() { return *call("http_api_status", json::Object{})->value(); }
  std::string token(const std::string& scope) {
    return ok("http_api_create_token", {{"name", json::Value("t")}, {"scope", json::Value(scope)}})
        .find("token")
        ->as_string();
  }

  std::shared_ptr<HttpApiServerState> rest_state = std::make_shared<HttpApiServerState>();
};

TEST_F(RestCommands, StartWithTheSwitchOffIsRefusedAndARunningServerRuns) {
  auto r = call("http_api_start", json::Object{{"libPath", json::Value(library.path().string())}});
  ASSERT_TRUE(r->error());
  EXPECT_EQ(
      text(*r->error()),
      R"({"kind":"command","code":"E-CMD-IFACE-NOT_ENABLED","messageKey":"errors.http_api.not_enabled","context":null,"detail":"REST API 未启用同意开关"})");
  ok("http_api_set_enabled", {{"enabled", json::Value(true)}});
  const std::string addr = ok("http_api_start").find("addr")->as_string();
  // The switch turned off by hand in the file: the check comes before the running server.
  ASSERT_TRUE(write_file_atomic(rest_file(), R"({"enabled":false})").has_value());
  // The switch in the file decides before the running server is considered. The refusal does not
  // stop that server, which still reports its address below.
  EXPECT_TRUE(refused("http_api_start").starts_with("E-CMD-IFACE-NOT_ENABLED|"));
  EXPECT_EQ(status().find("addr")->as_string(), addr);
}

TEST_F(RestCommands, TheFirstStartRecordsItsPortAndTheSecondBindsIt) {
  const json::Value on = ok("http_api_set_enabled", {{"enabled", json::Value(true)}});
  const std::string first_on = on.find("enabled_at")->as_string();
  EXPECT_EQ(
      ok("http_api_set_enabled", {{"enabled", json::Value(true)}}).find("enabled_at")->as_string(),
      first_on);
  const json::Value first = ok("http_api_start");
  const std::string addr = first.find("addr")->as_string();
  ASSERT_TRUE(std::regex_match(addr, std::regex(R"(127\.0\.0\.1:\d+)"))) << addr;
  EXPECT_EQ(first.find("lib_path")->as_string(), library.path().string());
  const std::string port = addr.substr(addr.rfind(':') + 1);
  // Compares the whole file byte for byte: two spaces of indent, this order of members and no
  // newline at the end. The port was not chosen by the test but written back by the start.
  EXPECT_EQ(rest_text(), "{\n  \"enabled\": true,\n  \"enabled_at\": \"" + first_on +
                             "\",\n  \"bind\": \"127.0.0.1\",\n  \"port\": " + port + "\n}");
  EXPECT_EQ(text(ok("http_api_start")), text(first));
  EXPECT_EQ(text(status()), text(first));
  EXPECT_EQ(rest_status(addr, token("read")), 200);
}

TEST_F(RestCommands, ABindThatCannotBeBoundRollsBackToThePreviousOne) {
  ok("http_api_set_enabled", {{"enabled", json::Value(true)}});
  const std::string addr = ok("http_api_start").find("addr")->as_string();
  const std::string t = token("read");
  ASSERT_EQ(rest_status(addr, t), 200);
  // The failed bind has to undo itself: the old address is in the settings again, and the old port
  // answers with the same token. The message still names the address that failed.
  const std::string failed =
      refused("http_api_set_bind",
              {{"bind", json::Value("192.0.2.1")}, {"confirmWord", json::Value("我理解风险")}});
  EXPECT_TRUE(
      failed.starts_with("E-CMD-IO|绑定 192.0.2.1:" + addr.substr(addr.rfind(':') + 1) + " 失败："))
      << failed;
  EXPECT_EQ(ok("http_api_get_settings").find("bind")->as_string(), "127.0.0.1");
  EXPECT_EQ(status().find("addr")->as_string(), addr);
  EXPECT_EQ(rest_status(addr, t), 200);
  // Without the word nothing changes at all.
  EXPECT_EQ(refused("http_api_set_bind", {{"bind", json::Value("0.0.0.0")}}),
            "E-CMD-IO|公网/局域网暴露需输入确认词「我理解风险」");
}

TEST_F(RestCommands, SwitchingOffStopsTheServerAndStopAloneAnswersNull) {
  EXPECT_TRUE(ok("http_api_stop").is_null());
  ok("http_api_set_enabled", {{"enabled", json::Value(true)}});
  const std::string addr = ok("http_api_start").find("addr")->as_string();
  EXPECT_FALSE(
      ok("http_api_set_enabled", {{"enabled", json::Value(false)}}).find("enabled")->as_bool());
  EXPECT_TRUE(status().is_null());
  // Zero means that no answer came. A server still listening would have sent some status even for
  // this token.
  EXPECT_EQ(rest_status(addr, "x"), 0);
}

TEST_F(RestCommands, ADamagedFileReadsAsTheDefaultsAndFailsTheChanges) {
  ASSERT_TRUE(write_file_atomic(rest_file(), "{\"enabled\": tru").has_value());
  EXPECT_EQ(text(ok("http_api_get_settings")),
            R"({"enabled":false,"enabled_at":null,"bind":"127.0.0.1","port":null})");
  // Each change must refuse and leave the damaged text as it is, which the comparison after the
  // loop checks.
  for (const auto& [name, args] : std::vector<std::pair<std::string, json::Object>>{
           {"http_api_set_enabled", {{"enabled", json::Value(true)}}},
           {"http_api_start", {}},
           {"http_api_set_bind", {{"bind", json::Value("127.0.0.1")}}}})
    EXPECT_TRUE(refused(name, args).starts_with("E-CMD-IO|解析 rest-api-settings.json 失败："))
        << name;
  EXPECT_EQ(rest_text(), "{\"enabled\": tru");
}

TEST_F(RestCommands, AScopeOtherThanTheTwoIsRefusedAndStoresNothing) {
  // The scope is compared exactly, so another case, a space on either side, a missing underscore
  // and the empty text are all refused.
  for (const std::string scope : {"admin", "READ", " read", "read ", "readwrite", ""}) {
    EXPECT_EQ(refused("http_api_create_token",
                      {{"name", json::Value("x")}, {"scope", json::Value(scope)}}),
              "E-CMD-IFACE-BAD_SCOPE|scope 必须是 read 或 read_write")
        << scope;
  }
  // Checked before the list is asked for, so that only the refused calls can have made the
  // database.
  EXPECT_FALSE(fs::exists(config.path() / "rest-api-tokens.db"));
  EXPECT_EQ(text(ok("http_api_list_tokens")), "[]");
}

TEST_F(RestCommands, TokensAreListedNewestFirstWithTheRevokedOnes) {
  std::vector<std::int64_t> ids;
  // The empty name and the repeated one are deliberate: a name is only a label and need be neither
  // given nor unique.
  for (const std::string name : {"a", "", "a"}) {
    const json::Value made =
        ok("http_api_create_token", {{"name", json::Value(name)}, {"scope", json::Value("read")}});
    EXPECT_TRUE(std::regex_match(made.find("token")->as_string(), std::regex("[0-9a-f]{64}")));
    EXPECT_EQ(made.find("name")->as_string(), name);
    ids.push_back(made.find("id")->as_int());
  }
  EXPECT_TRUE(ok("http_api_revoke_token", {{"id", json::Value(ids[1])}}).is_null());
  // Revoking an id that no token has answers null as well, so the caller cannot tell it from a
  // real revocation.
  EXPECT_TRUE(ok("http_api_revoke_token", {{"id", json::Value(999)}}).is_null());
  const json::Value list = ok("http_api_list_tokens");
  ASSERT_EQ(list.as_array().size(), 3u);
  // Made within one second: the ids decide.
  for (std::size_t i = 0; i < 3; ++i)
    EXPECT_EQ(list.as_array()[i].find("id")->as_int(), ids[2 - i]);
  // The second of three tokens is in the middle in either order, so this is the revoked one. It
  // stays in the list with the time of its revocation.
  EXPECT_TRUE(list.as_array()[1].find("revokedAt")->is_string());
  EXPECT_TRUE(list.as_array()[0].find("revokedAt")->is_null());
  // No request was made with this token, so it has no time of last use.
  EXPECT_TRUE(list.as_array()[0].find("lastUsedAt")->is_null());
}

TEST_F(RestCommands, TheCallCountOfANewLibraryIsZeroAndMakesTheLog) {
  EXPECT_EQ(text(ok("http_api_call_count")), "0");
  // The REST calls are logged in a database of their own, beside the one for MCP calls, and asking
  // for the count creates it.
  EXPECT_TRUE(fs::exists(library.path() / ".index" / "http-api-call-log.db"));
}

}  // namespace
}  // namespace kovrin::app
