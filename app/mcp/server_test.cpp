/*
 * Runs the stdio server in-process on files or pipes, with lambdas standing in for the tools, and
 * compares the lines it writes with what the protocol owes. A session normally opens with the
 * initialize line, whose answer takes the first output line, so later answers are found by
 * position and id. Ordering is forced with latches, a condition variable or a wait for an earlier
 * answer. One test drives the handler directly on a pool, and the last forks a child because it
 * redirects the standard streams of a whole process.
 */
#include "app/mcp/server.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <latch>
#include <mutex>
#include <set>
#include <thread>

#include "app/sqlite_util/call_logs.hpp"
#include "base/json/reader.hpp"
#include "base/testing/resident_set.hpp"
#include "base/testing/temp_dir.hpp"
#include "base/testing/thread_switches.hpp"

namespace kovrin::app {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Its id is 0 and the tests number their own requests from 1, so answer 0 is the handshake's. The
// line feed is included so that further lines can simply be appended.
constexpr std::string_view kInit =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"
    "\n";
// A notification has no id and gets no answer, so it never adds to the expected line counts. Sent
// first, it also serves as a message that is not the initialize request.
constexpr std::string_view kInitialized =
    R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
    "\n";

// An outcome that counts as a finished call. Tests that send no tools/call return a default
// ToolCallOutcome instead, since their runner is never reached.
ToolCallOutcome done_with(json::Value v) {
  ToolCallOutcome out;
  out.kind = ToolCallOutcome::Kind::done;
  out.value = std::move(v);
  return out;
}

// Splits at line feeds and leaves them out. Text after the last one is not returned but fails the
// expectation: "a\nb\n" ends with start at 4, the size, while "a\nb" ends with start at 2 and size
// 3.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(text.substr(start, nl - start));
  EXPECT_EQ(start, text.size()) << "a message without its line feed";
  return lines;
}

// Gives "?" for a line that does not parse or has no id. The number 1 and the string "1" come out
// alike, and a null id is not handled, which is why parse errors are compared as whole lines.
std::string id_of(const std::string& line) {
  auto v = json::parse(line);
  if (!v || !v->find("id")) return "?";
  const json::Value& id = *v->find("id");
  return id.is_string() ? id.as_string() : std::to_string(id.as_uint());
}

// Serves from a regular file into a regular file, as the tests of the programs do.
struct FileRun {
  std::expected<void, std::string> result;
  std::string output;
};
// Serves on the calling thread and returns once the server has. The output is copied into the
// result because the temporary folder goes away with this function.
FileRun serve_files(std::string_view input, const fs::path& root, McpToolRunner runner,
                    std::size_t blocking_ceiling = kBlockingPoolCeiling) {
  testing::TempDir tmp;
  testing::write_file(tmp.path() / "in", input);
  const int in = ::open((tmp.path() / "in").c_str(), O_RDONLY);
  const int out = ::open((tmp.path() / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  auto runtime = McpRuntime::create(blocking_ceiling);
  // EXPECT rather than ASSERT: GoogleTest's fatal assertions return without a value and cannot be
  // used in a function that returns one.
  EXPECT_TRUE(runtime);
  McpServerHandler handler(root, kLogSourceMcpStdio, std::move(runner));
  FileRun run{internal::serve_stdio(**runtime, handler, in, out), {}};
  ::close(in);
  ::close(out);
  run.output = testing::read_file(tmp.path() / "out");
  return run;
}

TEST(McpStdioServer, ARegularFileAsInputIsServedToItsEndAndTheLastCallRecorded) {
  testing::TempDir lib;
  std::string input(kInit);
  input += kInitialized;
  input += R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"
           "\n";
  // The last line has no line feed and still counts; the call is answered before the end.
  input += R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"search"}})";
  // The delay keeps the call running after the reader has met the end of the file, so the server
  // has to wait for it before it returns.
  FileRun run = serve_files(input, lib.path(), [](auto, auto&, auto&) {
    std::this_thread::sleep_for(50ms);
    return done_with(json::Object{{"total", 0}});
  });
  ASSERT_TRUE(run.result) << run.result.error();
  const auto lines = lines_of(run.output);
  // Three answers to four messages: the initialized notification gets none.
  ASSERT_EQ(lines.size(), 3u) << run.output;
  EXPECT_EQ(id_of(lines[0]), "0");
  EXPECT_EQ(id_of(lines[1]), "1");
  EXPECT_NE(lines[1].find(R"("tools":)"), std::string::npos);
  EXPECT_EQ(id_of(lines[2]), "2");
  // The recording of the last call is finished by the time the server returns.
  auto db = Connection::open(lib.path() / ".index" / "mcp-call-log.db");
  ASSERT_TRUE(db);
  // Name and status are joined so that one comparison checks both.
  auto st = db->prepare("SELECT tool_name || ':' || status FROM mcp_calls");
  ASSERT_TRUE(st);
  ASSERT_TRUE(*st->step());
  EXPECT_EQ(*st->read_text(0), "search:ok");
}

// Three ways to have no initialize request: no input at all, blank lines only, and another message
// in first place.
TEST(McpStdioServer, InputEndingBeforeInitializeFailsTheStartAndWritesNothing) {
  testing::TempDir lib;
  for (std::string_view input :
       {std::string_view(""), std::string_view("\n\n"), std::string_view(kInitialized)}) {
    FileRun run =
        serve_files(input, lib.path(), [](auto, auto&, auto&) { return ToolCallOutcome{}; });
    ASSERT_FALSE(run.result) << input;
    EXPECT_TRUE(run.result.error().starts_with("启动 MCP server 失败：")) << run.result.error();
    EXPECT_EQ(run.output, "") << input;
  }
  // The loop checks only the prefix that the failures share; the full reason is compared for the
  // empty input.
  FileRun empty = serve_files("", lib.path(), [](auto, auto&, auto&) { return ToolCallOutcome{}; });
  EXPECT_EQ(empty.result.error(), "启动 MCP server 失败：输入在 initialize 请求之前已结束");
}

// A server on pipes, serving on a thread of its own, with the test as its peer.
class PipePeer {
 public:
  // The runtime and the handler are captured by reference, so both must outlive the peer; the
  // tests declare them first. The descriptors are copied into the lambda, which keeps the serving
  // thread off the peer's members.
  PipePeer(McpRuntime& runtime, const McpServerHandler& handler) {
    EXPECT_EQ(::pipe(to_server_), 0);
    EXPECT_EQ(::pipe(from_server_), 0);
    served_ = std::async(std::launch::async, [&, in = to_server_[0], out = from_server_[1]] {
      return internal::serve_stdio(runtime, handler, in, out);
    });
  }
  // Ending comes first, so that the server has returned before the descriptors it reads and writes
  // are closed. A runner that waits on a latch must have been released by then, or the server
  // cannot finish.
  ~PipePeer() {
    (void)end();
    // The write end of the input is left out because end() has already closed it.
    for (int fd : {to_server_[0], from_server_[0], from_server_[1]}) ::close(fd);
  }

  // Sends one line, with its line feed unless `ends_line` is false.
  void send(std::string_view line, bool ends_line = true) {
    std::string bytes(line);
    // kInit and kInitialized bring their own line feed; a second one would send an extra blank
    // line.
    if (ends_line && !bytes.ends_with('\n')) bytes += '\n';
    // One write has to take the whole line, which suits the short messages sent here. A failed
    // assertion leaves only this method, and the test goes on.
    ASSERT_EQ(::write(to_server_[1], bytes.data(), bytes.size()),
              static_cast<ssize_t>(bytes.size()));
  }
  // The lines written so far once `n` whole ones have come (or 10 s have passed).
  std::vector<std::string> lines(std::size_t n) { return read_until(n, 10s, 100); }
  // Every line written, once the server has returned.
  std::vector<std::string> all() { return read_until(SIZE_MAX, 0s, 0); }

 private:
  // Reads until `n` line feeds have been gathered over the whole session, not since the last call,
  // so callers index lines from the session's start. The result can hold more than `n` lines,
  // which is why callers compare the exact size. The deadline is looked at only when a poll brings
  // nothing.
  std::vector<std::string> read_until(std::size_t n, std::chrono::seconds most, int poll_ms) {
    const auto until = std::chrono::steady_clock::now() + most;
    while (static_cast<std::size_t>(std::count(got_.begin(), got_.end(), '\n')) < n) {
      pollfd p{from_server_[0], POLLIN, 0};
      // With `n` at SIZE_MAX and both times at 0, as all() passes them, this takes what is already
      // in the pipe and stops at the first empty poll. Waiting for the end of the pipe would never
      // finish, as the peer itself still holds the write end.
      if (::poll(&p, 1, poll_ms) <= 0) {
        if (std::chrono::steady_clock::now() >= until) break;
        continue;
      }
      char buf[4096];
      const ssize_t r = ::read(from_server_[0], buf, sizeof buf);
      if (r <= 0) break;
      got_.append(buf, static_cast<std::size_t>(r));
    }
    return lines_of(got_);
  }

 public:
  // The peer closes its end: the server answers what is in flight and returns.
  std::expected<void, std::string> end() {
    // The descriptor is set to -1 once closed, so a second call, such as the destructor's after
    // the test's own, does not close it again.
    if (to_server_[1] >= 0) {
      ::close(to_server_[1]);
      to_server_[1] = -1;
    }
    // get() empties the future, so later calls return the result kept from the first.
    if (!served_.valid()) return result_;
    // The 10 s only mark the test as failed; get() below still waits until the server returns.
    EXPECT_EQ(served_.wait_for(10s), std::future_status::ready);
    result_ = served_.get();
    return result_;
  }

 private:
  int to_server_[2] = {-1, -1};
  int from_server_[2] = {-1, -1};
  std::future<std::expected<void, std::string>> served_;
  std::expected<void, std::string> result_;
  // Every byte read so far, never trimmed, so that line positions stay the same from call to call.
  std::string got_;
};

// The id is pasted in as raw JSON: 1 makes a number, while a string id must come with its own
// quotes.
std::string call_line(std::string_view id, std::string_view tool) {
  return R"({"jsonrpc":"2.0","id":)" + std::string(id) +
         R"(,"method":"tools/call","params":{"name":")" + std::string(tool) + R"("}})";
}

// The runner is held until the ping's answer has been seen, so the test passes only if the input
// is read while the call runs.
TEST(McpStdioServer, APingBehindALongToolCallIsAnsweredFirst) {
  std::latch release(1);
  auto runtime = McpRuntime::create();
  ASSERT_TRUE(runtime);
  testing::TempDir lib;
  McpServerHandler handler(lib.path(), kLogSourceMcpStdio, [&](auto, auto&, auto&) {
    release.wait();
    return done_with(json::Object{{"groups", json::Array{}}});
  });
  PipePeer peer(**runtime, handler);
  peer.send(kInit);
  peer.send(kInitialized);
  peer.send(
      R"({"jsonrpc":"2.0","id":"search-1","method":"tools/call","params":{"name":"search","arguments":{"query":"函数"}}})");
  peer.send(R"({"jsonrpc":"2.0","id":"ping-1","method":"ping"})");
  // The handshake's answer and the ping's. Were the ping stuck behind the call, this would give up
  // after 10 s with one line.
  auto lines = peer.lines(2);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], R"({"jsonrpc":"2.0","id":"ping-1","result":{}})");
  release.count_down();
  lines = peer.lines(3);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(id_of(lines[2]), "search-1");
  auto result = peer.end();  // the peer closes its end: the server ends in success
  EXPECT_TRUE(result) << result.error();
}

// The tool's name chooses the latch it waits on, so the slow call can end while the cancelled one
// is still held later.
TEST(McpStdioServer, CallsBehindARunningOneRunAtOnceAndACancelledOneIsNeitherAnsweredNorRecorded) {
  std::latch release_slow(1);
  std::latch release_cancelled(1);
  auto runtime = McpRuntime::create();
  ASSERT_TRUE(runtime);
  testing::TempDir lib;
  McpServerHandler handler(lib.path(), kLogSourceMcpStdio,
                           [&](std::string_view name, auto&, auto&) {
                             if (name == "slow") release_slow.wait();
                             if (name == "cancelled") release_cancelled.wait();
                             return done_with(json::Object{{"tool", std::string(name)}});
                           });
  PipePeer peer(**runtime, handler);
  peer.send(kInit);
  // The first call runs while no other does; the second comes while it runs, and is answered
  // while the first still waits.
  peer.send(call_line("1", "slow"));
  // Answered at line index 1 while call 1 still waits, which shows that the second call did not
  // queue behind it.
  peer.send(call_line("2", "quick"));
  auto lines = peer.lines(2);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(id_of(lines[1]), "2");
  release_slow.count_down();
  lines = peer.lines(3);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(id_of(lines[2]), "1");
  // A call cancelled while it runs alone: what comes after it is answered, it is not.
  peer.send(call_line("3", "cancelled"));
  // The requestId is the number 3, of the same type as the id that call_line wrote.
  peer.send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":3}})");
  // Lines are read in order, so the answer to this ping shows that the cancellation was taken in
  // before the runner is released.
  peer.send(R"({"jsonrpc":"2.0","id":4,"method":"ping"})");
  lines = peer.lines(4);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[3], R"({"jsonrpc":"2.0","id":4,"result":{}})");
  // The runner now returns a finished outcome, which must be discarded. An answer to call 3 would
  // turn up at index 4 or as a sixth line, and the checks below look for both.
  release_cancelled.count_down();
  peer.send(call_line("5", "quick"));
  lines = peer.lines(5);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(id_of(lines[4]), "5");
  auto result = peer.end();
  ASSERT_TRUE(result) << result.error();
  // The answers to 0, 2, 1, 4 and 5.
  EXPECT_EQ(peer.all().size(), 5u);
  // Recorded in the order the calls ended.
  auto db = Connection::open(lib.path() / ".index" / "mcp-call-log.db");
  ASSERT_TRUE(db);
  // The inner query fixes the order by rowid before the names are joined. The expected names
  // belong to calls 2, 1 and 5; the cancelled one is missing.
  auto st = db->prepare(
      "SELECT group_concat(tool_name, ' ') FROM (SELECT tool_name FROM mcp_calls ORDER BY rowid)");
  ASSERT_TRUE(st);
  ASSERT_TRUE(*st->step());
  EXPECT_EQ(*st->read_text(0), "quick slow quick");
}

TEST(McpStdioServer, WhatComesDuringACallIsAnsweredRoundAfterRoundAndTheCallsAfterIt) {
  // Each round: a call that runs until the ping sent behind it is answered, then a call in
  // series; the input's turn goes to the other thread during the first and comes back.
  std::mutex mu;
  std::condition_variable cv;
  // How many rounds have been released. The slow call of round r waits for a value above r, so
  // round 0 goes on once this is 1.
  int released = 0;
  auto runtime = McpRuntime::create();
  ASSERT_TRUE(runtime);
  testing::TempDir lib;
  McpServerHandler handler(lib.path(), kLogSourceMcpStdio,
                           [&](std::string_view name, auto& args, auto&) {
                             if (name == "slow") {
                               // The round is the only argument sent, so the first one is it.
                               const int round = static_cast<int>(args->front().value.as_uint());
                               std::unique_lock hold(mu);
                               // Bounded, so that an unanswered ping fails the test instead of
                               // hanging it.
                               cv.wait_for(hold, 10s, [&] { return released > round; });
                             }
                             return done_with(json::Object{{"tool", std::string(name)}});
                           });
  PipePeer peer(**runtime, handler);
  peer.send(kInit);
  // Lines expected so far, starting with the handshake's answer. Each round adds ping, slow and
  // quick in that order: round 0 fills indexes 1 to 3 and leaves this at 4.
  std::size_t seen = 1;
  for (int round = 0; round < 30; ++round) {
    const std::string r = std::to_string(round);
    peer.send(R"({"jsonrpc":"2.0","id":"slow-)" + r +
              R"(","method":"tools/call","params":{"name":"slow","arguments":{"round":)" + r +
              "}}}");
    peer.send(R"({"jsonrpc":"2.0","id":"ping-)" + r + R"(","method":"ping"})");
    auto lines = peer.lines(seen + 1);
    ASSERT_EQ(lines.size(), seen + 1) << round;
    EXPECT_EQ(id_of(lines[seen]), "ping-" + r);
    {
      // Changed under the mutex, so the waiting runner cannot miss the notification between
      // testing its condition and going to sleep.
      std::lock_guard hold(mu);
      released = round + 1;
    }
    cv.notify_all();
    lines = peer.lines(seen + 2);
    ASSERT_EQ(lines.size(), seen + 2) << round;
    EXPECT_EQ(id_of(lines[seen + 1]), "slow-" + r);
    peer.send(call_line("\"quick-" + r + "\"", "quick"));
    lines = peer.lines(seen + 3);
    ASSERT_EQ(lines.size(), seen + 3) << round;
    EXPECT_EQ(id_of(lines[seen + 2]), "quick-" + r);
    seen += 3;
  }
  EXPECT_TRUE(peer.end());
}

TEST(McpStdioServer, ACallOnThePipesLastLineWithoutItsLineFeedIsAnswered) {
  auto runtime = McpRuntime::create();
  ASSERT_TRUE(runtime);
  testing::TempDir lib;
  McpServerHandler handler(lib.path(), kLogSourceMcpStdio, [](auto, auto&, auto&) {
    return done_with(json::Object{{"total", 0}});
  });
  PipePeer peer(**runtime, handler);
  peer.send(kInit);
  // Waits for the handshake's answer, so that the unfinished line reaches the server by itself.
  ASSERT_EQ(peer.lines(1).size(), 1u);
  peer.send(call_line("1", "search"), false);
  // Closing the pipe is what completes the line; until then more bytes of it could follow.
  auto result = peer.end();
  ASSERT_TRUE(result) << result.error();
  const auto lines = peer.all();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(id_of(lines[1]), "1");
}

// Counts how often the process's threads block over a run of calls in series, as a measure of how
// many threads each call wakes.
TEST(McpStdioServer, ACallInSeriesWakesTheThreadThatReadsItAndNoOtherBesideItsRecording) {
  auto runtime = McpRuntime::create();
  ASSERT_TRUE(runtime);
  // A library whose .index is a file records nothing: the recording job runs and ends at once.
  testing::TempDir lib;
  testing::write_file(lib.path() / ".index", "a file where the folder should be");
  McpServerHandler handler(lib.path(), kLogSourceMcpStdio, [](auto, auto&, auto&) {
    return done_with(json::Object{{"total", 0}});
  });
  PipePeer peer(**runtime, handler);
  peer.send(kInit);
  // Carries on across calls(): the warm-up uses ids 1 to 20 and the measured run 21 to 120. The
  // answer to id n is output line n + 1, counting the handshake's.
  int next = 1;
  // Each call sent once the answer to the one before has come, as a client in series does.
  auto calls = [&](int n) {
    for (const int last = next + n; next < last; ++next) {
      peer.send(call_line(std::to_string(next), "search"));
      ASSERT_EQ(peer.lines(static_cast<std::size_t>(next) + 1).size(),
                static_cast<std::size_t>(next) + 1);
    }
  };
  calls(20);  // the threads the calls need are there
  const auto before = testing::voluntary_switches_of_threads();
  constexpr int kCalls = 100;
  calls(kCalls);
  // Every thread of the process but this one, the peer, counts: the thread that reads a call
  // waits again once per call and the recording's thread at most once; handing each call on to
  // another thread and its reply back adds two more, and a wake-up of other idle threads more.
  const long switches = testing::switches_since(before, {testing::this_thread_tid()});
  // About two switches per call are expected, and the third is slack. Handing calls to another
  // thread and back would make about four, or 400 against the limit of 300.
  EXPECT_LE(switches, 3 * kCalls) << static_cast<double>(switches) / kCalls << " per call";
  std::printf("%.2f context switches per call\n", static_cast<double>(switches) / kCalls);
  EXPECT_TRUE(peer.end());
}

// The threads of this process now.
std::size_t process_threads() {
  std::size_t n = 0;
  // Linux lists one entry here for each thread of the process.
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Works on the handler and a pool without a session. Each call waits for the reply to the one
// before, so none overlap, and the eight must share one thread that is not the caller's.
TEST(McpServerHandler, CallsInSeriesRunOnTheHandlersHomeThreadAndShutdownWaitsForOne) {
  BlockingPool pool(20s);
  std::mutex mu;
  std::vector<std::thread::id> ran_on;
  std::atomic<bool> slow{false};
  std::atomic<bool> finished{false};
  McpServerHandler handler("/nonexistent", kLogSourceMcpStdio, [&](auto, auto&, auto&) {
    {
      std::lock_guard hold(mu);
      ran_on.push_back(std::this_thread::get_id());
    }
    if (slow) {
      std::this_thread::sleep_for(100ms);
      finished = true;
    }
    return done_with(json::Object{{"total", 0}});
  });
  for (int i = 0; i < 8; ++i) {
    std::promise<std::string> reply;
    handler.handle_tools_call("search", json::Object{}, pool, nullptr,
                              [&](auto r) { reply.set_value(r ? r->status : "dropped"); });
    auto status = reply.get_future();
    ASSERT_EQ(status.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(status.get(), "ok");
  }
  {
    std::lock_guard hold(mu);
    ASSERT_EQ(ran_on.size(), 8u);
    EXPECT_EQ(std::set<std::thread::id>(ran_on.begin(), ran_on.end()).size(), 1u);
    EXPECT_NE(ran_on.front(), std::this_thread::get_id());
  }
  slow = true;
  // The reply is ignored: `finished` is set only after the 100 ms sleep, so it is true after
  // shutdown() only if shutdown waited for the running call.
  handler.handle_tools_call("search", json::Object{}, pool, nullptr, [](auto) {});
  pool.shutdown();
  EXPECT_TRUE(finished);
}

// All the calls are in the file beforehand, so they arrive far faster than they finish and the
// surplus has to queue instead of starting threads.
TEST(McpStdioServer, TenThousandPipedCallsStayWithinTheThreadCeiling) {
  constexpr std::size_t kCeiling = 8;
  constexpr int kCalls = 10000;
  std::string input(kInit);
  for (int i = 1; i <= kCalls; ++i)
    input += R"({"jsonrpc":"2.0","id":)" + std::to_string(i) +
             R"(,"method":"tools/call","params":{"name":"search","arguments":{"query":"x"}}})"
             "\n";
  // Taken before the runtime exists, so the limit at the end covers only the threads that the
  // session adds.
  const std::size_t before = process_threads();
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  std::atomic<int> calls{0};
  std::mutex mu;
  std::set<std::thread::id> workers;
  std::size_t most_threads = 0;
  // A library whose .index is a file records nothing: the calls are all there is.
  testing::TempDir lib;
  testing::write_file(lib.path() / ".index", "a file where the folder should be");
  FileRun run = serve_files(
      input, lib.path(),
      [&](auto, auto&, auto&) {
        const int now = ++running;
        // Raises the maximum without a lock. A failed exchange reloads `seen`: with now 5 and seen
        // 3, if another thread stores 6 meanwhile, seen becomes 6 and the loop ends with the
        // larger value kept.
        for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
        }
        {
          std::lock_guard hold(mu);
          workers.insert(std::this_thread::get_id());
          // Listing the threads is slow, so it is done on every 50th call, 200 times in all. The
          // mutex guards `most_threads`, which is not atomic.
          if (++calls % 50 == 0) most_threads = std::max(most_threads, process_threads());
        }
        // Keeps each call running long enough for others to overlap it.
        std::this_thread::sleep_for(100us);
        --running;
        return done_with(json::Object{{"total", 0}});
      },
      kCeiling);
  ASSERT_TRUE(run.result) << run.result.error();
  // One answer for each call and one for the handshake.
  EXPECT_EQ(lines_of(run.output).size(), static_cast<std::size_t>(kCalls) + 1);
  EXPECT_EQ(calls.load(), kCalls);
  EXPECT_LE(most.load(), static_cast<int>(kCeiling));
  EXPECT_LE(workers.size(), kCeiling);
  // Beside the pool: the serving thread (this one) and the input's reader.
  EXPECT_LE(most_threads, before + 1 + kCeiling);
}

// The output lines of a session fed by `write_input` through a pipe, with the time it took.
struct PipeRun {
  std::vector<std::string> lines;
  std::expected<void, std::string> result;
  std::chrono::milliseconds took{};
};
// Server, writer and reader each have their own thread, the caller being the reader. A pipe holds
// only a limited amount, so the output has to be drained while the input is still being written.
PipeRun serve_pipe(const std::function<void(int)>& write_input) {
  int to_server[2], from_server[2];
  EXPECT_EQ(::pipe(to_server), 0);
  EXPECT_EQ(::pipe(from_server), 0);
  auto runtime = McpRuntime::create();
  McpServerHandler handler("/nonexistent", kLogSourceMcpStdio,
                           [](auto, auto&, auto&) { return ToolCallOutcome{}; });
  const auto started = std::chrono::steady_clock::now();
  auto served = std::async(std::launch::async, [&] {
    // The server's thread closes the output's write end once serving is over; without that the
    // read loop below would never see the end.
    auto r = internal::serve_stdio(**runtime, handler, to_server[0], from_server[1]);
    ::close(from_server[1]);
    return r;
  });
  std::thread writer([&] {
    write_input(to_server[1]);
    ::close(to_server[1]);
  });
  std::string out;
  char buf[65536];
  for (ssize_t n; (n = ::read(from_server[0], buf, sizeof buf)) > 0;)
    out.append(buf, static_cast<std::size_t>(n));
  writer.join();
  PipeRun run{lines_of(out), served.get(), {}};
  run.took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  ::close(to_server[0]);
  ::close(from_server[0]);
  return run;
}

// A write to a pipe may take only part of the bytes, so the rest is sent again. An error ends it
// silently, and the test then notices the missing answers.
void write_all_to(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The peak resident memory of this process, in KiB.
std::size_t peak_rss_kib() { return kovrin::testing::resident_set().peak_kib; }

// The id is null because the refused line is dropped without its id being read.
constexpr std::string_view kParseError =
    R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})";

// The long line is a well-formed ping apart from its size, so only the bound can refuse it. The
// ping after it must still be answered.
TEST(McpStdioServer, AQuarterGigabyteLineIsRefusedInLinearTimeAndTheNextLineServed) {
  const std::size_t peak_before = peak_rss_kib();
  PipeRun run = serve_pipe([](int fd) {
    write_all_to(fd, kInit);
    write_all_to(fd, R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"pad":")");
    // One 1 MiB block is sent 256 times, so the test does not add the whole line to the memory it
    // measures.
    const std::string block(1 << 20, 'x');
    for (int i = 0; i < 256; ++i) write_all_to(fd, block);
    write_all_to(fd, "\"}}\n");
    write_all_to(fd, R"({"jsonrpc":"2.0","id":2,"method":"ping"})"
                     "\n");
  });
  ASSERT_TRUE(run.result) << run.result.error();
  ASSERT_EQ(run.lines.size(), 3u);
  EXPECT_EQ(id_of(run.lines[0]), "0");
  EXPECT_EQ(run.lines[1], kParseError);
  EXPECT_EQ(run.lines[2], R"({"jsonrpc":"2.0","id":2,"result":{}})");
  // Each byte is looked at once and none is kept past the bound: a quadratic search took
  // minutes for such a line and held all of it.
  EXPECT_LT(run.took, 20s);
  // The peak never counts down, so this is the growth during the session; the min keeps the
  // unsigned subtraction from wrapping. The limit is 64 MiB, a quarter of the line.
  EXPECT_LT(peak_rss_kib() - std::min(peak_before, peak_rss_kib()), 64u * 1024);
  std::printf("a 256 MiB line refused in %lld ms\n", static_cast<long long>(run.took.count()));
}

TEST(McpStdioServer, ALineOfTheBoundIsServedAndOneByteLongerIsAParseError) {
  // A ping whose whole line (its line feed and a carriage return before it left out) takes
  // `size` bytes.
  auto ping_of = [](int id, std::size_t size) {
    std::string line =
        R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"ping","params":{"p":")";
    line += std::string(size - line.size() - 3, 'x') + "\"}}";
    return line;
  };
  // 4 × 1024 × 1024 bytes. The same number appears in the error text expected at the end of this
  // test, so the two change together.
  constexpr std::size_t kBound = 4194304;
  struct Case {
    std::string line;
    std::string answer;
  } cases[] = {
      {ping_of(1, kBound) + "\n", R"({"jsonrpc":"2.0","id":1,"result":{}})"},
      {ping_of(2, kBound) + "\r\n", R"({"jsonrpc":"2.0","id":2,"result":{}})"},
      {ping_of(3, kBound + 1) + "\n", std::string(kParseError)},
      {ping_of(4, kBound + 1) + "\r\n", std::string(kParseError)},
      {std::string(3 * kBound, ' ') + "\n", std::string(kParseError)},
  };
  for (const Case& c : cases) {
    std::string input(kInit);
    input += c.line;
    input += R"({"jsonrpc":"2.0","id":"after","method":"ping"})"
             "\n";
    FileRun run =
        serve_files(input, "/nonexistent", [](auto, auto&, auto&) { return ToolCallOutcome{}; });
    ASSERT_TRUE(run.result) << run.result.error();
    const auto lines = lines_of(run.output);
    ASSERT_EQ(lines.size(), 3u) << c.line.size();
    EXPECT_EQ(lines[1], c.answer) << c.line.size();
    // The line after a refused one is read from its true start, so nothing of the long line is
    // left over to be taken for a message.
    EXPECT_EQ(lines[2], R"({"jsonrpc":"2.0","id":"after","result":{}})");
  }
  // The last line, without its line feed, over the bound.
  std::string input(kInit);
  // Here the end of the file, not a line feed, finishes the overlong line, which still gets its
  // parse error.
  input += ping_of(5, kBound + 1);
  FileRun last =
      serve_files(input, "/nonexistent", [](auto, auto&, auto&) { return ToolCallOutcome{}; });
  ASSERT_TRUE(last.result) << last.result.error();
  const auto lines = lines_of(last.output);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], kParseError);
  // Over the bound before the handshake: the start fails.
  FileRun first = serve_files(ping_of(6, kBound + 1) + "\n" + std::string(kInit), "/nonexistent",
                              [](auto, auto&, auto&) { return ToolCallOutcome{}; });
  ASSERT_FALSE(first.result);
  // The valid initialize line that follows does not rescue the session: the first message decides
  // the start, and nothing is written.
  EXPECT_EQ(first.result.error(), "启动 MCP server 失败：第一条消息超过大小上限（4194304 字节）");
  EXPECT_EQ(first.output, "");
}

TEST(McpStdioServer, APeerThatStopsReadingEndsTheSessionInSuccess) {
  int to_server[2], from_server[2];
  ASSERT_EQ(::pipe(to_server), 0);
  ASSERT_EQ(::pipe(from_server), 0);
  auto runtime = McpRuntime::create();
  ASSERT_TRUE(runtime);
  McpServerHandler handler("/nonexistent", kLogSourceMcpStdio,
                           [](auto, auto&, auto&) { return ToolCallOutcome{}; });
  // serve_stdio is called without the process set-up that ignores SIGPIPE, so the test does it;
  // otherwise the failed write would kill the test program. It stays in force for the rest of the
  // process.
  std::signal(SIGPIPE, SIG_IGN);
  auto served = std::async(std::launch::async, [&] {
    return internal::serve_stdio(**runtime, handler, to_server[0], from_server[1]);
  });
  ASSERT_EQ(::write(to_server[1], kInit.data(), kInit.size()), static_cast<ssize_t>(kInit.size()));
  char buf[4096];
  // The handshake's answer must have been written before the pipe is closed, since failing to
  // write that one is a failed start, not a success.
  ASSERT_GT(::read(from_server[0], buf, sizeof buf), 0);
  ::close(from_server[0]);  // gone: the next answer cannot be written
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})"
                           "\n";
  ASSERT_EQ(::write(to_server[1], ping.data(), ping.size()), static_cast<ssize_t>(ping.size()));
  // The input is still open here, so the server can only have returned because its output failed.
  ASSERT_EQ(served.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(served.get());
  ::close(to_server[1]);
  ::close(to_server[0]);
  ::close(from_server[1]);
}

}  // namespace
}  // namespace kovrin::app

namespace kovrin::app {
namespace {

TEST(McpStdioServer, WhatElsePrintsToStandardOutputGoesToStandardError) {
  testing::TempDir tmp;
  std::string input(kInit);
  input += R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"noisy"}})"
           "\n";
  testing::write_file(tmp.path() / "in", input);
  const fs::path out = tmp.path() / "out", err = tmp.path() / "err";
  // Serving this way redirects descriptor 1 and changes signal handling for the whole process, so
  // it runs in a child and the test program keeps its own output.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child is a whole MCP process: its standard streams are the three files.
    const int in_fd = ::open((tmp.path() / "in").c_str(), O_RDONLY);
    const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(in_fd, 0);
    ::dup2(out_fd, 1);
    ::dup2(err_fd, 2);
    auto runtime = McpRuntime::create();
    McpServerHandler handler("/nonexistent", kLogSourceMcpStdio, [](auto, auto&, auto&) {
      std::printf("stray line from a library\n");
      // Output to a file is held in a buffer; without the flush the line could land after the
      // child program's, and the order is compared below.
      std::fflush(stdout);
      // The shell inherits descriptor 1 and so shows that the redirection reaches child programs
      // too. Status 3 tells a failed command apart from a failed session, which gives 2.
      if (std::system("echo stray line from a child program") != 0) std::_Exit(3);
      return done_with(json::Object{{"quiet", true}});
    });
    auto served = internal::serve_process_stdio(**runtime, handler);
    // Printed after serving has ended, to check that descriptor 1 is not pointed back at the real
    // output.
    std::printf("after the session\n");
    std::fflush(stdout);
    // Leaves without running the copied test program's exit handlers. It need not flush buffers
    // either, hence the flush before it.
    std::_Exit(served ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << testing::read_file(err);
  const auto lines = lines_of(testing::read_file(out));
  // Only the two protocol answers; any stray line would add to the count.
  ASSERT_EQ(lines.size(), 2u) << testing::read_file(out);
  EXPECT_EQ(id_of(lines[0]), "0");
  EXPECT_EQ(id_of(lines[1]), "1");
  EXPECT_EQ(testing::read_file(err),
            "stray line from a library\nstray line from a child program\nafter the session\n");
}

}  // namespace
}  // namespace kovrin::app
