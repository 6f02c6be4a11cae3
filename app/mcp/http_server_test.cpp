/*
 * Drives the MCP HTTP listener over real local sockets with hand-written HTTP text, and checks the
 * status line, headers and body that come back as well as the rows left in the call log database.
 * The fixture starts a server on a temporary library with a canned tool runner unless the test
 * brings its own. Helpers build a request, send it on a fresh connection and read until the reply
 * is complete by its own framing. Tests that need a session initialise first and repeat the
 * returned id in later requests. The closing tests work on the shared server state instead,
 * covering stop, restart, a dead listener and a poisoned lock.
 */
#include "app/mcp/http_server.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/mcp/http_commands.hpp"
#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "base/telemetry.hpp"
#include "base/testing/event_recorder.hpp"
#include "base/testing/temp_dir.hpp"
#include "base/testing/wait_until.hpp"

namespace kovrin::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The restart test uses 64 times 'd' as its other token, so the two differ in content and not in
// length.
const std::string kToken(64, 'c');
// Carries its own line end, so header lines can be joined by plain concatenation and an empty
// string leaves the header out altogether.
const std::string kAuth = "Authorization: Bearer " + kToken + "\r\n";
// Sent without a session header: the reply to it is what hands out the session id.
const std::string kInit =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})";

using kovrin::testing::EventRecorder;

// Returns -1 when nobody accepts, which the state tests use as proof that an old listener is
// closed. The caller closes a descriptor it gets.
int connect_to(std::uint16_t port, const char* address = "127.0.0.1") {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, address, &a.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads until `done` holds for what arrived, the peer closes, or `limit` passes.
std::string read_until(int fd, const std::function<bool(const std::string&)>& done,
                       std::chrono::milliseconds limit = 5000ms) {
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The predicate also sees the empty string before the first read. One that is constantly false
  // turns this into reading until the peer closes or the limit passes.
  while (std::chrono::steady_clock::now() < deadline && !done(got)) {
    pollfd p{fd, POLLIN, 0};
    // The 50 ms slices bring the loop back to the deadline check even when the peer stays silent;
    // a poll error also just goes round again.
    if (::poll(&p, 1, 50) != 1) continue;
    char buf[65536];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // Zero is an orderly close and a negative value an error; in both cases what has arrived so
    // far is returned.
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

// Finds the end of a reply from its head: a chunked one ends with the zero chunk, another after
// its declared length. A reply with neither never counts as whole, so reading it goes on until the
// peer closes or time runs out.
bool whole_reply(const std::string& got) {
  const auto head_end = got.find("\r\n\r\n");
  if (head_end == std::string::npos) return false;
  // An absent header gives npos, which is larger than head_end, so this one comparison rules out
  // both a missing header and the same text inside the body.
  if (got.find("Transfer-Encoding: chunked") < head_end) return got.ends_with("0\r\n\r\n");
  const auto cl = got.find("Content-Length: ");
  if (cl == std::string::npos || cl > head_end) return false;
  // 4 is the blank line that ends the head and 16 the length of "Content-Length: "; stoul stops at
  // the carriage return. With a declared length of 41 the reply is whole at head_end + 45 bytes.
  return got.size() >= head_end + 4 + std::stoul(got.substr(cl + 16));
}

// One request on a new connection; the whole reply.
std::string round_trip(std::uint16_t port, const std::string& request,
                       const char* address = "127.0.0.1") {
  int fd = connect_to(port, address);
  // An empty reply makes the caller's status comparison fail at once. Below, MSG_NOSIGNAL keeps a
  // server that has already closed its end from killing the test process with SIGPIPE.
  if (fd < 0) return "";
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string got = read_until(fd, whole_reply);
  ::close(fd);
  return got;
}

// `extra` takes the place of the default Authorization line and does not add to it, so requests in
// a session pass kAuth plus the session header. It must consist of whole header lines, each with
// its line end, because Content-Length follows directly.
std::string post(const std::string& body, const std::string& extra = kAuth,
                 const std::string& host = "127.0.0.1") {
  return "POST /mcp HTTP/1.1\r\nHost: " + host +
         "\r\nAccept: application/json, text/event-stream\r\nContent-Type: application/json\r\n" +
         extra + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Without a line end find gives npos and the whole text is returned, so an empty reply yields an
// empty status.
std::string status_line(const std::string& reply) { return reply.substr(0, reply.find("\r\n")); }

// The name is matched exactly as spelled, case included. An absent header and one with an empty
// value both give "", and a match after the blank line belongs to the body and is ignored.
std::string header(const std::string& reply, const std::string& name) {
  const auto at = reply.find("\r\n" + name + ": ");
  if (at == std::string::npos || at > reply.find("\r\n\r\n")) return "";
  // The 4 covers the line end before the name and the ": " after it. For "Connection: close" that
  // is at + 4 + 10, the 'c' of "close".
  const auto start = at + 4 + name.size();
  return reply.substr(start, reply.find("\r\n", start) - start);
}

// Needs a reply with a complete head. A chunked body comes back with its chunk size lines still in
// it, which is why event streams are searched with find while plain bodies are compared whole.
std::string body_of(const std::string& reply) { return reply.substr(reply.find("\r\n\r\n") + 4); }

// Opens the database anew on every call and gives an empty list when it cannot be opened or
// queried, so it can be polled while the server's workers are still writing. A row reads like
// "search|ok".
std::vector<std::string> rows(const fs::path& library) {
  std::vector<std::string> out;
  auto db = Connection::open(library / ".index" / "mcp-call-log.db");
  if (!db) return out;
  auto st = db->prepare("SELECT tool_name || '|' || status FROM mcp_calls ORDER BY rowid");
  while (st) {
    auto row = st->step();
    // A failed step and the end of the rows both end the list here.
    if (!row || !*row) break;
    out.push_back(*st->read_text(0));
  }
  return out;
}

// Stands in for the real tools: "search" succeeds with the text "hit", which the tests look for in
// replies, and any other name gets a default-built outcome.
ToolCallOutcome echo_tool(std::string_view name, const std::optional<json::Object>&,
                          const fs::path&) {
  if (name != "search") return {};
  return {ToolCallOutcome::Kind::done, {}, json::Array{json::Value("hit")}};
}

class McpHttp : public ::testing::Test {
 protected:
  void start(McpHttpServerOptions options = {}, std::string bind = "127.0.0.1") {
    if (!options.runner) options.runner = echo_tool;
    // No port is given, so tests must ask the server for the one it got. The options are moved in
    // last, after the default runner has been filled in.
    auto s = start_mcp_http_listener(lib_.path(), kToken, bind, std::nullopt, std::move(options));
    ASSERT_TRUE(s) << s.error();
    server_ = std::move(*s);
  }
  // Gives "" when the server hands out no session, so callers assert on it before building further
  // requests.
  std::string initialize() {
    std::string reply = round_trip(server_->port(), post(kInit));
    return header(reply, "Mcp-Session-Id");
  }
  // Declared before the server, hence destroyed after it: the fixture lets go of its server before
  // the library folder is removed.
  testing::TempDir lib_;
  std::shared_ptr<McpHttpServer> server_;
};

TEST_F(McpHttp, RefusedAuthorizationsGet401WithAnEmptyBodyAndAThrottledRow) {
  start();
  // Every entry misses the exact form "Bearer", one space, token: no header, lower-case scheme, a
  // second space, a trailing space, another scheme, 63 of the 64 characters followed by a
  // non-ASCII one, and a wrong header ahead of the right one.
  const std::string cases[] = {
      "",
      "Authorization: bearer " + kToken + "\r\n",
      "Authorization: Bearer  " + kToken + "\r\n",
      "Authorization: Bearer " + kToken + " \r\n",
      "Authorization: Basic " + kToken + "\r\n",
      "Authorization: Bearer " + kToken.substr(1) + "\xc3\xa9\r\n",
      "Authorization: Bearer x\r\n" + kAuth,  // only the first one counts
  };
  for (const auto& auth : cases) {
    std::string reply = round_trip(server_->port(), post(kInit, auth));
    EXPECT_EQ(status_line(reply), "HTTP/1.1 401 Unauthorized") << auth;
    EXPECT_EQ(header(reply, "Content-Length"), "0") << auth;
    EXPECT_EQ(body_of(reply), "") << auth;
    EXPECT_EQ(header(reply, "WWW-Authenticate"), "") << auth;
  }
  std::vector<std::string> got;
  // The rows may land after the replies have gone out, so the log is polled until it has as many
  // rows as there were cases.
  kovrin::testing::wait_until([&] {
    got = rows(lib_.path());
    return got.size() >= std::size(cases);
  });
  // Seven refusals stay below the burst of ten that the next test reaches, so none of their rows
  // is dropped. The tool column reads "http" because no tool was involved.
  EXPECT_EQ(got, std::vector<std::string>(std::size(cases), "http|unauthorized"));
}

TEST_F(McpHttp, AHundredWrongTokensAtOnceWriteAtMostTenRows) {
  start();
  std::vector<std::thread> clients;
  // Counted from a hundred threads. The limit applies to the rows written, not to the answers:
  // each client must still get its 401.
  std::atomic<int> refused{0};
  for (int i = 0; i < 100; ++i)
    clients.emplace_back([&] {
      std::string reply =
          round_trip(server_->port(), post(kInit, "Authorization: Bearer nope\r\n"));
      if (status_line(reply) == "HTTP/1.1 401 Unauthorized") ++refused;
    });
  for (auto& c : clients) c.join();
  EXPECT_EQ(refused.load(), 100);
  // The rows are written by workers nobody waits for: the burst's ten are waited for, however
  // loaded the machine; then the others have a moment to come before they are counted.
  EXPECT_TRUE(kovrin::testing::wait_until([&] { return rows(lib_.path()).size() >= 10; }))
      << rows(lib_.path()).size() << " rows";
  std::this_thread::sleep_for(300ms);
  const auto n = rows(lib_.path()).size();
  EXPECT_GE(n, 10u);
  // The flood lasted well under a second: the burst and at most a few cells after it.
  EXPECT_LE(n, 10u + 10u);
}

TEST_F(McpHttp, TheFiftyFirstRequestAtOneInstantGets429RetryAfterOne) {
  McpHttpServerOptions options;
  options.clock = [] { return std::uint64_t{42}; };  // time stands still
  start(options);
  std::string sid = initialize();
  ASSERT_FALSE(sid.empty());
  const std::string ping = R"({"jsonrpc":"2.0","id":7,"method":"ping"})";
  // The initialize above was the first request at this instant, so these 49 pings are numbers 2 to
  // 50 and the one after the loop is the 51st. With the clock frozen no allowance comes back in
  // between.
  for (int i = 1; i < 50; ++i) {
    std::string reply =
        round_trip(server_->port(), post(ping, kAuth + "Mcp-Session-Id: " + sid + "\r\n"));
    ASSERT_EQ(status_line(reply), "HTTP/1.1 200 OK") << i;
  }
  std::string over =
      round_trip(server_->port(), post(ping, kAuth + "Mcp-Session-Id: " + sid + "\r\n"));
  EXPECT_EQ(status_line(over), "HTTP/1.1 429 Too Many Requests");
  // Asked for in lower case because header() compares the spelling as sent.
  EXPECT_EQ(header(over, "retry-after"), "1");
  EXPECT_EQ(body_of(over), "");
  // A wrong token is still 401: the token check comes first.
  EXPECT_EQ(status_line(round_trip(server_->port(), post(ping, ""))), "HTTP/1.1 401 Unauthorized");
}

TEST_F(McpHttp, TheHostTestOfALoopbackBind) {
  start();
  struct Case {
    std::string host;
    bool allowed;
  } cases[] = {{"127.0.0.1", true},       {"localhost:8080", true}, {"LOCALHOST", true},
               {"[::1]:99", true},        {"[::1]", true},          {"evil.example", false},
               {"localhost.evil", false}, {"127.0.0.2", false},     {"evil.example:80", false}};
  for (const auto& c : cases) {
    std::string reply = round_trip(server_->port(), post(kInit, kAuth, c.host));
    // An allowed host gets a real initialize through, so 200 also shows that nothing after the
    // host check objected.
    if (c.allowed) {
      EXPECT_EQ(status_line(reply), "HTTP/1.1 200 OK") << c.host;
    } else {
      EXPECT_EQ(status_line(reply), "HTTP/1.1 403 Forbidden") << c.host;
      EXPECT_EQ(body_of(reply), "Forbidden: Host header is not allowed") << c.host;
    }
  }
  // Without the token the gate answers first.
  EXPECT_EQ(status_line(round_trip(server_->port(), post(kInit, "", "evil.example"))),
            "HTTP/1.1 401 Unauthorized");
  EXPECT_TRUE(mcp_http_loopback_bind("localhost"));
  EXPECT_TRUE(mcp_http_loopback_bind("::1"));
  // The bind is compared more strictly than the Host header: "LOCALHOST" and "[::1]" pass as a
  // Host above but do not count as loopback binds.
  for (const char* bind : {"127.0.0.2", "0.0.0.0", "LOCALHOST", "[::1]"})
    EXPECT_FALSE(mcp_http_loopback_bind(bind)) << bind;
}

TEST_F(McpHttp, AnyHostPassesWhenTheBindIsNotLoopback) {
  start({}, "127.0.0.2");
  EXPECT_EQ(
      status_line(round_trip(server_->port(), post(kInit, kAuth, "evil.example"), "127.0.0.2")),
      "HTTP/1.1 200 OK");
}

TEST_F(McpHttp, ASessionInitialisesListsCallsAndEnds) {
  start();
  std::string reply = round_trip(server_->port(), post(kInit));
  EXPECT_EQ(status_line(reply), "HTTP/1.1 200 OK");
  EXPECT_EQ(header(reply, "Content-Type"), "text/event-stream");
  const std::string sid = header(reply, "Mcp-Session-Id");
  // The later requests cannot be built without the id, so a wrong one ends the test here.
  ASSERT_EQ(sid.size(), 32u);
  EXPECT_NE(body_of(reply).find("retry: 3000\n\n"), std::string::npos);
  EXPECT_NE(body_of(reply).find("\"serverInfo\""), std::string::npos);
  // The session header comes on top of the token: belonging to a session does not replace
  // authorization.
  const std::string in_session = kAuth + "Mcp-Session-Id: " + sid + "\r\n";

  reply = round_trip(server_->port(),
                     post(R"({"jsonrpc":"2.0","method":"notifications/initialized"})", in_session));
  // A notification has no id to answer under, so it is acknowledged with 202 and no result.
  EXPECT_EQ(status_line(reply), "HTTP/1.1 202 Accepted");
  reply = round_trip(server_->port(),
                     post(R"({"jsonrpc":"2.0","id":"a","method":"tools/list"})", in_session));
  // The id was sent as a string and must come back as one, quotes included.
  EXPECT_NE(body_of(reply).find(R"("id":"a")"), std::string::npos);
  EXPECT_NE(body_of(reply).find(R"("name":"search")"), std::string::npos);
  reply = round_trip(
      server_->port(),
      post(
          R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"search","arguments":{"query":"x"}}})",
          in_session));
  // The result travels as a server-sent event, with the event name on one line and the JSON on the
  // data line after it.
  EXPECT_NE(body_of(reply).find("event: message\ndata: {"), std::string::npos) << reply;
  EXPECT_NE(body_of(reply).find("hit"), std::string::npos) << reply;

  // Without a session, with an unknown one.
  EXPECT_EQ(status_line(round_trip(server_->port(),
                                   post(R"({"jsonrpc":"2.0","id":4,"method":"tools/list"})"))),
            "HTTP/1.1 400 Bad Request");
  // A missing session header is 400 but an unknown id is 404, which tells a client that its
  // session is gone and it has to initialise again.
  EXPECT_EQ(status_line(round_trip(server_->port(),
                                   post(R"({"jsonrpc":"2.0","id":4,"method":"tools/list"})",
                                        kAuth + "Mcp-Session-Id: nope\r\n"))),
            "HTTP/1.1 404 Not Found");
  // DELETE ends it.
  reply =
      round_trip(server_->port(), "DELETE / HTTP/1.1\r\nHost: localhost\r\n" + in_session + "\r\n");
  EXPECT_EQ(status_line(reply), "HTTP/1.1 200 OK");
  // The id that worked a moment ago now gets the same 404 as one that never existed.
  EXPECT_EQ(
      status_line(round_trip(
          server_->port(), post(R"({"jsonrpc":"2.0","id":5,"method":"tools/list"})", in_session))),
      "HTTP/1.1 404 Not Found");
  // The call was recorded through the session's own slot.
  std::vector<std::string> got;
  kovrin::testing::wait_until([&] {
    got = rows(lib_.path());
    return !got.empty();
  });
  // One row is expected, for the tools/call; the initialize, the lists and the DELETE are not tool
  // calls and should leave none.
  EXPECT_EQ(got, std::vector<std::string>{"search|ok"});
}

TEST_F(McpHttp, RequestsThatAreNotMcpGetTheirStatus) {
  start();
  // The token is right and the content type is JSON, but Accept leaves out text/event-stream,
  // which the other POSTs name as well.
  std::string reply =
      round_trip(server_->port(),
                 "POST / HTTP/1.1\r\nHost: localhost\r\nAccept: application/json\r\n"
                 "Content-Type: application/json\r\n" +
                     kAuth + "Content-Length: 2\r\n\r\n{}");
  EXPECT_EQ(status_line(reply), "HTTP/1.1 406 Not Acceptable");
  reply = round_trip(server_->port(), post("{not json"));
  EXPECT_EQ(status_line(reply), "HTTP/1.1 400 Bad Request");
  // -32700 is the JSON-RPC code for text that does not parse, as opposed to -32600 for JSON that
  // is no valid request.
  EXPECT_NE(body_of(reply).find("-32700"), std::string::npos);
  reply = round_trip(server_->port(), "PUT /x HTTP/1.1\r\nHost: localhost\r\n" + kAuth + "\r\n");
  EXPECT_EQ(status_line(reply), "HTTP/1.1 405 Method Not Allowed");
}

TEST_F(McpHttp, TheSessionStreamSendsKeepAliveCommentsAndOnlyOneIsOpen) {
  McpHttpServerOptions options;
  // Short enough for two comments to arrive well within the 3000 ms allowed below.
  options.sse_keep_alive = 200ms;
  start(options);
  const std::string sid = initialize();
  ASSERT_FALSE(sid.empty());
  const std::string get = "GET / HTTP/1.1\r\nHost: localhost\r\nAccept: text/event-stream\r\n" +
                          kAuth + "Mcp-Session-Id: " + sid + "\r\n\r\n";
  int fd = connect_to(server_->port());
  ::send(fd, get.data(), get.size(), 0);
  // Two comments within the wait: they keep coming.
  std::string got = read_until(
      fd,
      [](const std::string& s) {
        // The second search starts one past the first hit, so a single comment cannot be counted
        // twice.
        const auto first = s.find(": keep-alive");
        return first != std::string::npos && s.find(": keep-alive", first + 1) != std::string::npos;
      },
      3000ms);
  EXPECT_EQ(status_line(got), "HTTP/1.1 200 OK");
  EXPECT_NE(got.find("retry: 3000"), std::string::npos);
  EXPECT_NE(got.find(": keep-alive"), std::string::npos) << got;
  // A second stream for the same session is refused while the first is open.
  EXPECT_EQ(status_line(round_trip(server_->port(), get)), "HTTP/1.1 409 Conflict");
  ::close(fd);
  // Once the client has gone, a new stream may open.
  std::string again;
  // The server may notice the closed connection only after a while and answers 409 until then, so
  // opening is retried. Each attempt closes its own descriptor, whether it was accepted or not.
  kovrin::testing::wait_until([&] {
    int fd2 = connect_to(server_->port());
    ::send(fd2, get.data(), get.size(), 0);
    // Only the head is awaited: an open stream has no end, and whole_reply would sit out the full
    // limit on it.
    again = read_until(
        fd2, [](const std::string& s) { return s.find("\r\n\r\n") != std::string::npos; });
    ::close(fd2);
    return status_line(again) == "HTTP/1.1 200 OK";
  });
  EXPECT_EQ(status_line(again), "HTTP/1.1 200 OK");
}

// Whether the peer closes `fd` within `limit` (what comes first is read and dropped).
bool closed_within(int fd, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    // Silence is not a close, so a timeout just leads back to the deadline check.
    if (::poll(&p, 1, 20) != 1) continue;
    char buf[65536];
    // A reset counts as closed too, which matters when the server drops a connection with unread
    // data still in it.
    if (::recv(fd, buf, sizeof buf, 0) <= 0) return true;
  }
  return false;
}

TEST_F(McpHttp, AWrongTokenIsRefusedOnTheHeadWithItsBodyStillOutstanding) {
  start();
  // An absent header and a wrong token have to be refused equally early.
  for (const std::string& auth : {std::string(), std::string("Authorization: Bearer nope\r\n")}) {
    const int fd = connect_to(server_->port());
    ASSERT_GE(fd, 0);
    // 100 MB declared, 64 KiB of it sent: the answer comes without the rest.
    const std::string head =
        "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: application/json, text/event-stream\r\n"
        "Content-Type: application/json\r\n" +
        auth + "Content-Length: 100000000\r\n\r\n" + std::string(65536, ' ');
    // Checks that the whole 64 KiB went out, so the reply is known to come while the remaining
    // part of the declared body is still owed.
    ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(head.size()));
    const std::string reply = read_until(fd, whole_reply, 5000ms);
    EXPECT_EQ(status_line(reply), "HTTP/1.1 401 Unauthorized") << auth;
    // Announced in the head as well, so that a client does not try to reuse a connection whose
    // body was never read.
    EXPECT_EQ(header(reply, "Connection"), "close") << auth;
    EXPECT_EQ(body_of(reply), "") << auth;
    // The unread body ends the connection.
    EXPECT_TRUE(closed_within(fd, 5000ms)) << auth;
    ::close(fd);
  }
  // A refused head leaves the server serving.
  EXPECT_EQ(status_line(round_trip(server_->port(), post(kInit))), "HTTP/1.1 200 OK");
}

TEST_F(McpHttp, ABodyOverTheCapOrAnUnreadableLengthIsAnswered413) {
  start();
  const std::string sid = initialize();
  ASSERT_FALSE(sid.empty());
  // Stops short of the blank line so that each case can add its own way of stating the body
  // length.
  const std::string head =
      "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: application/json, text/event-stream\r\n"
      "Content-Type: application/json\r\n" +
      kAuth + "Mcp-Session-Id: " + sid + "\r\n";
  std::string chunked = head + "Transfer-Encoding: chunked\r\n\r\n";
  // Five chunks of hexadecimal 100000, or 1 MiB, make 5 MiB against a cap of 4 MiB. With no length
  // declared, the excess shows only while the body is being read.
  for (int i = 0; i < 5; ++i) chunked += "100000\r\n" + std::string(1 << 20, ' ') + "\r\n";
  chunked += "0\r\n\r\n";
  // The first declares one byte more than the cap of 4194304, the next has a length that is no
  // number, and the third has two lengths that contradict each other. The last goes over the cap
  // in chunks.
  const std::string cases[] = {
      head + "Content-Length: 4194305\r\n\r\n",  // declared: no byte of it is sent
      head + "Content-Length: abc\r\n\r\n{}",
      head + "Content-Length: 2\r\nContent-Length: 3\r\n\r\n{}",
      chunked,
  };
  for (const std::string& request : cases) {
    const std::string reply = round_trip(server_->port(), request);
    EXPECT_EQ(status_line(reply), "HTTP/1.1 413 Payload Too Large") << request.substr(0, 300);
    // The same text is expected for an unreadable length as for a body that is really too large.
    EXPECT_EQ(body_of(reply), "Payload Too Large: request body exceeds 4194304 bytes");
  }
  // Without the token the token check still answers first.
  EXPECT_EQ(
      status_line(round_trip(server_->port(),
                             "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: abc\r\n\r\n")),
      "HTTP/1.1 401 Unauthorized");
  // A body of exactly the cap is read and answered.
  std::string ping = R"({"jsonrpc":"2.0","id":8,"method":"ping","params":{"pad":")";
  const std::string tail = "\"}}";
  // Fills the pad so that the whole body is exactly the cap: 57 bytes stand before it and 3 after,
  // which leaves 4194304 - 57 - 3 = 4194244 times 'x'. One byte more would belong to the 413
  // cases.
  ping += std::string(4194304 - ping.size() - tail.size(), 'x') + tail;
  ASSERT_EQ(ping.size(), 4194304u);
  const std::string reply =
      round_trip(server_->port(), post(ping, kAuth + "Mcp-Session-Id: " + sid + "\r\n"));
  EXPECT_EQ(status_line(reply), "HTTP/1.1 200 OK");
  EXPECT_NE(body_of(reply).find(R"({"jsonrpc":"2.0","id":8,"result":{}})"), std::string::npos)
      << body_of(reply);
}

TEST_F(McpHttp, ASecondRequestUnderAnIdStillWaitingIsRefusedAndTheFirstIsAnswered) {
  // Holds a tool call inside the runner for as long as the test needs, so that its id is reliably
  // still waiting when the second request arrives.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    int started = 0;
    bool released = false;
  };
  // The runner captures a copy of this pointer, so the gate lives as long as the server keeps the
  // runner.
  auto gate = std::make_shared<Gate>();
  McpHttpServerOptions options;
  options.runner = [gate](std::string_view name, const std::optional<json::Object>& args,
                          const fs::path& root) {
    std::unique_lock hold(gate->mu);
    ++gate->started;
    gate->cv.notify_all();
    // The wait gives up the mutex while it blocks, which lets the test read `started` and set
    // `released`.
    gate->cv.wait(hold, [&] { return gate->released; });
    hold.unlock();
    return echo_tool(name, args, root);
  };
  start(std::move(options));
  const std::string sid = initialize();
  ASSERT_FALSE(sid.empty());
  const std::string in_session = kAuth + "Mcp-Session-Id: " + sid + "\r\n";
  const std::string call =
      R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"search","arguments":{}}})";
  const int first = connect_to(server_->port());
  ASSERT_GE(first, 0);
  const std::string request = post(call, in_session);
  ::send(first, request.data(), request.size(), MSG_NOSIGNAL);
  {
    // Without this wait the second POST could overtake the first, and the wrong one of the two
    // would be refused.
    std::unique_lock hold(gate->mu);
    ASSERT_TRUE(gate->cv.wait_for(hold, 5s, [&] { return gate->started == 1; }));
  }
  // The same id again, as a call and as another request: refused on its own POST.
  const std::string again[] = {call, R"({"jsonrpc":"2.0","id":9,"method":"ping"})"};
  // The ping shows that the check goes by id alone and not by method.
  for (const std::string& body : again) {
    const std::string reply = round_trip(server_->port(), post(body, in_session));
    EXPECT_EQ(status_line(reply), "HTTP/1.1 400 Bad Request") << body;
    // The refusal is a plain JSON body rather than an event stream, so it can be parsed as it
    // stands.
    auto error = json::parse(body_of(reply));
    ASSERT_TRUE(error) << body_of(reply);
    EXPECT_EQ(error->find("id")->as_uint(), 9u);
    EXPECT_EQ(error->find("error")->find("code")->as_int(), -32600);
  }
  {
    std::lock_guard hold(gate->mu);
    // Stays true from here on, so the call that reuses the id at the end passes the gate without
    // waiting.
    gate->released = true;
    gate->cv.notify_all();
  }
  const std::string answered = read_until(first, whole_reply);
  ::close(first);
  EXPECT_EQ(status_line(answered), "HTTP/1.1 200 OK");
  EXPECT_NE(body_of(answered).find(R"("id":9,"result")"), std::string::npos) << answered;
  EXPECT_NE(body_of(answered).find("hit"), std::string::npos) << answered;
  EXPECT_EQ(gate->started, 1);  // the refused call never ran
  // Once answered, the id may be used again.
  const std::string reused = round_trip(server_->port(), post(call, in_session));
  EXPECT_NE(body_of(reused).find(R"("id":9,"result")"), std::string::npos) << reused;
}

TEST_F(McpHttp, AMessageThatIsNoRequestNotificationOrResponseIsRefusedOnItsPost) {
  start();
  const std::string sid = initialize();
  ASSERT_FALSE(sid.empty());
  const std::string in_session = kAuth + "Mcp-Session-Id: " + sid + "\r\n";
  // The id is echoed only where a usable one comes with a `method` member, even one of the wrong
  // type. Without a method, or with null or 1.5 as the id, the answer carries a null id. The last
  // two are accepted with 202 and an empty body.
  struct Case {
    std::string message;
    std::string status;
    std::string body;  // the whole JSON-RPC answer, for a refusal
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":5,"method":7})", "HTTP/1.1 400 Bad Request",
       R"({"jsonrpc":"2.0","id":5,"error":{"code":-32600,"message":"Invalid Request"}})"},
      {R"({"jsonrpc":"2.0","method":7})", "HTTP/1.1 400 Bad Request",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request"}})"},
      {R"({"jsonrpc":"2.0","id":5})", "HTTP/1.1 400 Bad Request",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request"}})"},
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", "HTTP/1.1 400 Bad Request",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request"}})"},
      {R"({"jsonrpc":"2.0","id":1.5,"method":"ping"})", "HTTP/1.1 400 Bad Request",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request"}})"},
      // A response and a notification are taken.
      {R"({"jsonrpc":"2.0","id":5,"result":{}})", "HTTP/1.1 202 Accepted", ""},
      {R"({"jsonrpc":"2.0","method":"notifications/progress"})", "HTTP/1.1 202 Accepted", ""},
  };
  for (const Case& c : cases) {
    const std::string reply = round_trip(server_->port(), post(c.message, in_session));
    EXPECT_EQ(status_line(reply), c.status) << c.message;
    EXPECT_EQ(body_of(reply), c.body) << c.message;
  }
  // None of the refusals went to the session's stream to wait for a reader.
  const std::string get =
      "GET / HTTP/1.1\r\nHost: localhost\r\nAccept: text/event-stream\r\n" + in_session + "\r\n";
  const int fd = connect_to(server_->port());
  ::send(fd, get.data(), get.size(), MSG_NOSIGNAL);
  // Reading up to the retry line shows that the stream is open before the quiet period below
  // begins.
  const std::string stream = read_until(
      fd, [](const std::string& got) { return got.find("retry: 3000") != std::string::npos; });
  // The predicate is never true, so this collects whatever else arrives in 300 ms, including a
  // refusal that had been queued for the stream.
  const std::string more = read_until(
      fd, [](const std::string&) { return false; }, 300ms);
  ::close(fd);
  EXPECT_EQ(status_line(stream), "HTTP/1.1 200 OK");
  // Both parts are joined first, since a queued message could arrive with the opening or after it,
  // or be split between the two.
  EXPECT_EQ((stream + more).find("-32600"), std::string::npos) << stream + more;
}

TEST_F(McpHttp, HttpOneZeroStreamsSayConnectionCloseAndEndByClosing) {
  start();
  // HTTP/1.0 has no chunked encoding, so a stream of unknown length can only be ended by closing
  // the connection.
  const std::string request =
      "POST /mcp HTTP/1.0\r\nHost: 127.0.0.1\r\nAccept: application/json, text/event-stream\r\n"
      "Content-Type: application/json\r\n" +
      kAuth + "Content-Length: " + std::to_string(kInit.size()) + "\r\n\r\n" + kInit;
  const int fd = connect_to(server_->port());
  ASSERT_GE(fd, 0);
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  // Read to the end of the stream: the server closes it once the reply is out.
  const std::string reply = read_until(
      fd, [](const std::string&) { return false; }, 5000ms);
  ::close(fd);
  // The status line answers in the version the client used.
  EXPECT_EQ(status_line(reply), "HTTP/1.0 200 OK");
  EXPECT_EQ(header(reply, "Connection"), "close");
  EXPECT_EQ(reply.find("HttpConnection"), std::string::npos);
  EXPECT_EQ(header(reply, "Transfer-Encoding"), "");
  EXPECT_NE(body_of(reply).find("retry: 3000\n\n"), std::string::npos);
  EXPECT_NE(body_of(reply).find("\"serverInfo\""), std::string::npos);
  const std::string sid = header(reply, "Mcp-Session-Id");
  ASSERT_EQ(sid.size(), 32u);

  // The session's own stream over HTTP/1.0 says the same.
  const std::string get = "GET / HTTP/1.0\r\nHost: localhost\r\nAccept: text/event-stream\r\n" +
                          kAuth + "Mcp-Session-Id: " + sid + "\r\n\r\n";
  const int stream = connect_to(server_->port());
  ::send(stream, get.data(), get.size(), MSG_NOSIGNAL);
  // Unlike the POST reply, this stream stays open, so reading stops at the retry line instead of
  // waiting for a close.
  const std::string opened = read_until(
      stream, [](const std::string& got) { return got.find("retry: 3000") != std::string::npos; });
  ::close(stream);
  EXPECT_EQ(status_line(opened), "HTTP/1.0 200 OK");
  EXPECT_EQ(header(opened, "Connection"), "close");
  EXPECT_EQ(header(opened, "Transfer-Encoding"), "");
}

TEST_F(McpHttp, AnEmptyTokenAndABusyPortFailTheStart) {
  // Refused through the returned error, with no server to stop afterwards.
  auto empty = start_mcp_http_listener(lib_.path(), "", "127.0.0.1", std::nullopt);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), kMcpHttpEmptyTokenMessage);
  start();
  // Asks for the very port the fixture's server is listening on, so the bind itself fails and the
  // message ends with the system's own text.
  auto busy = start_mcp_http_listener(lib_.path(), kToken, "127.0.0.1", server_->port());
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error(),
            "绑定 127.0.0.1:" + std::to_string(server_->port()) + " 失败：Address already in use");
  EXPECT_EQ(server_->address(), "127.0.0.1:" + std::to_string(server_->port()));
}

// The listening socket of `port` in this process.
int listener_fd(std::uint16_t port) {
  // Looks through the process's own descriptors, because the test has no other handle on the
  // server's listening socket.
  DIR* d = ::opendir("/proc/self/fd");
  int found = -1;
  while (dirent* e = ::readdir(d)) {
    // The entries "." and ".." turn into 0 here; like any other descriptor, that one counts only
    // if it passes the checks below.
    int fd = std::atoi(e->d_name);
    sockaddr_in a{};
    socklen_t len = sizeof a;
    int listening = 0;
    socklen_t l2 = sizeof listening;
    // Accepted connections share the listener's local port, so the port alone is not enough:
    // SO_ACCEPTCONN picks out the socket that is listening.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0 && a.sin_family == AF_INET &&
        ntohs(a.sin_port) == port &&
        ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &l2) == 0 && listening)
      found = fd;
  }
  ::closedir(d);
  return found;
}

TEST(McpHttpState, StopTwiceSendsOneEventAndRestartFollowsTheSettings) {
  testing::TempDir lib;
  EventRecorder events;
  McpHttpServerState state;
  // Stopping with nothing running succeeds and sends no event, as the single event expected at the
  // end confirms.
  EXPECT_TRUE(stop_mcp_http_server(state));
  McpSettings settings;
  settings.http_token = kToken;
  // Nothing runs: a restart starts nothing.
  EXPECT_TRUE(restart_mcp_http_server(lib.path(), settings, state));
  // The first star unwraps the result of lock(), which can fail on a poisoned state; the second
  // reaches the server slot that the guard protects.
  EXPECT_FALSE(**state.lock());

  auto first = start_mcp_http_listener(lib.path(), kToken, "127.0.0.1", std::nullopt);
  ASSERT_TRUE(first);
  const auto old_port = (*first)->port();
  **state.lock() = *first;
  // Gives up the test's own reference, so that the state alone holds the server when the restart
  // replaces it.
  first->reset();
  settings.http_token = std::string(64, 'd');
  ASSERT_TRUE(restart_mcp_http_server(lib.path(), settings, state));
  auto addr = running_mcp_http_server(state);
  ASSERT_TRUE(addr && *addr);
  // The old listener is closed; the new one wants the new token.
  EXPECT_EQ(connect_to(old_port), -1);
  const auto port = static_cast<std::uint16_t>(std::stoi(addr->value().substr(10)));
  EXPECT_EQ(status_line(round_trip(port, post(kInit))), "HTTP/1.1 401 Unauthorized");
  EXPECT_EQ(status_line(round_trip(
                port, post(kInit, "Authorization: Bearer " + std::string(64, 'd') + "\r\n"))),
            "HTTP/1.1 200 OK");

  // Onto an address of no local interface: the old one is gone, the error names the bind.
  settings.http_bind = "192.0.2.1";
  auto failed = restart_mcp_http_server(lib.path(), settings, state);
  ASSERT_FALSE(failed);
  const auto& cmd = std::get<AppError::Command>(failed.error().value);
  EXPECT_EQ(cmd.code, "E-CMD-IO");
  EXPECT_EQ(cmd.detail, "绑定 192.0.2.1:0 失败：Cannot assign requested address");
  // The old server is stopped before the new bind is tried, so a failed restart leaves nothing
  // running rather than the previous server.
  EXPECT_EQ(*running_mcp_http_server(state), std::nullopt);
  EXPECT_EQ(connect_to(port), -1);

  // A token-less restart of a running server stops it and says why.
  auto again = start_mcp_http_listener(lib.path(), kToken, "127.0.0.1", std::nullopt);
  **state.lock() = *again;
  settings.http_bind = "127.0.0.1";
  settings.http_token.reset();
  auto no_token = restart_mcp_http_server(lib.path(), settings, state);
  ASSERT_FALSE(no_token);
  EXPECT_EQ(std::get<AppError::Command>(no_token.error().value).detail, kMcpRestartWithoutToken);
  // A missing token is an error here, although the very first restart succeeded: that one found no
  // server to restart.
  EXPECT_FALSE(**state.lock());

  auto third = start_mcp_http_listener(lib.path(), kToken, "127.0.0.1", std::nullopt);
  **state.lock() = *third;
  third->reset();
  EXPECT_TRUE(stop_mcp_http_server(state));
  EXPECT_TRUE(stop_mcp_http_server(state));
  // The stops without a server, the successful restart and the two failed ones add nothing; one
  // event comes from the last two stops together.
  EXPECT_EQ(events.events(), std::vector<std::string>{R"(mcp.session_ended {"transport":"http"})"});
}

TEST(McpHttpState, AServerWhoseAcceptFailedIsReportedGone) {
  testing::TempDir lib;
  McpHttpServerState state;
  auto server = start_mcp_http_listener(lib.path(), kToken, "127.0.0.1", std::nullopt);
  ASSERT_TRUE(server);
  const auto port = (*server)->port();
  // Shows that the server works before its listener is broken, so the later result cannot come
  // from a bad start.
  ASSERT_EQ(status_line(round_trip(port, post(kInit))), "HTTP/1.1 200 OK");
  **state.lock() = *server;
  // The listener breaks under the server: its pending accept fails for good.
  const int fd = listener_fd(port);
  ASSERT_GE(fd, 0);
  ::shutdown(fd, SHUT_RDWR);
  // The failure is noticed on the server's side some time after the shutdown, so the flag is
  // polled.
  kovrin::testing::wait_until([&] { return !(*server)->alive(); });
  EXPECT_FALSE((*server)->alive());
  server->reset();
  // The query does more than report: finding the server dead, it also empties the slot, as the
  // next check shows.
  EXPECT_EQ(*running_mcp_http_server(state), std::nullopt);
  EXPECT_FALSE(**state.lock());  // dropped
}

TEST(McpHttpState, APoisonedStateIsALockError) {
  McpHttpServerState state;
  // The guard is destroyed while the exception unwinds, and that is what poisons the state; a
  // normal release would not.
  try {
    auto held = state.lock();
    throw 1;
  } catch (int) {
  }
  testing::TempDir lib;
  McpSettings settings;
  // Both calls must report the lock error instead of treating the state as one with no server in
  // it.
  EXPECT_EQ(std::get<AppError::Command>(stop_mcp_http_server(state).error().value).code,
            "E-CMD-LOCK");
  EXPECT_EQ(std::get<AppError::Command>(
                restart_mcp_http_server(lib.path(), settings, state).error().value)
                .code,
            "E-CMD-LOCK");
}

}  // namespace
}  // namespace kovrin::app
