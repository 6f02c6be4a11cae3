/*
 * Runs a real LocalServer on loopback and talks to it with hand-written HTTP text over plain
 * sockets. echo_server binds a listener and launches a server whose plan hands an accepted socket
 * and its permit to an Echo, which reads a request, answers it and reads again while the
 * connection persists. The tests then judge the server from the client's side: an answer starts
 * with a status line, and an empty read stands for a connection that was ended. Two tests launch
 * the server by hand, because they need a plan that throws.
 */
#include "app/local_server/local_server.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/beast/http/write.hpp>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/local_server/testing/loopback_socket.hpp"
#include "base/json/writer.hpp"

namespace kovrin::app {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

using test_support::connect_to;
using test_support::readable_within;

// Takes what one recv gives, at most 4096 bytes, so a long answer can come in parts. End of stream
// and a socket error both give an empty string. recv blocks while nothing has arrived, so callers
// wait with readable_within first.
std::string read_some(int fd) {
  char buf[4096];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// Answers every request "ok" (keeping the connection when the client asks to).
class Echo : public std::enable_shared_from_this<Echo> {
 public:
  Echo(tcp::socket s, ConnectionPermit p, const LocalServerOptions& o, bool raw)
      : stream_(std::move(s)), permit_(std::move(p)), options_(o), raw_(raw) {}
  void read() {
    // A Beast parser handles a single message, so each request gets a new one. buffer_ is kept
    // across requests, since it may already hold the start of the next pipelined one.
    parser_.emplace();
    // The handler's copy of self keeps this Echo alive while the read is pending; no other owner
    // is needed.
    async_read_request(
        stream_, buffer_, *parser_, options_,
        [self = shared_from_this()](beast::error_code ec) {
          // An exceeded limit, a malformed request and a closed peer all end here: the socket is
          // closed and no answer is written.
          if (ec) return self->stream_.socket().close();
          self->answer();
        },
        raw_ ? &head_ : nullptr);
  }

 private:
  void answer() {
    const auto& req = parser_->get();
    // Starting from a new response drops the previous answer's body and fields. The request's
    // version is repeated, so an HTTP/1.0 client gets an HTTP/1.0 status line.
    res_ = {http::status::ok, req.version()};
    res_.body() = "ok:" + std::to_string(req.body().size());
    // The bars make blanks at the ends of the value visible: a value "a b " gives "ok:3|a b |". A
    // dash stands for an absent field.
    if (raw_)
      res_.body() += "|" + std::string(raw_header_value(head_, "x-probe").value_or("-")) + "|";
    // Depends on the version set above: for HTTP/1.0 persistence has to be stated in a Connection
    // field, for HTTP/1.1 closing has to be.
    res_.keep_alive(req.keep_alive());
    // Sets Content-Length from the body, so it has to follow the last change to the body.
    res_.prepare_payload();
    // async_write refers to the response until it completes, which is why res_ is a member and not
    // a local.
    http::async_write(stream_, res_,
                      [self = shared_from_this()](beast::error_code ec, std::size_t) {
                        if (ec || !self->res_.keep_alive()) return self->stream_.socket().close();
                        self->read();
                      });
  }
  beast::tcp_stream stream_;
  // Not used by the code here, just held, so that the permit lives as long as the connection's
  // object does.
  ConnectionPermit permit_;
  // A reference: the options must outlive the connection. The launching code keeps them in a
  // shared_ptr captured by plan.start.
  const LocalServerOptions& options_;
  bool raw_;
  std::string head_;
  beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  http::response<http::string_body> res_;
};

std::shared_ptr<LocalServer> echo_server(LocalServerOptions options, bool raw = false) {
  auto io = make_listener_context();
  // Port 0 lets the system choose a free port, so tests don't collide; they ask server->port() for
  // the result.
  auto listener = bind_local_listener(*io, "127.0.0.1", 0);
  EXPECT_TRUE(listener) << listener.error();
  auto opts = std::make_shared<LocalServerOptions>(options);
  auto server =
      LocalServer::launch(io, std::move(*listener), options, [opts, raw](asio::io_context&, auto) {
        LocalServer::Plan plan;
        // The shared_ptr made here is a temporary. After read() returns, the pending handler's
        // copy is what owns the Echo.
        plan.start = [opts, raw](tcp::socket s, ConnectionPermit p) {
          std::make_shared<Echo>(std::move(s), std::move(p), *opts, raw)->read();
        };
        return plan;
      });
  EXPECT_TRUE(server);
  return *server;
}

// Relies on the default options allowing 128 connections at once. The idle ones send nothing, so
// their Echo objects stay waiting in read() and keep their permits.
TEST(LocalServer, The129thConnectionIsAcceptedOnlyAfterOneOf128Closes) {
  auto server = echo_server({});
  std::vector<int> idle;
  for (int i = 0; i < 128; ++i) {
    int fd = connect_to(server->port());
    ASSERT_GE(fd, 0);
    idle.push_back(fd);
  }
  // The 128 are accepted and served: the last one answers.
  const std::string request = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::send(idle.back(), request.data(), request.size(), 0),
            static_cast<ssize_t>(request.size()));
  ASSERT_TRUE(readable_within(idle.back(), 5000ms));
  EXPECT_EQ(read_some(idle.back()).substr(0, 15), "HTTP/1.1 200 OK");
  int extra = connect_to(server->port());  // completes in the system's queue
  ASSERT_GE(extra, 0);
  ASSERT_EQ(::send(extra, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  // connect and send succeed even for a connection the server hasn't accepted, so the missing
  // answer is the evidence that it is still waiting.
  EXPECT_FALSE(readable_within(extra, 700ms));
  ::close(idle.front());
  // Removed from the list so that the final loop doesn't close the same descriptor twice; its
  // number could have been reused by then.
  idle.erase(idle.begin());
  ASSERT_TRUE(readable_within(extra, 5000ms));
  EXPECT_EQ(read_some(extra).substr(0, 15), "HTTP/1.1 200 OK");
  ::close(extra);
  for (int fd : idle) ::close(fd);
}

TEST(LocalServer, AnIdleConnectionIsClosedAfterTheHeadTimeLimit) {
  LocalServerOptions options;
  options.head_timeout = 300ms;
  auto server = echo_server(options);
  int fd = connect_to(server->port());
  ASSERT_GE(fd, 0);
  const auto started = std::chrono::steady_clock::now();
  // The client sends nothing, so what becomes readable is the end of the stream.
  ASSERT_TRUE(readable_within(fd, 5000ms));
  EXPECT_EQ(read_some(fd), "");  // closed without an answer
  // The lower bound shows that the limit ended the connection and not an immediate close; 50 ms of
  // slack allows for the clock starting after connect.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 250ms);
  ::close(fd);
  // A persistent connection gets the limit again for each next request head.
  fd = connect_to(server->port());
  // HTTP/1.0 closes after an answer unless the client asks otherwise, so the field is needed to
  // get a second wait for a head.
  const std::string request = "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n";
  ::send(fd, request.data(), request.size(), 0);
  ASSERT_TRUE(readable_within(fd, 5000ms));
  std::string got = read_some(fd);
  EXPECT_EQ(got.substr(0, 15), "HTTP/1.0 200 OK");
  EXPECT_NE(got.find("Connection: keep-alive"), std::string::npos);
  ASSERT_TRUE(readable_within(fd, 5000ms));
  EXPECT_EQ(read_some(fd), "");
  ::close(fd);
}

TEST(LocalServer, ABodyOverTheCapEndsTheConnection) {
  LocalServerOptions options;
  options.body_limit = 10;
  auto server = echo_server(options);
  // The cap is inclusive: with a limit of 10, a body of 10 bytes is answered and one of 11 is
  // refused.
  for (auto [length, answered] : {std::pair{10, true}, std::pair{11, false}}) {
    int fd = connect_to(server->port());
    const std::string request =
        "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n" +
        std::string(length, 'a');
    ::send(fd, request.data(), request.size(), 0);
    ASSERT_TRUE(readable_within(fd, 5000ms));
    // A refused connection may end in a normal close or a reset, as the server can close with
    // unread bytes; read_some gives an empty string for both.
    std::string got = read_some(fd);
    if (answered)
      EXPECT_NE(got.find("ok:10"), std::string::npos) << got;
    else
      EXPECT_EQ(got, "");
    ::close(fd);
  }
}

TEST(LocalServer, TheRawHeadKeepsTheBlanksAroundAValueAndPipelinedRequestsStillParse) {
  LocalServerOptions options;
  options.body_limit = 100;
  for (bool raw : {false, true}) {
    auto server = echo_server(options, raw);
    int fd = connect_to(server->port());
    // Both requests go out in one send, so the second may already be in the buffer when the first
    // is parsed. Its "Connection: close" ends the stream and with it the loop below.
    const std::string requests =
        "POST / HTTP/1.1\r\nHost: x\r\nx-PROBE: \t a b \r\nContent-Length: 3\r\n\r\nabc"
        "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    ::send(fd, requests.data(), requests.size(), 0);
    std::string got;
    while (readable_within(fd, 5000ms)) {
      std::string part = read_some(fd);
      if (part.empty()) break;
      got += part;
    }
    if (raw) {
      // The field name matches whatever its case. Blanks before the value are dropped, while the
      // one after it is kept.
      EXPECT_NE(got.find("ok:3|a b |"), std::string::npos) << got;
      // The second request has no x-probe field, so the dash also shows that the first request's
      // head was not carried over.
      EXPECT_NE(got.find("ok:0|-|"), std::string::npos) << got;
    } else {
      EXPECT_NE(got.find("ok:3"), std::string::npos) << got;
      EXPECT_NE(got.find("ok:0"), std::string::npos) << got;
    }
    ::close(fd);
  }
  // The name has to match as a whole, so AuthorizationX is passed over. A blank after the colon is
  // optional, inner blanks stay, and the first of two matching fields wins.
  EXPECT_EQ(raw_header_value("GET / HTTP/1.1\r\nAuthorizationX: a\r\nauthorization:Bearer  t\r\n"
                             "Authorization: second\r\n\r\n",
                             "Authorization"),
            "Bearer  t");
  // The search stops at the empty line that ends the head, so a body line that looks like a field
  // is not found.
  EXPECT_EQ(
      raw_header_value("GET / HTTP/1.1\r\nHost: x\r\n\r\nAuthorization: body\r\n", "Authorization"),
      std::nullopt);
}

// Everything that arrives on `fd` until the peer closes or `limit` passes.
std::string read_all(int fd, std::chrono::milliseconds limit = 5000ms) {
  std::string got;
  // An empty result can mean a close without data or silence until the limit, because running out
  // of time is not reported.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    // Waiting in slices of 50 ms lets the loop look at the deadline again; the total can overrun
    // it by about one slice.
    if (!readable_within(fd, 50ms)) continue;
    std::string part = read_some(fd);
    if (part.empty()) break;
    got += part;
  }
  return got;
}

TEST(LocalServer, AFieldTooLargeForTheFieldStoreEndsOnlyItsConnection) {
  // The store of parsed fields takes at most 65,535 bytes per name or value, whatever the
  // head's own limit: one over it ends that connection, and the server goes on serving.
  LocalServerOptions options;
  // Far above the 70,000 bytes sent below, so the limit on the head is not what ends these
  // connections.
  options.header_limit = 417792;
  for (bool raw : {false, true}) {
    auto server = echo_server(options, raw);
    // One request has an oversized value, the other an oversized name. The server may close while
    // they are still being sent; MSG_NOSIGNAL turns the resulting SIGPIPE, which would kill the
    // test process, into an error of send.
    for (const std::string& request :
         {"GET / HTTP/1.1\r\nHost: x\r\nx-long: " + std::string(70000, 'v') + "\r\n\r\n",
          "GET / HTTP/1.1\r\nHost: x\r\n" + std::string(70000, 'n') + ": v\r\n\r\n"}) {
      int fd = connect_to(server->port());
      ASSERT_GE(fd, 0);
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
      EXPECT_EQ(read_all(fd).find("200 OK"), std::string::npos) << raw;
      ::close(fd);
      // Asks for a close so that read_all returns with the answer instead of waiting for its
      // limit.
      const std::string next = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
      fd = connect_to(server->port());
      ASSERT_GE(fd, 0) << raw;
      ::send(fd, next.data(), next.size(), MSG_NOSIGNAL);
      EXPECT_EQ(read_all(fd).substr(0, 15), "HTTP/1.1 200 OK") << raw;
      ::close(fd);
      EXPECT_TRUE(server->alive()) << raw;
    }
  }
}

TEST(LocalServer, AnExceptionInOneConnectionsHandlerEndsThatConnectionOnly) {
  auto io = make_listener_context();
  auto listener = bind_local_listener(*io, "127.0.0.1", 0);
  ASSERT_TRUE(listener);
  auto opts = std::make_shared<LocalServerOptions>();
  // Captured by reference in plan.start, so the server's thread has to be finished before this
  // local goes away.
  int accepted = 0;
  auto launched = LocalServer::launch(
      io, std::move(*listener), *opts, [opts, &accepted](asio::io_context& loop, auto) {
        LocalServer::Plan plan;
        plan.start = [opts, &loop, &accepted](tcp::socket s, ConnectionPermit p) {
          // The first connection's start and the second connection's first handler throw;
          // the third is served.
          ++accepted;
          // Thrown while s and p are still parameters; unwinding destroys both, which closes the
          // socket.
          if (accepted == 1) throw std::runtime_error("start failed");
          auto echo = std::make_shared<Echo>(std::move(s), std::move(p), *opts, false);
          if (accepted == 2) {
            // This exception leaves through the event loop and not through start. The posted
            // handler ends up as the Echo's last owner, so destroying the handler closes the
            // connection.
            asio::post(loop, [echo] { throw std::runtime_error("handler failed"); });
            return;
          }
          echo->read();
        };
        return plan;
      });
  ASSERT_TRUE(launched);
  auto server = *launched;
  const std::string request = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  for (int i = 0; i < 2; ++i) {
    int fd = connect_to(server->port());
    ASSERT_GE(fd, 0);
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    // The failed connection is closed, not left open.
    EXPECT_EQ(read_all(fd), "") << i;
    ::close(fd);
  }
  int fd = connect_to(server->port());
  ASSERT_GE(fd, 0);
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  EXPECT_EQ(read_all(fd).substr(0, 15), "HTTP/1.1 200 OK");
  ::close(fd);
  EXPECT_TRUE(server->alive());
  // Stopping and waiting for the thread also ends the use of `accepted` above.
  server->stop();
  ASSERT_TRUE(server->wait_for(5000ms));
}

TEST(LocalServer, StopClosesTheListenerAndTheThreadEnds) {
  auto server = echo_server({});
  EXPECT_TRUE(server->alive());
  const auto port = server->port();
  server->stop();
  // running() turns false as soon as stop() returns, while alive() is checked after the wait
  // because the thread needs time to end.
  EXPECT_FALSE(server->running());
  ASSERT_TRUE(server->wait_for(5000ms));
  EXPECT_FALSE(server->alive());
  EXPECT_EQ(connect_to(port), -1);
  server->stop();  // again: nothing happens
}

TEST(LocalServer, AServerWhosePlanFailsIsNotAlive) {
  auto io = make_listener_context();
  auto listener = bind_local_listener(*io, "127.0.0.1", 0);
  ASSERT_TRUE(listener);
  // launch still succeeds when the plan throws; the failure shows afterwards through alive(). The
  // lambda names its return type because a body that just throws would be deduced as void.
  auto server = LocalServer::launch(
      io, std::move(*listener), {},
      [](asio::io_context&, auto) -> LocalServer::Plan { throw std::runtime_error("no loop"); });
  ASSERT_TRUE(server);
  ASSERT_TRUE((*server)->wait_for(5000ms));
  EXPECT_FALSE((*server)->alive());
  EXPECT_TRUE((*server)->running());  // nobody stopped it: it ended by itself
}

TEST(LocalServer, BindingNamesTheSystemsReason) {
  auto io = make_listener_context();
  auto first = bind_local_listener(*io, "127.0.0.1", 0);
  ASSERT_TRUE(first);
  const auto port = first->local_endpoint().port();
  // `first` is still in scope and holds the port, so this second bind has to fail.
  auto again = bind_local_listener(*io, "127.0.0.1", port);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "Address already in use");
  // An address from the block reserved for documentation, which a machine's interfaces don't
  // normally carry.
  auto foreign = bind_local_listener(*io, "192.0.2.1", 0);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error(), "Cannot assign requested address");
  // A host name is accepted too. It may resolve to IPv4 or IPv6, so the test asks just for a
  // loopback address.
  auto named = bind_local_listener(*io, "localhost", 0);
  ASSERT_TRUE(named) << named.error();
  EXPECT_TRUE(named->local_endpoint().address().is_loopback());
}

TEST(ServerStartInfo, SerialisesAddrThenTokenCompactly) {
  std::string text;
  json::Writer w(text);
  w.value(serialize_server_start_info({"127.0.0.1:8765", "ab"}));
  EXPECT_EQ(text, R"({"addr":"127.0.0.1:8765","token":"ab"})");
  // An IPv6 address is put in brackets, so its own colons can't be confused with the one before
  // the port.
  EXPECT_EQ(endpoint_text(tcp::endpoint(asio::ip::make_address("::1"), 5)), "[::1]:5");
}

}  // namespace
}  // namespace kovrin::app
