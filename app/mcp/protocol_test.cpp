/*
 * Drives a session from the test's own thread with JSON lines and compares the lines it writes.
 * Tool calls run on a real blocking pool with a runner supplied by each test; their completions
 * collect in a queue until the test pumps it, so the test decides when the session sees them. The
 * first tests cover the handshake, the version rows, the default answers and malformed input. The
 * later ones cover tool outcomes, the two call logs in the library's index folder, cancellation,
 * lone calls and closing.
 */
#include "app/mcp/protocol.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <latch>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "app/sqlite_util/call_logs.hpp"
#include "base/build_info.hpp"
#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "base/testing/temp_dir.hpp"

namespace kovrin::app {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Comparing compact text also tells kinds apart: the integer 7 gives 7, the string gives "7" in
// quotes.
std::string text_of(const json::Value& v) {
  std::string out;
  json::Writer w(out);
  w.value(v);
  return out;
}

// Bad JSON is recorded as a failure and read as a default value, so the helper itself does not
// dereference a failed parse.
json::Value parsed(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

// The version goes in unescaped, so it must not hold quotes or backslashes.
std::string init_line(std::string_view version, int id = 0) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"initialize","params":{"protocolVersion":")" + std::string(version) +
         R"(","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})";
}

// The params are raw JSON text, and empty means no such member: request(3, "ping") gives
// {"jsonrpc":"2.0","id":3,"method":"ping"}.
std::string request(int id, std::string_view method, std::string_view params = "") {
  std::string line = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" +
                     std::string(method) + "\"";
  if (!params.empty()) line += R"(,"params":)" + std::string(params);
  return line + "}";
}

// A session whose thread is the test's: completions queue up and pump() runs them.
class Harness {
 public:
  explicit Harness(McpToolRunner runner, fs::path root = "/nonexistent-library")
      : handler_(std::move(root), kLogSourceMcpStdio, std::move(runner)),
        session_(
            handler_, pool_,
            [this](std::function<void()> f) {
              // Pool threads post here, hence the lock. The write function below needs none,
              // because the session writes only on the test's thread.
              std::lock_guard lock(mu_);
              queue_.push_back(std::move(f));
              cv_.notify_all();
            },
            [this](std::string_view line) {
              if (fail_writes_) return false;
              out_.emplace_back(line);
              return true;
            }) {}
  // Running jobs may still post, and the queue and its mutex are destroyed before the pool, which
  // is declared first. Shutting the pool down here ends the jobs while those members still exist.
  ~Harness() { pool_.shutdown(); }

  McpSession& session() { return session_; }
  std::vector<std::string>& out() { return out_; }
  void fail_writes() { fail_writes_ = true; }

  // Runs queued completions until `n` lines have been written (or 10 s passed).
  void pump_until_lines(std::size_t n) {
    // One deadline covers the whole loop, so a reply that does not come ends the wait and leaves
    // the test's size check to fail.
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (out_.size() < n && std::chrono::steady_clock::now() < until) run_one(until);
  }
  // Runs queued completions until the session is done.
  void pump_until_done() {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!session_.done() && std::chrono::steady_clock::now() < until) run_one(until);
  }
  // Drains the pool, then runs what it queued.
  void settle() {
    // No call can be sent to the pool after this, so tests settle last. The queue is swapped out
    // under the lock and run without it.
    pool_.shutdown();
    std::deque<std::function<void()>> q;
    {
      std::lock_guard lock(mu_);
      q.swap(queue_);
    }
    for (auto& f : q) f();
  }
  // Uses at(), so a missing line throws instead of reading past the end.
  json::Value reply(std::size_t i) { return parsed(out_.at(i)); }

  // Leaves exactly one line in the output, the handshake reply, since the notification gets none;
  // replies to the test's own requests start at index 1. A failed assertion here returns from this
  // function only, not from the test.
  void start(std::string_view version = "2025-06-18") {
    session_.receive(init_line(version));
    ASSERT_EQ(session_.state(), McpSession::State::serving) << session_.start_failure();
    session_.receive(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  }

 private:
  // Runs at most one completion and returns without running any once the deadline passes. The
  // function is called after the lock is released, because whatever it does may post again and the
  // mutex is not recursive.
  void run_one(std::chrono::steady_clock::time_point until) {
    std::function<void()> f;
    {
      std::unique_lock lock(mu_);
      cv_.wait_until(lock, until, [&] { return !queue_.empty(); });
      if (queue_.empty()) return;
      f = std::move(queue_.front());
      queue_.pop_front();
    }
    f();
  }

  // The order matters: the session keeps references to the pool and the handler, so both are built
  // before it. Being last, the session is destroyed first, and completions still queued are
  // dropped without being run.
  BlockingPool pool_;
  McpServerHandler handler_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::string> out_;
  bool fail_writes_ = false;
  McpSession session_;
};

// A default outcome stands for a tool that does not exist, which the session answers with -32601.
ToolCallOutcome no_tools(std::string_view, const std::optional<json::Object>&, const fs::path&) {
  return {};
}

// The rows of the library's mcp_calls, "tool:status" each, in insertion order.
std::vector<std::string> mcp_rows(const fs::path& root) {
  std::vector<std::string> rows;
  // A library without a log file reads as no rows. A database that cannot be opened does too, so
  // tests that expect rows fail on their comparison.
  if (!fs::exists(root / ".index" / "mcp-call-log.db")) return rows;
  auto db = Connection::open(root / ".index" / "mcp-call-log.db");
  if (!db) return rows;
  auto st = db->prepare("SELECT tool_name, status FROM mcp_calls ORDER BY rowid");
  while (st) {
    auto row = st->step();
    // Stops on a failed step as well as at the end of the rows.
    if (!row || !*row) break;
    rows.push_back(*st->read_text(0) + ":" + *st->read_text(1));
  }
  return rows;
}

std::vector<std::string> interface_rows(const fs::path& root) {
  std::vector<std::string> rows;
  if (!fs::exists(root / ".index" / "interface-log.db")) return rows;
  auto db = Connection::open(root / ".index" / "interface-log.db");
  if (!db) return rows;
  // The duration is cast because every column is read as text and joined by bars, giving rows such
  // as "mcp_stdio|local|ok|arguments=<redacted>|status=ok|0|ok".
  auto st = db->prepare(
      "SELECT source, identity, tool, input_summary, result_summary, CAST(duration_ms AS TEXT), "
      "status "
      "FROM interface_log ORDER BY rowid");
  while (st) {
    auto row = st->step();
    if (!row || !*row) break;
    std::string r;
    // The bar goes before each column but the first.
    for (int c = 0; c < 7; ++c) r += (c ? "|" : "") + *st->read_text(c);
    rows.push_back(r);
  }
  return rows;
}

// Covers the known versions, which come back unchanged, and near misses: a later date, an earlier
// one, an empty text and a known version with a trailing blank all get "2025-11-25". Each row
// needs its own session, as the first initialize fixes the state.
TEST(McpProtocolVersion, NegotiationRows) {
  const std::pair<std::string_view, std::string_view> rows[] = {
      {"2024-11-05", "2024-11-05"}, {"2025-03-26", "2025-03-26"},  {"2025-06-18", "2025-06-18"},
      {"2025-11-25", "2025-11-25"}, {"2026-07-28", "2026-07-28"},  {"2099-01-01", "2025-11-25"},
      {"", "2025-11-25"},           {"2025-11-25 ", "2025-11-25"}, {"2024-10-07", "2025-11-25"},
  };
  for (const auto& [asked, answered] : rows) {
    Harness h(no_tools);
    h.session().receive(init_line(asked, 7));
    ASSERT_EQ(h.out().size(), 1u) << asked;
    const json::Value r = h.reply(0);
    EXPECT_EQ(text_of(*r.find("id")), "7");
    const json::Value& result = *r.find("result");
    EXPECT_EQ(result.find("protocolVersion")->as_string(), answered) << asked;
    EXPECT_EQ(text_of(*result.find("capabilities")), R"({"tools":{}})");
    EXPECT_EQ(text_of(*result.find("serverInfo")),
              R"({"name":"kovrin","version":")" + std::string(build_version()) + "\"}");
    EXPECT_EQ(result.find("instructions")->as_string(), "Kovrin MCP server - 题库 MCP 接口");
    // Four members in all: the version, capabilities, serverInfo and instructions, so nothing
    // unexpected is sent along.
    EXPECT_EQ(result.as_object().size(), 4u);
  }
}

TEST(McpProtocolDefaults, AnswersOfTheRequestsTheHandlerDoesNotTake) {
  const struct {
    std::string_view method;
    std::string_view version;
    std::string_view reply;  // the "result" or "error" member as compact JSON
  } rows[] = {
      {"ping", "2025-06-18", R"("result":{})"},
      {"ping", "2025-11-25", R"("result":{})"},
      {"ping", "2026-07-28", R"("error":{"code":-32601,"message":"ping"})"},
      {"completion/complete", "2025-06-18", R"("result":{"completion":{"values":[]}})"},
      {"prompts/list", "2025-06-18", R"("result":{"prompts":[]})"},
      {"resources/list", "2025-06-18", R"("result":{"resources":[]})"},
      {"resources/templates/list", "2025-06-18", R"("result":{"resourceTemplates":[]})"},
      {"logging/setLevel", "2025-06-18", R"("error":{"code":-32601,"message":"logging/setLevel"})"},
      {"prompts/get", "2025-06-18", R"("error":{"code":-32601,"message":"prompts/get"})"},
      {"resources/read", "2025-06-18", R"("error":{"code":-32601,"message":"resources/read"})"},
      {"resources/subscribe", "2025-06-18",
       R"("error":{"code":-32601,"message":"resources/subscribe"})"},
      {"resources/unsubscribe", "2025-06-18",
       R"("error":{"code":-32601,"message":"resources/unsubscribe"})"},
      {"subscriptions/listen", "2025-06-18",
       R"("error":{"code":-32601,"message":"subscriptions/listen"})"},
      {"tasks/get", "2025-06-18", R"("error":{"code":-32601,"message":"tasks/get"})"},
      {"tasks/update", "2025-06-18", R"("error":{"code":-32601,"message":"tasks/update"})"},
      {"tasks/cancel", "2025-06-18", R"("error":{"code":-32601,"message":"tasks/cancel"})"},
      {"no/such", "2025-06-18", R"("error":{"code":-32601,"message":"no/such"})"},
  };
  for (const auto& row : rows) {
    Harness h(no_tools);
    // The version is negotiated for real here, which is what turns the third ping row into an
    // error while the first two succeed.
    h.start(row.version);
    h.session().receive(request(3, row.method));
    ASSERT_EQ(h.out().size(), 2u) << row.method;
    // The whole line is compared, so member order and the echoed id are checked along with the
    // answer.
    EXPECT_EQ(h.out()[1], R"({"jsonrpc":"2.0","id":3,)" + std::string(row.reply) + "}")
        << row.method << " under " << row.version;
  }
}

// Each row is a first line that must end the session: a different request, a notification, broken
// JSON, and an initialize without a version.
TEST(McpProtocolStart, OnlyAnInitializeRequestStartsTheSession) {
  const std::pair<std::string, std::string_view> rows[] = {
      {request(1, "ping"), "第一条消息不是 initialize 请求"},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
       "第一条消息不是 initialize 请求"},
      {"not json", "第一条消息不是合法的 JSON"},
      {request(1, "initialize", "{}"), "initialize 请求缺少 protocolVersion"},
  };
  // Only the start of the reason is compared, since the parser's message or the offending line may
  // follow.
  for (const auto& [line, why] : rows) {
    Harness h(no_tools);
    h.session().receive(line);
    EXPECT_EQ(h.session().state(), McpSession::State::failed) << line;
    EXPECT_TRUE(h.session().start_failure().starts_with(why)) << h.session().start_failure();
    EXPECT_TRUE(h.session().done());
    // Nothing is answered before the handshake, and nothing after a failed start.
    h.session().receive(init_line("2025-06-18"));
    EXPECT_TRUE(h.out().empty()) << line;
  }
  Harness closed(no_tools);
  // No line was read at all, so the end of the input is itself the failure.
  closed.session().input_ended();
  EXPECT_EQ(closed.session().state(), McpSession::State::failed);
  EXPECT_EQ(closed.session().start_failure(), "输入在 initialize 请求之前已结束");
  Harness unwritable(no_tools);
  // Set before the first line, so it is the handshake reply that cannot be written and the session
  // does not reach serving.
  unwritable.fail_writes();
  unwritable.session().receive(init_line("2025-06-18"));
  EXPECT_EQ(unwritable.session().start_failure(), "写 initialize 应答失败");
}

TEST(McpProtocolMessages, MalformedLinesAfterTheStart) {
  Harness h(no_tools);
  h.start();
  h.session().receive("{oops");
  h.session().receive("[1,2]");
  h.session().receive(R"({"jsonrpc":"2.0","id":4,"result":{}})");  // a response: ignored
  h.session().receive("   ");                                      // blank: skipped
  h.session().receive(request(5, "tools/call", R"({"arguments":{}})"));
  // Five lines give three answers: the response and the blank line are silent, and the handshake
  // reply makes four.
  ASSERT_EQ(h.out().size(), 4u);
  EXPECT_EQ(h.out()[1],
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})");
  EXPECT_EQ(h.out()[2],
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request"}})");
  // The request was well formed but names no tool, so the error is about its params and not about
  // the message.
  EXPECT_EQ(text_of(*h.reply(3).find("error")->find("code")), "-32602");
}

// The cursor is ignored and no nextCursor is sent, so a client gets the full list in one page, in
// catalogue order.
TEST(McpHandler, ToolsListIsTheWholeCatalogueWhateverTheCursor) {
  Harness h(no_tools);
  h.start();
  h.session().receive(request(2, "tools/list", R"({"cursor":"abc"})"));
  ASSERT_EQ(h.out().size(), 2u);
  const json::Value result = *h.reply(1).find("result");
  EXPECT_EQ(result.find("nextCursor"), nullptr);
  const auto catalogue = list_mcp_tools();
  const json::Array& tools = result.find("tools")->as_array();
  ASSERT_EQ(tools.size(), catalogue.size());
  for (std::size_t i = 0; i < tools.size(); ++i) {
    EXPECT_EQ(tools[i].find("name")->as_string(), catalogue[i].name);
    EXPECT_EQ(*tools[i].find("inputSchema"), json::Value(catalogue[i].input_schema));
  }
}

TEST(McpHandler, ToolOutcomesBecomeRepliesAndRecordedStatuses) {
  testing::TempDir lib;
  // Starts with a value so that the empty check at the end proves the runner was really handed no
  // arguments.
  std::optional<json::Object> seen_args = json::Object{{"x", 1}};
  std::vector<std::string> seen_names;
  Harness h(
      [&](std::string_view name, const std::optional<json::Object>& args, const fs::path& root) {
        seen_names.emplace_back(name);
        EXPECT_EQ(root, lib.path());
        ToolCallOutcome out;
        if (name == "ok") {
          seen_args = args;
          out.kind = ToolCallOutcome::Kind::done;
          out.value = json::Object{{"b", 1}, {"a", json::Array{"x"}}};
        } else if (name == "bad") {
          out.kind = ToolCallOutcome::Kind::failed;
          out.error = command_error("E-MCP-NOTFOUND", "", "题目 q1 不存在");
        } else if (name == "nan") {
          out.kind = ToolCallOutcome::Kind::done;
          // Infinity has no JSON form, so the tool succeeds but writing its value fails; the reply
          // then carries an error text, and the call is recorded as an error.
          out.value = json::Object{{"v", std::numeric_limits<double>::infinity()}};
        }
        return out;
      },
      lib.path());
  h.start();
  h.session().receive(request(10, "tools/call", R"({"name":"ok"})"));
  // Each call is answered before the next is sent, which fixes the order of the lines and keeps
  // the runner's captured variables to one job at a time.
  h.pump_until_lines(2);
  h.session().receive(request(11, "tools/call", R"({"name":"bad","arguments":{"id":"q1"}})"));
  h.pump_until_lines(3);
  h.session().receive(request(12, "tools/call", R"({"name":"nope","arguments":{"secret":"s3"}})"));
  h.pump_until_lines(4);
  h.session().receive(request(13, "tools/call", R"({"name":"nan"})"));
  h.pump_until_lines(5);
  ASSERT_EQ(h.out().size(), 5u);
  EXPECT_FALSE(seen_args.has_value());  // no arguments reach the executor as none
  EXPECT_EQ(
      h.out()[1],
      R"({"jsonrpc":"2.0","id":10,"result":{"content":[{"type":"text","text":"{\n  \"b\": 1,\n  \"a\": [\n    \"x\"\n  ]\n}"}],"isError":false}})");
  EXPECT_EQ(
      h.out()[2],
      R"({"jsonrpc":"2.0","id":11,"result":{"content":[{"type":"text","text":"E-MCP-NOTFOUND: 题目 q1 不存在"}],"isError":true}})");
  EXPECT_EQ(h.out()[3],
            R"({"jsonrpc":"2.0","id":12,"error":{"code":-32601,"message":"tools/call"}})");
  const json::Value nan = *h.reply(4).find("result");
  EXPECT_TRUE(nan.find("isError")->as_bool());
  EXPECT_TRUE(nan.find("content")->as_array()[0].find("text")->as_string().starts_with(
      "[E-MCP-IO] 序列化结果失败："));
  EXPECT_EQ(nan.find("structuredContent"), nullptr);
  // The replies do not wait for the recording, so the pool must be drained before the logs are
  // read.
  h.settle();
  // Each call is recorded by a job of its own that nobody waits for, so the rows come in the
  // order the jobs ran, not the order of the calls.
  auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  EXPECT_EQ(sorted(mcp_rows(lib.path())),
            sorted({"ok:ok", "bad:error", "nope:method_not_found", "nan:error"}));
  const auto rows = interface_rows(lib.path());
  ASSERT_EQ(rows.size(), 4u);
  // binary_search needs a sorted range, and the rows come in job order.
  const auto sorted_rows = sorted(rows);
  EXPECT_TRUE(std::ranges::binary_search(sorted_rows,
                                         "mcp_stdio|local|ok|arguments=<redacted>|status=ok|0|ok"))
      << ::testing::PrintToString(rows);
  EXPECT_TRUE(std::ranges::binary_search(
      sorted_rows,
      "mcp_stdio|local|nope|arguments=<redacted>|status=method_not_found|0|method_not_found"))
      << ::testing::PrintToString(rows);
  // The argument value "s3" was sent with the unknown tool and must not appear in any column of
  // the log.
  for (const auto& r : rows) EXPECT_EQ(r.find("s3"), std::string::npos) << r;
}

TEST(McpHandler, APanickingToolEndsOnlyItsJob) {
  int calls = 0;
  Harness h([&](std::string_view name, const std::optional<json::Object>&, const fs::path&) {
    ++calls;
    if (name == "boom") throw std::runtime_error("index gone");
    // Not derived from std::exception, so there is no message to quote and the expected text ends
    // after "panicked".
    if (name == "silent") throw 42;
    ToolCallOutcome out;
    out.kind = ToolCallOutcome::Kind::done;
    out.value = json::Object{{"n", calls}};
    return out;
  });
  h.start();
  h.session().receive(request(1, "tools/call", R"({"name":"boom"})"));
  h.pump_until_lines(2);
  h.session().receive(request(2, "tools/call", R"({"name":"silent"})"));
  h.pump_until_lines(3);
  h.session().receive(request(3, "tools/call", R"({"name":"fine"})"));
  h.pump_until_lines(4);
  ASSERT_EQ(h.out().size(), 4u);
  auto text = [&](std::size_t i) {
    return h.reply(i).find("result")->find("content")->as_array()[0].find("text")->as_string();
  };
  EXPECT_EQ(text(1),
            "[E-MCP-IO] tool 执行线程异常终止：task run_mcp_tool_call panicked with message "
            "\"index gone\"");
  EXPECT_TRUE(h.reply(1).find("result")->find("isError")->as_bool());
  EXPECT_EQ(text(2), "[E-MCP-IO] tool 执行线程异常终止：task run_mcp_tool_call panicked");
  EXPECT_FALSE(h.reply(3).find("result")->find("isError")->as_bool());
  // The count of 3 shows that the two throwing calls ran and that the same session and runner
  // still serve a third.
  EXPECT_EQ(text(3), "{\n  \"n\": 3\n}");
}

TEST(McpHandler, AnUnwritableIndexChangesNoReplyAndRecordsNothing) {
  testing::TempDir lib;
  // With a plain file at this path the log databases below it cannot be created.
  testing::write_file(lib.path() / ".index", "a file where the folder should be");
  auto runner = [](std::string_view name, const std::optional<json::Object>&, const fs::path&) {
    ToolCallOutcome out;
    if (name == "ok") {
      out.kind = ToolCallOutcome::Kind::done;
      out.value = json::Object{{"a", 1}};
    }
    return out;
  };
  Harness h(runner, lib.path());
  testing::TempDir other;
  Harness writable(runner, other.path());
  // Both sessions get the same requests, one over the blocked index and one over a writable one,
  // so any influence of recording on the replies shows as a difference.
  for (Harness* x : {&h, &writable}) {
    x->start();
    x->session().receive(request(1, "tools/call", R"({"name":"ok"})"));
    x->pump_until_lines(2);
    x->session().receive(request(2, "tools/call", R"({"name":"nope"})"));
    x->pump_until_lines(3);
    x->settle();
  }
  EXPECT_EQ(h.out(), writable.out());
  EXPECT_TRUE(fs::is_regular_file(lib.path() / ".index"));
  // Shows that the calls are normally recorded, so the equal output is not due to recording being
  // absent on both sides.
  EXPECT_EQ(mcp_rows(other.path()).size(), 2u);
}

TEST(McpHandler, RecordingDoesNotHoldUpTheReply) {
  testing::TempDir lib;
  // The call log is locked by another writer: the recording waits for it, the reply does not.
  fs::create_directories(lib.path() / ".index");
  auto blocker = open_mcp_call_log_db(lib.path());
  ASSERT_TRUE(blocker) << blocker.error();
  // Holds SQLite's exclusive lock until the COMMIT below, so the recording job cannot write in the
  // meantime.
  ASSERT_TRUE(blocker->execute_batch("BEGIN EXCLUSIVE"));
  Harness h(
      [](std::string_view, const std::optional<json::Object>&, const fs::path&) {
        ToolCallOutcome out;
        out.kind = ToolCallOutcome::Kind::done;
        out.value = json::Object{{"a", 1}};
        return out;
      },
      lib.path());
  h.start();
  const auto t0 = std::chrono::steady_clock::now();
  h.session().receive(request(1, "tools/call", R"({"name":"search"})"));
  h.pump_until_lines(2);
  ASSERT_EQ(h.out().size(), 2u);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  EXPECT_FALSE(h.reply(1).find("result")->find("isError")->as_bool());
  // Has to come before settle(), which waits for the recording job that is itself waiting for this
  // lock.
  ASSERT_TRUE(blocker->execute_batch("COMMIT"));
  h.settle();
  // The delayed row still arrives: the recording was held up, not lost.
  EXPECT_EQ(mcp_rows(lib.path()), std::vector<std::string>{"search:ok"});
}

TEST(McpHandler, ACancelledCallIsNeitherAnsweredNorRecorded) {
  testing::TempDir lib;
  // Declared before the harness, so it outlives the pool jobs that wait on it.
  std::latch release(1);
  Harness h(
      [&](std::string_view name, const std::optional<json::Object>&, const fs::path&) {
        // Keeps the call running until the cancellation has been taken. The session handles each
        // line before receive() returns, so the abandon flag is set before the latch opens.
        if (name == "slow") release.wait();
        ToolCallOutcome out;
        out.kind = ToolCallOutcome::Kind::done;
        out.value = json::Object{};
        return out;
      },
      lib.path());
  h.start();
  h.session().receive(request(1, "tools/call", R"({"name":"slow"})"));
  h.session().receive(
      R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})");
  h.session().receive(request(2, "ping"));
  release.count_down();
  h.session().receive(request(3, "tools/call", R"({"name":"quick"})"));
  // The three lines are the handshake, the ping and the quick call; the slow call adds none.
  h.pump_until_lines(3);
  h.session().input_ended();
  // The cancelled call still counts as in flight, so done() also means that its completion has
  // come back, and the size check after it would catch a late answer.
  h.pump_until_done();
  ASSERT_EQ(h.out().size(), 3u);
  EXPECT_EQ(h.out()[1], R"({"jsonrpc":"2.0","id":2,"result":{}})");
  EXPECT_EQ(text_of(*h.reply(2).find("id")), "3");
  h.settle();
  EXPECT_EQ(mcp_rows(lib.path()), std::vector<std::string>{"quick:ok"});
}

TEST(McpSession, ALoneCallIsKeptForTheTransportAndOneThatOverlapsItGoesToThePool) {
  // Guards the map, which is written by a pool thread for one call and by the test's thread for
  // the others.
  std::mutex mu;
  std::map<std::string, std::thread::id> ran_on;
  Harness h([&](std::string_view name, const std::optional<json::Object>&, const fs::path&) {
    {
      std::lock_guard hold(mu);
      ran_on[std::string(name)] = std::this_thread::get_id();
    }
    ToolCallOutcome out;
    out.kind = ToolCallOutcome::Kind::done;
    out.value = json::Object{};
    return out;
  });
  h.session().keep_lone_calls();
  h.start();
  h.session().receive(request(1, "tools/call", R"({"name":"first"})"));
  auto first = h.session().take_lone_call();
  ASSERT_TRUE(first);
  // Taking the call empties the slot, so it cannot be handed out twice.
  EXPECT_FALSE(h.session().take_lone_call());
  // While the first is in flight, the next call runs on the pool and is answered meanwhile.
  h.session().receive(request(2, "tools/call", R"({"name":"second"})"));
  // The first call has been taken but not run, and it counts as in flight from the moment it was
  // read, so the second was not kept.
  EXPECT_FALSE(h.session().take_lone_call());
  h.pump_until_lines(2);
  ASSERT_EQ(h.out().size(), 2u);
  EXPECT_EQ(text_of(*h.reply(1).find("id")), "2");
  // The transport runs the kept call on its own thread; its answer comes back as any other's.
  first();
  // Running the kept call only posts its completion; the answer is written when the queue is
  // pumped.
  h.pump_until_lines(3);
  ASSERT_EQ(h.out().size(), 3u);
  EXPECT_EQ(text_of(*h.reply(2).find("id")), "1");
  {
    std::lock_guard hold(mu);
    // The kept call ran on the caller's thread and the overlapping one on a thread of the pool.
    EXPECT_EQ(ran_on.at("first"), std::this_thread::get_id());
    EXPECT_NE(ran_on.at("second"), std::this_thread::get_id());
  }
  // With nothing in flight again, the next call is kept once more.
  h.session().receive(request(3, "tools/call", R"({"name":"third"})"));
  // Pumping the answers brought the in-flight count back to zero, which makes this call a lone
  // one.
  auto third = h.session().take_lone_call();
  ASSERT_TRUE(third);
  third();
  h.pump_until_lines(4);
  EXPECT_EQ(text_of(*h.reply(3).find("id")), "3");
  h.session().input_ended();
  h.pump_until_done();
  EXPECT_TRUE(h.session().done());
}

TEST(McpSession, ClosesOnlyOnceTheCallsInFlightAreAnswered) {
  // Holds the tool inside its job, so the checks between the end of the input and the release see
  // a call that is certainly unfinished.
  std::latch release(1);
  Harness h([&](std::string_view, const std::optional<json::Object>&, const fs::path&) {
    release.wait();
    ToolCallOutcome out;
    // A failed outcome is an answer like any other and must also be delivered after the input has
    // ended.
    out.kind = ToolCallOutcome::Kind::failed;
    out.error = command_error("E-MCP-ARGS", "", "x");
    return out;
  });
  h.start();
  h.session().receive(request(1, "tools/call", R"({"name":"search"})"));
  h.session().input_ended();
  // Closed already, but not done: the call in flight still owes its reply.
  EXPECT_EQ(h.session().state(), McpSession::State::closed);
  EXPECT_FALSE(h.session().done());
  release.count_down();
  h.pump_until_done();
  EXPECT_TRUE(h.session().done());
  // The handshake and the late answer: a closed session still writes what was in flight.
  ASSERT_EQ(h.out().size(), 2u);
  EXPECT_EQ(text_of(*h.reply(1).find("id")), "1");
}

}  // namespace
}  // namespace kovrin::app
