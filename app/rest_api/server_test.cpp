/*
 * Drives a REST API server over real loopback sockets and checks the exact status lines, headers
 * and bodies it answers. The fixture sets up a library folder, a token store with one read token
 * and a tool runner that only records its calls, so a test can tell whether a request got as far
 * as a tool. Requests are written by hand as raw text, sent over a plain socket and cut back into
 * single responses by the helpers. Server threads run beside the test thread, so the recorded
 * calls sit behind a mutex and the server has to be stopped before the fixture goes away.
 */
#include "app/rest_api/server.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/local_server/testing/loopback_socket.hpp"
#include "app/rest_api/commands.hpp"
#include "app/rest_api/tokens.hpp"
#include "app/sqlite_util/call_logs.hpp"
#include "app/sqlite_util/token_store.hpp"
#include "base/atomic_file.hpp"
#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "base/testing/temp_dir.hpp"
#include "base/testing/wait_until.hpp"

namespace kovrin::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test_support::connect_to;

// Reads one whole response (head and a Content-Length body), or what came before the peer
// closed or `limit` passed.
std::string read_response(int fd, std::chrono::milliseconds limit = 10000ms) {
  // Bytes beyond the first whole response are dropped, so a caller sends one request at a time and
  // reads its answer before the next.
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    const std::size_t head_end = got.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      // Stays 0 when the head has no Content-Length, so such a response ends at its empty line.
      // The field is matched in exactly this case and counts only if it starts inside the head:
      // the same words in a body are ignored.
      std::size_t length = 0;
      const std::size_t cl = got.find("Content-Length: ");
      if (cl != std::string::npos && cl < head_end) length = std::stoul(got.substr(cl + 16));
      if (got.size() >= head_end + 4 + length) return got.substr(0, head_end + 4 + length);
    }
    pollfd p{fd, POLLIN, 0};
    // Short waits let the deadline be looked at again about every 50 ms; a plain recv would block
    // past it on a silent peer.
    if (::poll(&p, 1, 50) != 1) continue;
    char buf[65536];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

// Whether the peer closes `fd` within `limit` (reads and drops what comes first).
bool closed_within(int fd, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20) != 1) continue;
    char buf[4096];
    // An orderly end (0) and a reset (-1) both count as closed.
    if (::recv(fd, buf, sizeof buf, 0) <= 0) return true;
  }
  return false;
}

// Sends the request and waits for one response. The result of the send is not looked at: a server
// that refuses early may close before it has taken everything, and MSG_NOSIGNAL turns that into an
// error instead of a SIGPIPE that would end the test program.
std::string round_trip(int fd, const std::string& request) {
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  return read_response(fd);
}

std::string body_of(const std::string& response) {
  const std::size_t at = response.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : response.substr(at + 4);
}

// The code is the three characters after the nine of "HTTP/1.1 ". Anything else, an empty response
// after a timeout included, gives 0, which equals no status a test expects.
int status_of(const std::string& response) {
  if (!response.starts_with("HTTP/1.")) return 0;
  return std::stoi(response.substr(9, 3));
}

// Holds what the tests share. A test calls start() itself, after setting its options, so that each
// one can choose its own clock, time limits or runner.
class RestServer : public ::testing::Test {
 protected:
  RestServer() {
    fs::create_directories(root);
    auto made = create_rest_api_token(config.path(), "reader", "read");
    EXPECT_TRUE(made);
    read_token = made->find("token")->as_string();
  }
  ~RestServer() override {
    // `mu` and `calls` are declared after `server` and so are destroyed before it. Stopping here
    // waits for running tool calls, which would otherwise use them through the captured `this`.
    // The pointer is null when a test never started the server or dropped it.
    if (server) server->stop();
  }

  // Starts on a free port. A failed ASSERT in here leaves only this function, not the test that
  // called it, and `server` is then still null.
  void start(RestServerOptions options = {}) {
    if (!options.runner) {
      options.runner = [this](std::string_view name, const std::optional<json::Object>& args,
                              const fs::path&) {
        // The runner is called on a worker of the server, while the test thread reads `calls`.
        std::lock_guard hold(mu);
        calls.push_back(std::string(name) + " " +
                        (args ? json::to_text(json::Value(*args)).value() : std::string("none")));
        return ToolCallOutcome{ToolCallOutcome::Kind::done, {}, json::Array{}};
      };
    }
    auto started =
        start_rest_api_listener(root, config.path(), "127.0.0.1", std::nullopt, std::move(options));
    ASSERT_TRUE(started) << started.error();
    server = std::move(*started);
  }

  // `extra` takes whole header lines, each with its own CRLF, as the empty line that ends the head
  // is added right after it.
  std::string get(const std::string& target, const std::string& extra = "") {
    return "GET " + target + " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + read_token +
           "\r\n" + extra + "\r\n";
  }

  kovrin::testing::TempDir dir;
  kovrin::testing::TempDir config;
  // Built from `dir`, so it must stay declared after it. The non-ASCII name also takes the library
  // path and the request targets beyond plain ASCII.
  fs::path root = dir.path() / "数学";
  std::string read_token;
  std::shared_ptr<HttpApiServer> server;
  std::mutex mu;
  std::vector<std::string> calls;
};

TEST_F(RestServer, TheFiveHundredAndFirstRequestOfOneInstantIsThrottledBeforeRouting) {
  RestServerOptions options;
  // With the clock standing still no budget flows back, so the count alone decides and the speed
  // of the machine does not matter.
  options.clock = [] { return std::uint64_t{42}; };  // every request in one instant
  start(std::move(options));
  const int fd = connect_to(server->port());
  ASSERT_GE(fd, 0);
  // Paths of no route count too, and pass the throttle with 404.
  for (int i = 0; i < 500; ++i)
    ASSERT_EQ(status_of(round_trip(fd, "GET /nowhere HTTP/1.1\r\nHost: x\r\n\r\n")), 404) << i;
  // A valid route with a valid token, so only the throttle can be what refuses it.
  const std::string refused = round_trip(fd, get("/api/v1/libraries"));
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 429 Too Many Requests\r\n")) << refused;
  EXPECT_NE(refused.find("\r\nretry-after: 1\r\ncontent-type: application/json\r\n"),
            std::string::npos)
      << refused;
  EXPECT_EQ(body_of(refused),
            R"({"error":{"code":"E-CMD-IFACE-RATE","message":"请求超过限流阈值，请稍后重试"}})");
  ::close(fd);
  std::lock_guard hold(mu);
  EXPECT_TRUE(calls.empty());
}

TEST_F(RestServer, TheHundredAndFirstAdmittedRequestOfOneInstantWaitsForTheLimit) {
  RestServerOptions options;
  options.clock = [] { return std::uint64_t{42}; };
  start(std::move(options));
  const int fd = connect_to(server->port());
  // This test sends 102 requests in all, far below the 500 the throttle lets through, so the 429
  // at the end comes from the limit behind authentication.
  for (int i = 0; i < 100; ++i)
    ASSERT_EQ(status_of(round_trip(fd, get("/api/v1/libraries"))), 200) << i;
  // A refused token does not spend the budget.
  const std::string bad = "GET /api/v1/libraries HTTP/1.1\r\nAuthorization: Bearer nope\r\n\r\n";
  EXPECT_EQ(status_of(round_trip(fd, bad)), 401);
  const std::string refused = round_trip(fd, get("/api/v1/libraries"));
  EXPECT_EQ(status_of(refused), 429);
  EXPECT_NE(refused.find("\r\nretry-after: 1\r\ncontent-type: application/json\r\n"),
            std::string::npos);
  EXPECT_EQ(body_of(refused),
            R"({"error":{"code":"E-CMD-IFACE-RATE","message":"请求超过限流阈值，请稍后重试"}})");
  ::close(fd);
}

TEST_F(RestServer, AnIdleConnectionIsClosedWhenItsHeadDoesNotCome) {
  EXPECT_EQ(RestServerOptions{}.serving.head_timeout, 30000ms);
  EXPECT_EQ(RestServerOptions{}.serving.header_limit, 417792u);
  RestServerOptions options;
  // Shortened so that the test need not sit out the default of 30 s.
  options.serving.head_timeout = 300ms;
  start(std::move(options));
  const int fd = connect_to(server->port());
  EXPECT_EQ(status_of(round_trip(fd, get("/api/v1/libraries"))), 200);
  EXPECT_TRUE(closed_within(fd, 5000ms));  // idle after the response
  ::close(fd);
}

// A GET of the library list whose head (request line, header lines, the empty line) takes
// exactly `size` bytes, padded with filler fields of at most 60,000 bytes each.
std::string head_of_size(const std::string& token, std::size_t size) {
  const std::string start = "GET /api/v1/libraries HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                            token + "\r\nConnection: close\r\n";
  std::string head = start;
  // The 2 bytes are kept back for the empty line that ends the head. `size` must be at least that
  // of the fixed lines plus these 2; a smaller one skips the loop and fails the check at the end.
  for (int n = 0; head.size() + 2 < size; ++n) {
    const std::string name = "x-pad-" + std::to_string(n) + ": ";
    const std::size_t room = size - 2 - head.size();
    // A field needs its name, one value byte and CRLF. With 60,020 bytes of room and the 9-byte
    // name "x-pad-0: ", the value takes 60,000 and the field 60,011; the 9 left are less than the
    // 12 another field needs, so they go into the previous value, before its CRLF. That value
    // grows to 60,009, still under the 65,535 a field may have.
    if (room < name.size() + 3) {
      // Too little room for another field: lengthen the previous one.
      head.insert(head.size() - 2, std::string(room, 'p'));
      break;
    }
    const std::size_t value = std::min<std::size_t>(60000, room - name.size() - 2);
    head += name + std::string(value, 'p') + "\r\n";
  }
  head += "\r\n";
  EXPECT_EQ(head.size(), size);
  return head;
}

TEST_F(RestServer, AHeadOfTheLimitIsServedAndOneByteMoreIsRefused) {
  start();
  struct Case {
    std::size_t size;
    // 200 at exactly the limit, 431 from one byte more. The last size lies far beyond it, so that
    // much of the head is still unread when the limit is passed.
    int status;
  } cases[] = {{417792, 200}, {417793, 431}, {600000, 431}};
  for (const Case& c : cases) {
    const int fd = connect_to(server->port());
    ASSERT_GE(fd, 0);
    const std::string reply = round_trip(fd, head_of_size(read_token, c.size));
    EXPECT_EQ(status_of(reply), c.status) << c.size;
    // Holds for the served case too, because the head asks for "Connection: close".
    EXPECT_TRUE(closed_within(fd, 5000ms)) << c.size;
    ::close(fd);
  }
}

TEST_F(RestServer, AFieldTooLargeForTheFieldStoreIsRefusedAndTheServerGoesOn) {
  start();
  const std::string requests[] = {
      // A value, a name: each over 65,535 bytes, the head well under its limit.
      "GET /api/v1/libraries HTTP/1.1\r\nHost: x\r\nx-long: " + std::string(70000, 'v') +
          "\r\n\r\n",
      "GET /api/v1/libraries HTTP/1.1\r\nHost: x\r\n" + std::string(70000, 'n') + ": v\r\n\r\n",
  };
  for (const std::string& request : requests) {
    const int fd = connect_to(server->port());
    ASSERT_GE(fd, 0);
    EXPECT_EQ(status_of(round_trip(fd, request)), 431);
    EXPECT_TRUE(closed_within(fd, 5000ms));
    ::close(fd);
    // A fresh connection shows that the refusal ended only the one that caused it.
    const int next = connect_to(server->port());
    ASSERT_GE(next, 0);
    EXPECT_EQ(status_of(round_trip(next, get("/api/v1/libraries"))), 200);
    ::close(next);
  }
  EXPECT_TRUE(server->alive());
}

TEST_F(RestServer, AStopWithAnIdleKeepAliveClientReturnsAndFreesThePort) {
  start();
  const std::uint16_t port = server->port();
  const int fd = connect_to(port);
  EXPECT_EQ(status_of(round_trip(fd, get("/api/v1/libraries"))), 200);
  const auto before = std::chrono::steady_clock::now();
  server->stop();
  // Well under the 30 s head timeout in force here, so a stop that sat out the idle client's next
  // head would fail.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
  EXPECT_FALSE(server->alive());
  EXPECT_TRUE(closed_within(fd, 2000ms));
  ::close(fd);
  // Drops the old handle, so the fixture has nothing left to stop; the second server is stopped by
  // the test itself.
  server.reset();
  // Asks for the same port by number: the bind fails if the first listener is still open.
  auto again = start_rest_api_listener(root, config.path(), "127.0.0.1", port);
  ASSERT_TRUE(again) << again.error();
  (*again)->stop();
}

// The server answers from the token table it holds, and a change of the store reaches that
// table before the next request, however it was made: each client keeps its connection open
// across the change, and its next request is refused.
TEST_F(RestServer, ATokenRevokedWhileItsClientHoldsAConnectionIsRefusedAtItsNextRequest) {
  const fs::path store = config.path() / "rest-api-tokens.db";
  auto by_another_connection = [&](const std::string& sql) {
    auto db = open_rest_api_tokens_db(config.path());
    ASSERT_TRUE(db) << db.error();
    ASSERT_TRUE(db->execute_batch(sql));
  };
  // Each case makes a token invalid in its own way; `change` gets the id of the token just made,
  // which the cases that act on the whole store ignore.
  struct Case {
    std::string what;
    std::function<void(std::int64_t id)> change;
  } cases[] = {
      {"revoked by the command",
       [&](std::int64_t id) { ASSERT_TRUE(revoke_rest_api_token(config.path(), id)); }},
      // Another program writes the store: only the file tells.
      {"revoked by another connection",
       [&](std::int64_t id) {
         by_another_connection(
             "UPDATE rest_api_tokens SET revoked_at = '2026-01-01T00:00:00Z' "
             "WHERE id = " +
             std::to_string(id));
       }},
      {"the store deleted", [&](std::int64_t) { fs::remove(store); }},
      {"the store replaced by one without it",
       [&](std::int64_t) {
         // The new store has the tables but no tokens. Its connection is a temporary, closed
         // before the rename puts the file in the old one's place.
         kovrin::testing::TempDir other;
         ASSERT_TRUE(open_rest_api_tokens_db(other.path()));
         fs::rename(other.path() / "rest-api-tokens.db", store);
       }},
  };
  // Started before the tokens are made, so the first 200 of each case already needs the server to
  // notice a change of the store.
  start();
  for (const Case& c : cases) {
    auto made = create_rest_api_token(config.path(), "client", "read");
    ASSERT_TRUE(made) << c.what;
    const std::string token = made->find("token")->as_string();
    const std::int64_t id = made->find("id")->as_int();
    const std::string request =
        "GET /api/v1/libraries HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token + "\r\n\r\n";
    const int fd = connect_to(server->port());
    const std::string before = round_trip(fd, request);
    EXPECT_EQ(status_of(before), 200) << c.what << ": " << before;
    // The request's last use is written off the request path: the change waits for that write,
    // so that it changes the store the server left, not one the write is still holding.
    const auto written = [&] {
      // Opens its own connection at each try and closes it on return, so nothing of the test holds
      // the store during the change. Any failure counts as not yet written and is tried again, for
      // about 10 s in all.
      auto db = open_rest_api_tokens_db(config.path());
      if (!db) return false;
      auto st = db->prepare("SELECT last_used_at FROM rest_api_tokens WHERE id = ?1");
      if (!st || !st->bind_int(1, id)) return false;
      auto row = st->step();
      if (!row || !*row) return false;
      auto at = st->read_opt_text(0);
      return at && at->has_value();
    };
    for (int i = 0; i < 1000 && !written(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(written()) << c.what;
    c.change(id);
    // Same socket as before: the new answer cannot come from a fresh connection.
    const std::string after = round_trip(fd, request);
    EXPECT_EQ(status_of(after), 401) << c.what << ": " << after;
    EXPECT_EQ(body_of(after),
              R"({"error":{"code":"E-CMD-IFACE-AUTH","message":"token 不匹配或已吊销"}})")
        << c.what;
    ::close(fd);
  }
}

TEST_F(RestServer, ADeclaredBodyAboveTheLimitIsRefusedBeforeAnyOfItIsRead) {
  auto made = create_rest_api_token(config.path(), "writer", "read_write");
  start();
  const int fd = connect_to(server->port());
  const std::string head =
      "POST /api/v1/libraries/数学/search HTTP/1.1\r\nHost: x\r\n"
      "Authorization: Bearer " +
      made->find("token")->as_string() + "\r\nContent-Length: 4194305\r\n\r\n";
  // A server that waited for the body would send nothing, and the status would be 0 once the read
  // gives up.
  const std::string refused = round_trip(fd, head);  // no byte of the body is sent
  EXPECT_EQ(status_of(refused), 413) << refused;
  EXPECT_EQ(
      body_of(refused),
      R"({"error":{"code":"E-CMD-IFACE-PAYLOAD_TOO_LARGE","message":"请求体超过大小上限（4194304 字节）"}})");
  EXPECT_TRUE(closed_within(fd, 2000ms));  // the unread body ends the connection
  ::close(fd);
}

TEST_F(RestServer, AChunkedBodyOverTheLimitIsRefusedWhileReading) {
  start();
  const int fd = connect_to(server->port());
  std::string request =
      "POST /api/v1/libraries/数学/search HTTP/1.1\r\nHost: x\r\n"
      "Authorization: Bearer " +
      read_token + "\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string chunk(1 << 20, 'a');
  // The size line is hexadecimal: 0x100000 is 1,048,576 bytes, so five chunks make 5,242,880. Four
  // of them reach the limit exactly and the fifth passes it; with no declared length, only the
  // reading can find that out.
  for (int i = 0; i < 5; ++i) request += "100000\r\n" + chunk + "\r\n";
  request += "0\r\n\r\n";
  const std::string refused = round_trip(fd, request);
  EXPECT_EQ(status_of(refused), 413) << refused.substr(0, 200);
  // Here the code stands inside the message text, unlike the refusal of a declared length, where
  // the message holds the sentence alone.
  EXPECT_TRUE(
      body_of(refused).find(
          "\"message\":\"E-CMD-IFACE-PAYLOAD_TOO_LARGE：请求体超过大小上限（4194304 字节）\"") !=
      std::string::npos)
      << body_of(refused);
  ::close(fd);
}

TEST_F(RestServer, ABodyThatRepeatsAKeyIsRefusedAsNoJson) {
  start();
  struct Case {
    std::string body;
    std::string message;  // empty: the tool is called
  } cases[] = {
      {R"({"query":"a","query":"b"})",
       "请求体不是合法 JSON：duplicate field `query` at line 1 column 20"},
      {R"({"query":"a","filters":{"k":1,"k":2}})",
       "请求体不是合法 JSON：duplicate field `k` at line 1 column 33"},
      {R"({"query":"a","filters":[{"k":1},{"k":2}]})", ""},
  };
  for (const Case& c : cases) {
    const int fd = connect_to(server->port());
    ASSERT_GE(fd, 0);
    const std::string request =
        "POST /api/v1/libraries/数学/search HTTP/1.1\r\nHost: x\r\n"
        "Authorization: Bearer " +
        read_token + "\r\nContent-Length: " + std::to_string(c.body.size()) + "\r\n\r\n" + c.body;
    const std::string reply = round_trip(fd, request);
    ::close(fd);
    if (c.message.empty()) {
      EXPECT_EQ(status_of(reply), 200) << c.body;
      continue;
    }
    ASSERT_EQ(status_of(reply), 400) << c.body;
    auto error = json::parse(body_of(reply));
    ASSERT_TRUE(error) << reply;
    EXPECT_EQ(error->find("error")->find("code")->as_string(), "E-CMD-IFACE-BAD_REQUEST");
    EXPECT_EQ(error->find("error")->find("message")->as_string(), c.message);
  }
  std::lock_guard hold(mu);
  ASSERT_EQ(calls.size(), 1u);  // only the body without a repeat reached the tool
}

// The listening socket of `port` in this process, found among the open descriptors.
int listener_fd(std::uint16_t port) {
  DIR* d = ::opendir("/proc/self/fd");
  int found = -1;
  while (dirent* e = ::readdir(d)) {
    const int fd = std::atoi(e->d_name);
    sockaddr_in a{};
    // Set anew for every descriptor, since getsockname overwrites it with the length it found.
    socklen_t n = sizeof a;
    int listening = 0;
    socklen_t ln = sizeof listening;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) == 0 && a.sin_family == AF_INET &&
        ntohs(a.sin_port) == port &&
        ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &ln) == 0 && listening)
      found = fd;
  }
  ::closedir(d);
  return found;
}

TEST_F(RestServer, AServerWhoseAcceptFailedForGoodIsNotReportedAsRunning) {
  ASSERT_TRUE(save_rest_api_settings(config.path(), RestApiSettings{.enabled = true}));
  // The server is started through the command layer and held by this state, not by the fixture,
  // whose own `server` stays null.
  HttpApiServerState state;
  auto started = http_api_start(config.path(), root, state);
  ASSERT_TRUE(started) << fmt_app_error(started.error());
  const std::string addr = started->find("addr")->as_string();
  const auto port = static_cast<std::uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
  EXPECT_TRUE(http_api_status(state)->is_object());
  // A listener shut down under the server fails its pending accept with EINVAL.
  const int fd = listener_fd(port);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::shutdown(fd, SHUT_RDWR), 0);
  // Copies the handle out in one statement, so the result of state.lock() is gone before the wait
  // begins.
  std::shared_ptr<HttpApiServer> held = **state.lock();
  kovrin::testing::wait_until([&] { return !held->alive(); });
  ASSERT_FALSE(held->alive());
  // Given up before the status is asked, so the test keeps no share of the dead server.
  held.reset();
  EXPECT_TRUE(http_api_status(state)->is_null());
  EXPECT_FALSE(static_cast<bool>(**state.lock()));  // the dead handle is dropped
}

}  // namespace
}  // namespace kovrin::app
