/*
 * Serves one question library over HTTP. The listener hands each accepted socket to a connection
 * object, which takes one request at a time through head, throttle, route match, token lookup,
 * scope, rate limit, body and tool call, and reads the next request only after the answer is
 * written. Token lookups and tool calls run on a blocking pool and post their results back to the
 * I/O context, where the connection carries on. Connections share the two limiters, the pool and
 * the call recorder. The throttle refusal and the 404 of an unmatched path leave no call record;
 * the later answers do.
 */
#include "app/rest_api/server.hpp"

#include <fmt/core.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <exception>
#include <sstream>
#include <utility>

#include "app/dispatch/blocking_pool.hpp"
#include "app/rest_api/call_log.hpp"
#include "app/rest_api/limits.hpp"
#include "app/rest_api/routes.hpp"
#include "app/rest_api/tokens.hpp"
#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "base/text.hpp"

namespace kovrin::app {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;

namespace {

using Kind = RestRoute::Kind;
using Response = http::response<http::string_body>;

// What every connection of one server run shares.
struct ServerShared {
  // Not owned: the context has to outlive the connections and the pool jobs, which post their
  // results back through it.
  asio::io_context& io;
  fs::path library;
  fs::path config_dir;
  // Compared with the decoded library name of a route, so it is worked out once here and not for
  // each request.
  std::string served_name;
  RestServerOptions options;
  McpToolRunner runner;
  std::shared_ptr<BlockingPool> pool;
  // Asked for each request head, before any token is looked at. The limiter below is asked only
  // after authentication. Both count by client address and are shared, so opening more connections
  // gives a client no larger allowance.
  PreAuthThrottle throttle;
  RestClientLimiter limiter;
  std::shared_ptr<HttpApiCallRecorder> recorder;

  // Members are initialised in the order they are declared: served_name reads library, runner and
  // limiter read options after opts has been moved from, and the recorder copies pool. Moving one
  // of those declarations below its reader would make it read an uninitialised member.
  ServerShared(asio::io_context& io_context, fs::path lib, fs::path config, RestServerOptions opts,
               std::shared_ptr<BlockingPool> blocking)
      : io(io_context),
        library(std::move(lib)),
        config_dir(std::move(config)),
        served_name(served_library_name(library)),
        options(std::move(opts)),
        runner(options.runner ? options.runner : McpToolRunner(&call_mcp_tool)),
        pool(std::move(blocking)),
        limiter(options.clock),
        recorder(std::make_shared<HttpApiCallRecorder>(
            [p = pool](std::function<void()> job) { p->post(std::move(job)); })) {}

  // The throttle's instant: the injected clock's nanoseconds, or the steady clock.
  PreAuthThrottle::Instant now() const {
    // An injected clock drives both limiters, so a test can move them together; the times in the
    // call records still come from the steady clock.
    if (!options.clock) return std::chrono::steady_clock::now();
    return PreAuthThrottle::Instant(std::chrono::nanoseconds(options.clock()));
  }
};

std::string client_key(const tcp::endpoint& peer) {
  const auto a = peer.address();
  if (a.is_v4()) {
    const auto b = a.to_v4().to_bytes();
    return std::string(b.begin(), b.end());
  }
  const auto b = a.to_v6().to_bytes();
  return std::string(b.begin(), b.end());
}

// Whole milliseconds, rounded down: 1.9 ms is recorded as 1.
std::int64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  const auto d = std::chrono::steady_clock::now() - start;
  if (d <= std::chrono::steady_clock::duration::zero()) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// Whether an Authorization value is a usable bearer header: not empty, only tabs and visible
// ASCII, at least seven bytes, beginning "Bearer " exactly.
bool usable_bearer(std::string_view value) {
  // "Bearer " is itself seven bytes, so a value that passes can be cut at 7 by on_head; what
  // follows may be empty and is left to the lookup.
  if (value.size() < 7 || !value.starts_with("Bearer ")) return false;
  for (const char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if (u != '\t' && (u < 0x20 || u > 0x7e)) return false;
  }
  return true;
}

std::string sorted_text(const json::Value& v) { return json::to_sorted_text(v).value_or(""); }

// One client connection, kept alive by the handlers and pool jobs that hold a shared pointer to
// it. It must therefore be owned by a shared_ptr before start is called, and it is destroyed once
// nothing is pending. Each step starts at most one asynchronous operation, so the per-request
// members need no lock.
class RestConnection : public std::enable_shared_from_this<RestConnection> {
 public:
  RestConnection(tcp::socket socket, ConnectionPermit permit, std::shared_ptr<ServerShared> shared)
      : stream_(std::move(socket)), permit_(std::move(permit)), shared_(std::move(shared)) {}

  void start() {
    beast::error_code ec;
    stream_.socket().set_option(tcp::no_delay(true), ec);
    // A client that has already gone has no remote endpoint. Without an address there is no key to
    // count by, so the connection ends.
    const tcp::endpoint peer = stream_.socket().remote_endpoint(ec);
    if (ec) return close();
    client_ = client_key(peer);
    read_next();
  }

 private:
  void read_next() {
    // A parser reads one message, so each request gets a new one. This destroys the previous
    // request, and references obtained from request() must not be kept beyond this point. buffer_
    // is left alone, as it may already hold the start of the next request.
    parser_.emplace();
    raw_head_.clear();
    async_read_request_head(
        stream_, buffer_, *parser_, shared_->options.serving,
        [self = shared_from_this()](beast::error_code ec) {
          // Only this error is answered; on the others, such as a timeout or a client that has
          // left, the connection is just closed.
          if (ec == http::error::header_limit) return self->refuse_head();
          if (ec) return self->close();
          self->on_head();
        },
        &raw_head_);
  }

  // A head over the limit, or with a field longer than the parser's field store takes: 431,
  // and the connection ends.
  void refuse_head() {
    // Static, because the write goes on after this function has returned. The answer is fixed text
    // since no complete request exists to take a version from.
    static constexpr std::string_view kRefusal =
        "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Length: 0\r\n"
        "Connection: close\r\n\r\n";
    asio::async_write(stream_.socket(), asio::buffer(kRefusal.data(), kRefusal.size()),
                      [self = shared_from_this()](beast::error_code ec, std::size_t) {
                        if (ec) return self->close();
                        self->linger();
                      });
  }

  // Ends a connection whose request was not read to its end: what the client still sends is
  // dropped for a while, so that the answer reaches it.
  void linger() { linger_close(stream_.release_socket(), std::move(permit_)); }

  void close() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.socket().close(ignored);
  }

  const http::request<http::string_body>& request() const { return parser_->get(); }

  // Writes the answer; the connection reads its next request only when the client keeps it and
  // this request's body has been read to its end.
  void send(Response r) {
    // Bytes of an unread body would otherwise be taken for the next request. A refusal sent before
    // the body was read therefore ends the connection even when the client asked to keep it.
    const bool again = request().keep_alive() && parser_->is_done();
    r.keep_alive(again);
    // Sets Content-Length from the body, so the body must be complete by now.
    r.prepare_payload();
    std::ostringstream out;
    out << r;
    // The handler holds a copy of this pointer, which keeps the bytes alive until the write is
    // done.
    auto bytes = std::make_shared<std::string>(std::move(out).str());
    asio::async_write(stream_.socket(), asio::buffer(*bytes),
                      [self = shared_from_this(), bytes, again](beast::error_code ec, std::size_t) {
                        if (ec) return self->close();
                        // With the whole request read the socket can be closed at once. With input
                        // still outstanding a plain close could reset the connection and lose the
                        // answer, so it lingers.
                        if (!again)
                          return self->parser_->is_done() ? self->close() : self->linger();
                        self->read_next();
                      });
  }

  Response json_response(std::uint16_t status, const json::Value& body) {
    Response r{static_cast<http::status>(status), request().version()};
    r.set("content-type", "application/json");
    r.body() = sorted_text(body);
    return r;
  }

  // Uses method_, path_ and start_ of the current request, so it is called before the answer is
  // sent and the next head overwrites them. The time counts from the stage that last set start_,
  // not from the arrival of the request.
  void record(std::string token_name, std::uint16_t status) {
    HttpApiCallRecord rec{shared_->library, std::move(token_name), method_, path_,
                          status,           elapsed_ms(start_)};
    shared_->recorder->record(std::move(rec));
  }

  // A refusal of the authentication or limit stage: recorded, then answered.
  void reject(std::uint16_t status, std::string_view code, std::string message,
              std::string token_name) {
    record(std::move(token_name), status);
    Response r{static_cast<http::status>(status), request().version()};
    r.set("content-type", "application/json");
    r.body() = rest_error_body(code, message);
    send(std::move(r));
  }

  // An answer of the router: recorded, then sent.
  void answer(const RestAnswer& a) {
    // Reached only after on_lookup has stored the token's name for this request.
    record(auth_.name, a.status);
    send(json_response(a.status, a.body));
  }

  void on_head() {
    const auto& req = request();
    // The cheapest check comes first, so a flood from one address causes no route matching, no
    // token lookup and no call record.
    if (!shared_->throttle.admit(client_, shared_->now())) {
      Response r{http::status::too_many_requests, req.version()};
      r.set("retry-after", "1");
      r.set("content-type", "application/json");
      r.body() = rest_error_body("E-CMD-IFACE-RATE", kRestRateMessage);
      return send(std::move(r));
    }
    start_ = std::chrono::steady_clock::now();
    method_ = std::string(req.method_string());
    // A view into the parser's request; path_ and query_ are copies, because they are needed later
    // on.
    const std::string_view target(req.target().data(), req.target().size());
    path_ = rest_target_path(target);
    query_ = rest_target_query(target).value_or("");
    has_query_ = rest_target_query(target).has_value();
    auto route = match_rest_route(method_, path_);
    // An unknown path gets an empty 404 before authentication, so it is the same with and without
    // a token.
    if (!route) return send(Response{http::status::not_found, req.version()});
    // Only the route is replaced. auth_.name may still be that of the previous request on this
    // connection, which is why the refusals up to the end of on_lookup pass a name of their own.
    auth_.route = std::move(*route);

    const auto header = raw_header_value(raw_head_, "Authorization");
    if (!header || !usable_bearer(*header))
      return reject(401, "E-CMD-IFACE-AUTH", "缺少 Authorization: Bearer <token> 头", "unknown");
    std::string token(header->substr(7));
    auto shared = shared_;
    // The lookup may block, so it runs on the pool. The job works on its own copy of the token and
    // on the shared configuration path, and leaves the connection's members to on_lookup.
    shared_->pool->post([self = shared_from_this(), shared, token = std::move(token)] {
      std::optional<RestTokenLookup> found;
      std::string failure;
      // Nothing may escape into the pool: an exception leaves found empty and its text in failure,
      // and the client still gets an answer.
      try {
        found = lookup_rest_api_token(shared->config_dir, token);
      } catch (const std::exception& e) {
        failure = e.what();
      } catch (...) {
        failure = "unknown failure";
      }
      // Back to the I/O context, so that the connection's members and its stream are used from
      // there only.
      asio::post(shared->io, [self, found = std::move(found), failure = std::move(failure)] {
        self->on_lookup(found, failure);
      });
    });
  }

  void on_lookup(const std::optional<RestTokenLookup>& found, const std::string& failure) {
    using L = RestTokenLookup::Kind;
    // No result means the job itself failed, which is a 500. A lookup that ran and found no usable
    // token is a 401, whatever its reason.
    if (!found)
      return reject(500, "E-CMD-IFACE-INTERNAL", "鉴权任务异常终止：" + failure, "unknown");
    switch (found->kind) {
      case L::store_unavailable:
        return reject(401, "E-CMD-IFACE-AUTH", "读取 token 存储失败", "unknown");
      case L::not_found:
        return reject(401, "E-CMD-IFACE-AUTH", "token 不匹配或已吊销", "unknown");
      case L::query_failed:
        return reject(401, "E-CMD-IFACE-AUTH", "鉴权查询失败", "unknown");
      case L::found:
        break;
    }
    // Creating a question is the one route a read token may not use; search, compose and lint are
    // POST requests too but stay open to it.
    if (found->scope == RestApiScope::Read && auth_.route.kind == Kind::create_question)
      return reject(403, "E-CMD-IFACE-SCOPE", "token scope 不足，该端点需要 read_write",
                    found->name);
    auth_.name = found->name;
    rate_limit();
  }

  void rate_limit() {
    const auto limit_start = std::chrono::steady_clock::now();
    // Counted by address and not by token, so several tokens used from one address share the
    // allowance.
    const GcraLimiter::Verdict v = shared_->limiter.check(client_);
    if (v.admitted) return route();
    // Moves the start only for a refusal, so its record shows the time of the limit check without
    // the token lookup. An admitted call gets its start in route.
    start_ = limit_start;
    record(auth_.name, 429);
    Response r{http::status::too_many_requests, request().version()};
    // Whole seconds are sent: a wait of 10 ms becomes 1, not 0, which would invite an immediate
    // repeat.
    r.set("retry-after", std::to_string(retry_after_seconds(v.wait)));
    r.set("content-type", "application/json");
    r.body() = rest_error_body("E-CMD-IFACE-RATE", kRestRateMessage);
    send(std::move(r));
  }

  void route() {
    start_ = std::chrono::steady_clock::now();
    const auto& req = request();
    // list_libraries carries no library name, so it is left out of the comparison.
    if (auth_.route.kind != Kind::list_libraries && auth_.route.lib != shared_->served_name)
      return answer(rest_refusal("E-CMD-IFACE-NOT_FOUND", "库不存在"));
    // Refuses by the declared length alone, before the body is read or a waiting client is told to
    // go on. It also covers a GET.
    if (auto cl = req.find(http::field::content_length); cl != req.end()) {
      if (declares_too_large_body(std::string_view(cl->value().data(), cl->value().size())))
        return answer(rest_refusal("E-CMD-IFACE-PAYLOAD_TOO_LARGE",
                                   fmt::format("请求体超过大小上限（{} 字节）", kRestBodyLimit)));
    }
    // A GET takes its arguments from the path or the query and never waits for a body. If the
    // client sent one that is still unread, send ends the connection afterwards.
    if (method_ == "GET") {
      switch (auth_.route.kind) {
        case Kind::get_question:
          return call_tool(json::Object{{"id", json::Value(auth_.route.id)}});
        case Kind::list_questions:
          return call_tool(rest_list_questions_arguments(
              has_query_ ? std::optional<std::string_view>(query_) : std::nullopt));
        // Only list_libraries is left here, as match_rest_route gives the other kinds to POST
        // alone.
        default:
          return call_tool(json::Object{});
      }
    }
    read_body();
  }

  void read_body() {
    const auto& req = request();
    // With no body left to read there is nothing to go ahead with, so no interim answer is
    // written.
    if (!parser_->is_done()) {
      auto expect = req.find(http::field::expect);
      if (expect != req.end() &&
          ascii_iequals(std::string_view(expect->value().data(), expect->value().size()),
                        "100-continue")) {
        // The client waits for the go-ahead before it sends the body.
        auto go = std::make_shared<std::string>(
            fmt::format("HTTP/{}.{} 100 Continue\r\n\r\n", req.version() / 10, req.version() % 10));
        // The body is read only once the interim line is out. The version is a number such as 11,
        // whose two digits give "HTTP/1.1"; go is held by the handler until the write is done.
        return asio::async_write(
            stream_.socket(), asio::buffer(*go),
            [self = shared_from_this(), go](beast::error_code ec, std::size_t) {
              if (ec) return self->close();
              self->read_whole_body();
            });
      }
    }
    read_whole_body();
  }

  void read_whole_body() {
    // The limit is enforced again while reading, for bodies that declare no length or one that
    // could not be read as a number.
    async_read_request_body(
        stream_, buffer_, *parser_, kRestBodyLimit, shared_->options.serving.head_timeout,
        [self = shared_from_this()](beast::error_code ec) { self->on_body(ec); });
  }

  void on_body(beast::error_code ec) {
    // The rest of the body is still unread here, so send answers and then lingers.
    if (ec == http::error::body_limit)
      return answer(
          rest_refusal("E-CMD-IFACE-PAYLOAD_TOO_LARGE",
                       fmt::format("E-CMD-IFACE-PAYLOAD_TOO_LARGE：请求体超过大小上限（{} 字节）",
                                   kRestBodyLimit)));
    if (ec)
      return answer(rest_refusal("E-CMD-IFACE-BAD_REQUEST", "读取请求体失败：" + ec.message()));
    const std::string& body = request().body();
    // An empty body counts as an empty object, so the tool itself reports which arguments it
    // lacks.
    if (body.empty()) return call_tool(json::Object{});
    // A key given twice is refused, as every other reader of the program's records does.
    auto value = json::parse(body, json::RepeatedKey::refuse);
    if (!value)
      return answer(
          rest_refusal("E-CMD-IFACE-BAD_REQUEST", "请求体不是合法 JSON：" + value.error().text()));
    if (value->is_object()) return call_tool(std::move(value->as_object()));
    // Valid JSON that is no object, such as [1], is passed on as no arguments at all, which
    // run_mcp_tool_call can tell from an empty object.
    call_tool(std::nullopt);
  }

  void call_tool(std::optional<json::Object> arguments) {
    // The job uses shared and its own copies of tool and arguments, not the connection's members;
    // the outcome goes back to the I/O context like that of the token lookup.
    auto shared = shared_;
    std::string tool(rest_route_tool(auth_.route.kind));
    shared_->pool->post([self = shared_from_this(), shared, tool = std::move(tool),
                         arguments = std::move(arguments)] {
      ToolJobResult outcome = run_mcp_tool_call(tool, arguments, shared->library, shared->runner);
      asio::post(shared->io, [self, outcome = std::move(outcome)] {
        // No outcome means the call broke off; a tool that ran and refused has one, and
        // rest_tool_answer chooses its status.
        if (!outcome) {
          return self->answer(
              rest_refusal("E-CMD-IFACE-INTERNAL", "dispatch 任务异常终止：" + outcome.error()));
        }
        self->answer(rest_tool_answer(*outcome));
      });
    });
  }

  beast::tcp_stream stream_;
  ConnectionPermit permit_;
  std::shared_ptr<ServerShared> shared_;
  // Kept for the life of the connection: a read may take in bytes of the next request, and
  // clearing the buffer between requests would lose them.
  beast::flat_buffer buffer_;
  // Empty until the first read_next, so request() must not be called before that.
  std::optional<RequestParser> parser_;
  std::string raw_head_;
  std::string client_;
  // Set anew by on_head, by a rate limit refusal and by route.
  std::chrono::steady_clock::time_point start_;
  std::string method_;
  std::string path_;
  std::string query_;
  bool has_query_ = false;
  AuthContext auth_;
};

}  // namespace

HttpApiServer::~HttpApiServer() {
  if (server_) server_->stop();
}

// Also waits for the server to finish, which the destructor's own code does not ask for. Without a
// server it does nothing.
void HttpApiServer::stop() noexcept {
  if (!server_) return;
  server_->stop();
  server_->wait();
}

std::expected<std::shared_ptr<HttpApiServer>, std::string> start_rest_api_listener(
    const fs::path& library, const fs::path& config_dir, std::string_view bind,
    std::optional<std::uint16_t> port, RestServerOptions options) {
  // Port 0 lets the system choose a free one; an error text then shows 0 as well.
  const std::uint16_t p = port.value_or(0);
  const std::string addr = fmt::format("{}:{}", bind, p);
  auto io = make_listener_context();
  auto listener = bind_local_listener(*io, bind, p);
  if (!listener) return std::unexpected(fmt::format("绑定 {} 失败：{}", addr, listener.error()));
  beast::error_code ec;
  listener->non_blocking(true, ec);
  if (ec) return std::unexpected(fmt::format("设置 listener 非阻塞失败：{}", ec.message()));
  // Copied first, because options is moved into the lambda in the same call and the order in which
  // arguments are evaluated is not fixed.
  LocalServerOptions serving = options.serving;
  auto server = LocalServer::launch(
      io, std::move(*listener), serving,
      [library, config_dir, options = std::move(options)](
          asio::io_context& io_context, std::shared_ptr<const std::atomic<bool>>) {
        // Shared by the connections' jobs, the recorder and the finish step, each holding its own
        // pointer.
        auto pool =
            std::make_shared<BlockingPool>(std::chrono::seconds(10), options.blocking_threads);
        auto shared =
            std::make_shared<ServerShared>(io_context, library, config_dir, options, pool);
        LocalServer::Plan plan;
        // The pointer made here is dropped at the end of the statement; from then on the read that
        // start has begun keeps the connection alive.
        plan.start = [shared](tcp::socket socket, ConnectionPermit permit) {
          std::make_shared<RestConnection>(std::move(socket), std::move(permit), shared)->start();
        };
        plan.finish = [pool] {
          // Lookups, tool calls and records already running end before the thread does.
          pool->shutdown();
        };
        return plan;
      });
  if (!server) return std::unexpected(std::move(server.error()));
  return std::make_shared<HttpApiServer>(std::move(*server), library);
}

}  // namespace kovrin::app
