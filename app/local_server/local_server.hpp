// The skeleton every local HTTP server of the program stands on (the media server, the MCP
// server over HTTP, the REST API): a bound listener, a thread of its own running a
// single-threaded io_context, an accept loop that holds one permit per open connection and
// stops accepting while none is left, the reading of one request with a time limit for its
// head and a cap on its body (HTTP/1.0 and 1.1, persistent connections), and a stop that posts
// the close of the listener onto the server's own thread.
//
//   auto listener = bind_local_listener("127.0.0.1", 0);          // or the system's text
//   auto server = LocalServer::launch(std::move(*listener), options,
//       [](boost::asio::io_context& io, auto running) -> LocalServer::Plan {
//         return {.start = [&io](tcp::socket s, ConnectionPermit p) { ... },
//                 .finish = [] { /* after the loop: shut the workers down */ }};
//       });
//   server->stop();   // returns at once; server->wait() waits for the thread to end
//
// The server thread ends when stopped, when an accept fails for good (logged) or when the plan
// cannot be set up (logged); alive() turns false then, whoever asks. A connection handler that
// throws ends its own connection only (logged): the loop serves the others on.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/value.hpp"

namespace kovrin::app {

// The reply of a started local server: where it listens and the token it wants.
struct ServerStartInfo {
  std::string addr;
  std::string token;
  friend bool operator==(const ServerStartInfo&, const ServerStartInfo&) = default;
};

// {"addr": …, "token": …}, in this order.
json::Value serialize_server_start_info(const ServerStartInfo& info);

// "127.0.0.1:52731", or "[::1]:52731" for an IPv6 address.
std::string endpoint_text(const boost::asio::ip::tcp::endpoint& endpoint);

struct LocalServerOptions {
  std::size_t max_connections = 128;
  // How long a request head may take to arrive, counted from when the connection waits for
  // it; its body then has as long again.
  std::chrono::milliseconds head_timeout{30000};
  std::uint64_t body_limit = 4 * 1024 * 1024;
  // The most bytes a request head (request line and header lines) may take.
  std::uint32_t header_limit = 64 * 1024;
  // Where the server's warnings go: the log target and the tag that starts each text
  // ("[mcp::http_server] ").
  std::string log_target = "kovrin_local_lib::local_server";
  std::string log_tag = "[local_server] ";
  // The pause after an accept that failed for want of descriptors or memory, or because the
  // peer gave up, before the loop goes on.
  std::chrono::milliseconds transient_pause{100};
};

// A listener bound and listening, not yet served. Resolves "host:port" (an IP literal stands
// for itself, a name goes through the resolver) and binds the first address that works, with
// address reuse. Fails with the system's text.
std::expected<boost::asio::ip::tcp::acceptor, std::string> bind_local_listener(
    boost::asio::io_context& io, std::string_view host, std::uint16_t port);

namespace internal {
class AcceptLoop;
struct LocalServerControl;
}  // namespace internal

// One connection's share of the server's capacity; returned when destroyed.
class ConnectionPermit {
 public:
  ConnectionPermit() = default;
  explicit ConnectionPermit(std::shared_ptr<internal::AcceptLoop> loop) : loop_(std::move(loop)) {}
  ConnectionPermit(ConnectionPermit&&) noexcept = default;
  ConnectionPermit& operator=(ConnectionPermit&&) noexcept;
  ConnectionPermit(const ConnectionPermit&) = delete;
  ConnectionPermit& operator=(const ConnectionPermit&) = delete;
  ~ConnectionPermit();

 private:
  void release() noexcept;
  std::shared_ptr<internal::AcceptLoop> loop_;
};

class LocalServer {
 public:
  // What a server does with its connections, made on the server thread before the first
  // accept. `start` takes each accepted connection (on the server thread) with its permit;
  // `finish` runs on the server thread once the loop has stopped, before the connections it
  // still holds are dropped (shut the plan's workers down there).
  struct Plan {
    std::function<void(boost::asio::ip::tcp::socket, ConnectionPermit)> start;
    std::function<void()> finish;
  };
  // Gets the server's loop and its running flag (connections check it to cut long answers off
  // at a stop). Throws when the plan cannot be made: the server logs "<tag>创建异步运行时失败：
  // <what>" and its thread ends.
  using Setup = std::function<Plan(boost::asio::io_context& io,
                                   std::shared_ptr<const std::atomic<bool>> running)>;

  // Starts the server thread on a bound listener (its io_context is the server's own, made
  // with the listener: see make_listener_context). Fails with the system's text when the
  // thread cannot be started.
  static std::expected<std::shared_ptr<LocalServer>, std::string> launch(
      std::shared_ptr<boost::asio::io_context> io, boost::asio::ip::tcp::acceptor listener,
      LocalServerOptions options, Setup setup);

  ~LocalServer();  // stops without waiting
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;

  const boost::asio::ip::tcp::endpoint& local_endpoint() const noexcept;
  // endpoint_text of the bound address.
  const std::string& address() const noexcept;
  std::uint16_t port() const noexcept;

  // True until stop.
  bool running() const noexcept;
  // False once the server thread has ended, by a stop or by itself.
  bool alive() const noexcept;
  // The running flag that connections check to cut long answers off at a stop.
  std::shared_ptr<const std::atomic<bool>> running_flag() const noexcept;

  // Clears the running flag and posts the close of the listener and the end of the loop onto
  // the server thread; returns at once. Idempotent.
  void stop() noexcept;
  // Waits until the server thread has ended (its plan finished included).
  void wait() const;
  // The same, for at most `limit`; whether it ended.
  bool wait_for(std::chrono::milliseconds limit) const;

 private:
  explicit LocalServer(std::shared_ptr<internal::LocalServerControl> control);
  std::shared_ptr<internal::LocalServerControl> control_;
};

// The io_context a server runs on, one thread's worth.
std::shared_ptr<boost::asio::io_context> make_listener_context();

// Reading one request on a connection: the head within `head_timeout`, then the body (at most
// `body_limit` bytes) within as long again. `done` gets the error (a time-out, a body over the
// cap, the peer gone: close the connection) or success with the request in `parser`. The
// stream's expiry is cleared before `done` runs.
// With `raw_head`, the head's bytes as they came (request line and header lines up to the
// empty line, at most `header_limit`) are kept there too: the parser hands out header values
// without the white space around them, and a check that must see that white space reads the raw
// head.
using RequestParser = boost::beast::http::request_parser<boost::beast::http::string_body>;
void async_read_request(boost::beast::tcp_stream& stream, boost::beast::flat_buffer& buffer,
                        RequestParser& parser, const LocalServerOptions& options,
                        std::function<void(boost::beast::error_code)> done,
                        std::string* raw_head = nullptr);

// The same in two steps, for a server that answers from the head before it reads any of the
// body: the head alone (no body cap applies to the length it declares), then, once the server
// wants it, the body with at most `body_limit` bytes (a longer one fails with
// http::error::body_limit: close the connection), within `timeout`.
void async_read_request_head(boost::beast::tcp_stream& stream, boost::beast::flat_buffer& buffer,
                             RequestParser& parser, const LocalServerOptions& options,
                             std::function<void(boost::beast::error_code)> done,
                             std::string* raw_head = nullptr);
void async_read_request_body(boost::beast::tcp_stream& stream, boost::beast::flat_buffer& buffer,
                             RequestParser& parser, std::uint64_t body_limit,
                             std::chrono::milliseconds timeout,
                             std::function<void(boost::beast::error_code)> done);

// Ends a connection whose last answer has been written before the whole request was read (a
// refusal on the head, a body over its cap, a head too large): the sending side is shut, so the
// client reads the answer and then the end of the stream, and what the client still sends is
// read and dropped (at most `linger`, at most `drop_limit` bytes) before the socket is closed.
// Closing at once with unread input would reset the connection, and the client could lose the
// answer. The permit is held until the socket is closed.
void linger_close(boost::asio::ip::tcp::socket socket, ConnectionPermit permit,
                  std::chrono::milliseconds linger = std::chrono::milliseconds(1000),
                  std::size_t drop_limit = 8 * 1024 * 1024);

// The value of the first header line named `name` (compared without case) in a raw head, with
// the white space after the colon left out and everything after it kept, trailing blanks
// included; none when no line has that name.
std::optional<std::string_view> raw_header_value(std::string_view raw_head, std::string_view name);

}  // namespace kovrin::app
