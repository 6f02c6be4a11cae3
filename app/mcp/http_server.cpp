/*
 * Serves MCP over HTTP: it accepts connections, reads requests, ties them to sessions and carries
 * replies back as event streams. A connection reads a head, asks the gate, reads the body and
 * dispatches on the method. A POSTed request opens an SSE stream, registers it in the session
 * under the request id and hands the body to the protocol object, whose messages return through
 * HttpSession::route. Connection, stream and session state is used on the server's loop without
 * locks, while tool calls run on the blocking pool and their follow-up work is posted back to the
 * loop. The connection owns its current stream; sessions hold streams weakly.
 */
#include "app/mcp/http_server.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <cctype>
#include <deque>
#include <map>
#include <set>
#include <sstream>
#include <utility>
#include <vector>

#include "app/dispatch/blocking_pool.hpp"
#include "app/mcp/handler.hpp"
#include "app/mcp/http_gate.hpp"
#include "app/mcp/protocol.hpp"
#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "base/random.hpp"
#include "base/sharded_map.hpp"
#include "base/text.hpp"

namespace kovrin::app {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// Bounds both message queues of a session; past it the oldest message is dropped.
constexpr std::size_t kSessionBuffer = 16;

// Also makes the keys of HttpSession::waiting. A string id keeps its quotes, so the id "1" and the
// number 1 are different keys.
std::string compact(const json::Value& v) {
  std::string out;
  json::Writer w(out);
  w.value(v);
  return out;
}

bool contains_no_case(std::string_view text, std::string_view part) {
  if (part.size() > text.size()) return false;
  for (std::size_t i = 0; i + part.size() <= text.size(); ++i) {
    bool same = true;
    for (std::size_t j = 0; j < part.size() && same; ++j)
      same = std::tolower(static_cast<unsigned char>(text[i + j])) ==
             std::tolower(static_cast<unsigned char>(part[j]));
    if (same) return true;
  }
  return false;
}

// A missing header and an empty one both give an empty view. The view points into the request, so
// it is valid only until the parser is replaced for the next one.
std::string_view field(const http::request<http::string_body>& req, std::string_view name) {
  auto it = req.find(beast::string_view(name.data(), name.size()));
  if (it == req.end()) return {};
  return std::string_view(it->value().data(), it->value().size());
}

class HttpConnection;
class SseStream;

// The compact id of the request a message answers, if it is a response. The protocol layer
// writes responses as {"jsonrpc":"2.0","id":<id>,"result"|"error":…}: that prefix is read
// without parsing the whole (a search reply is large); any other shape is parsed.
std::optional<std::string> answered_request(std::string_view message) {
  constexpr std::string_view kPrefix = R"({"jsonrpc":"2.0","id":)";
  if (message.starts_with(kPrefix)) {
    std::string_view rest = message.substr(kPrefix.size());
    std::size_t end = 0;
    // A quoted id is taken with its quotes, to equal the key compact() made. A backslash gives up
    // the short path, because an escape may be spelled differently there; the full parse below
    // then writes the id in the compact form.
    if (!rest.empty() && rest[0] == '"') {
      end = 1;
      while (end < rest.size() && rest[end] != '"' && rest[end] != '\\') ++end;
      if (end < rest.size() && rest[end] == '"')
        ++end;
      else
        end = 0;
    } else {
      while (end < rest.size() && (std::isdigit(static_cast<unsigned char>(rest[end])) ||
                                   (end == 0 && rest[end] == '-')))
        ++end;
    }
    if (end > 0) {
      // The id counts only if "result" or "error" follows at once. For
      // {"jsonrpc":"2.0","id":12,"result":…} end is 2 and "12" is returned. A request sent by the
      // server has "method" there and goes on to the parse, which rejects it.
      const std::string_view after = rest.substr(end);
      if (after.starts_with(R"(,"result":)") || after.starts_with(R"(,"error":)"))
        return std::string(rest.substr(0, end));
    }
  }
  auto parsed = json::parse(message);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const json::Value* id = parsed->find("id");
  // An error with a null id answers no particular request, so it is treated like any other server
  // message.
  if (id == nullptr || id->is_null() || parsed->find("method") != nullptr) return std::nullopt;
  return compact(*id);
}

// One MCP session: its request handler and protocol state, the streams waiting for replies,
// its stream of server messages and the last messages sent, for a client that resumes.
struct HttpSession {
  struct Event {
    std::uint64_t id;
    // The number of the stream the message belongs to, or 0 when there was none; a resuming client
    // is given only messages of one stream.
    std::uint64_t stream;
    std::string data;
  };

  std::string id;
  McpServerHandler handler;
  // Declared after the handler it is built on, so it is destroyed before it.
  std::unique_ptr<McpSession> protocol;
  // Weak, so that a dropped connection takes its stream with it. An entry can therefore outlive
  // its stream and must be locked before use.
  std::map<std::string, std::weak_ptr<SseStream>> waiting;  // by the compact request id
  std::weak_ptr<SseStream> standalone;
  std::deque<Event> recent;       // the last kSessionBuffer messages sent or held
  std::deque<Event> undelivered;  // server messages for a stream not open yet
  // Numbers messages across all streams of the session, so an event id names one message.
  std::uint64_t next_event = 1;
  // Starts at 1, which leaves 0 free to mean no stream.
  std::uint64_t next_stream = 1;
  // Renewed by session_of for each request that names the session; sweep_idle measures from it.
  std::chrono::steady_clock::time_point last_used = std::chrono::steady_clock::now();
  // Makes a second end_session do nothing.
  bool ended = false;

  HttpSession(std::string session_id, const std::filesystem::path& library, McpToolRunner runner)
      : id(std::move(session_id)), handler(library, kLogSourceMcpHttp, std::move(runner)) {}

  void route(std::string message);
  void remember(Event e) {
    recent.push_back(std::move(e));
    while (recent.size() > kSessionBuffer) recent.pop_front();
  }
};

// What the server thread holds for all its connections.
struct ServerContext {
  asio::io_context& io;
  std::filesystem::path library;
  McpHttpServerOptions options;
  bool loopback;
  std::shared_ptr<BlockingPool> pool;
  McpHttpGate gate;
  ShardedMap<std::string, std::shared_ptr<HttpSession>> sessions;
  // Ended sessions whose calls in flight are still being answered and recorded.
  std::set<std::shared_ptr<HttpSession>> ending;
  asio::steady_timer sweep;

  ServerContext(asio::io_context& io_context, std::filesystem::path lib, McpHttpServerOptions opts,
                bool is_loopback, std::shared_ptr<BlockingPool> blocking, McpHttpGate g)
      : io(io_context),
        library(std::move(lib)),
        options(std::move(opts)),
        loopback(is_loopback),
        pool(std::move(blocking)),
        gate(std::move(g)),
        sweep(io_context) {}

  std::shared_ptr<HttpSession> find(std::string_view id) {
    auto found = sessions.get(std::string(id));
    return found ? *found : nullptr;
  }

  std::shared_ptr<HttpSession> open_session();
  void end_session(const std::shared_ptr<HttpSession>& session);
  void sweep_idle();
};

// An event stream on one connection, open until its replies have gone out (a POST) or the
// session or the connection ends (a GET).
class SseStream : public std::enable_shared_from_this<SseStream> {
 public:
  SseStream(std::weak_ptr<HttpConnection> connection, std::uint64_t number, bool standalone)
      : connection_(std::move(connection)), number_(number), standalone_(standalone) {}

  std::uint64_t number() const { return number_; }
  bool standalone() const { return standalone_; }
  // Tells whether finish() has run, not whether the connection still works; send() checks the
  // connection itself.
  bool open() const { return !finished_; }

  void expect(std::string request_id) { expected_.insert(std::move(request_id)); }
  void send(const HttpSession::Event& e, const std::string* answers);
  void finish();

 private:
  std::weak_ptr<HttpConnection> connection_;  // the connection holds its stream
  std::uint64_t number_;
  bool standalone_;
  bool finished_ = false;
  // Keys of the requests still to be answered here; a POST stream finishes when the last one is
  // erased.
  std::set<std::string> expected_;
};

class HttpConnection : public std::enable_shared_from_this<HttpConnection> {
 public:
  // The permit is held as long as the connection object lives, or passes to linger_close with the
  // socket.
  HttpConnection(tcp::socket socket, ConnectionPermit permit, std::shared_ptr<ServerContext> server)
      : stream_(std::move(socket)),
        permit_(std::move(permit)),
        server_(std::move(server)),
        keep_alive_timer_(server_->io) {}

  void start() {
    beast::error_code ignored;
    stream_.socket().set_option(tcp::no_delay(true), ignored);
    read_request();
  }

  // The head of an event stream: 200, text/event-stream, chunked on HTTP/1.1, then the retry
  // announcement.
  void open_stream(std::shared_ptr<SseStream> stream, std::optional<std::string> session_id) {
    // Set before anything is queued: drained() does nothing while streaming_ is true, so an
    // emptied queue between two events neither ends the connection nor starts reading the next
    // request.
    streaming_ = true;
    current_ = std::move(stream);
    std::string head = fmt::format("HTTP/{}.{} 200 OK\r\n", version_ / 10, version_ % 10);
    head += "Content-Type: text/event-stream\r\nCache-Control: no-cache\r\n";
    if (session_id) head += "Mcp-Session-Id: " + *session_id + "\r\n";
    // An HTTP/1.0 client gets no chunks, so only the closing of the connection can mark the end of
    // its stream.
    chunked_ = version_ >= 11;
    if (chunked_)
      head += "Transfer-Encoding: chunked\r\n";
    else
      head += "Connection: close\r\n";
    head += "\r\n";
    queue(std::move(head));
    write_event(fmt::format("retry: {}\n\n", server_->options.sse_retry.count()));
    arm_keep_alive();
  }

  void write_event(std::string text) {
    if (!chunked_) return queue(std::move(text));
    // Each event becomes one chunk, led by its size in hex: the 14 bytes of the keep-alive comment
    // go out after "e".
    queue(fmt::format("{:x}\r\n", text.size()) + text + "\r\n");
  }

  void end_stream() {
    if (!streaming_) return;
    // Cleared before the last chunk is queued, so that drained() may act once that chunk is out.
    streaming_ = false;
    keep_alive_timer_.cancel();
    current_.reset();
    if (chunked_) queue("0\r\n\r\n");
    // Only a chunked stream has an end the client can see, so only then can the connection be
    // reused for another request.
    after_drain_ = chunked_ && keep_alive_ ? After::read : After::close;
    // With a write under way, its completion gets to drained(); with none, nobody else would call
    // it.
    if (!writing_) drained();
  }

  // A GET stream ends when the client goes away; nothing else is read while it is open.
  void watch_for_close() {
    // The wait fires when the socket has something to read, be it the peer's close or actual
    // bytes, and either one closes the connection. The test of streaming_ leaves the connection
    // alone if the stream has ended meanwhile.
    stream_.socket().async_wait(tcp::socket::wait_read,
                                [self = shared_from_this()](beast::error_code) {
                                  if (!self->streaming_) return;
                                  self->close();
                                });
  }

  // May be called repeatedly. Output still queued is not flushed, and dropping current_ lets the
  // session's weak pointers to the stream expire.
  void close() {
    if (closed_) return;
    closed_ = true;
    streaming_ = false;
    keep_alive_timer_.cancel();
    current_.reset();
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.socket().close(ignored);
  }

  bool closed() const { return closed_; }

 private:
  // What drained() does once the queue is empty: wait for more, read the next request, close at
  // once, or hand the socket to linger_close.
  enum class After { nothing, read, close, linger };

  // The head first: the gate judges it before a byte of the body is read, and a refused body
  // is never read.
  void read_request() {
    if (closed_) return;
    // A parser handles one message, so it is rebuilt, which invalidates references to the previous
    // request. buffer_ is kept because it may already hold the start of the next request.
    parser_.emplace();
    raw_head_.clear();
    async_read_request_head(
        stream_, buffer_, *parser_, server_->options.serving,
        [self = shared_from_this()](beast::error_code ec) { self->on_head(ec); }, &raw_head_);
  }

  void on_head(beast::error_code ec) {
    const auto& req = parser_->get();
    version_ = req.version();
    // This answer comes before the gate, since the head was not read in full and may lack its
    // Authorization header.
    if (ec == http::error::header_limit) {
      http::response<http::string_body> r{http::status::request_header_fields_too_large, version_};
      return refuse(std::move(r));
    }
    // A Content-Length that does not read as one length fails the head; the token is still
    // judged first, from the head as it came.
    const bool unreadable_length = ec == http::error::bad_content_length;
    if (ec && !unreadable_length) return close();
    // After an unreadable length nobody can tell where the next request would begin, so the
    // connection cannot be reused.
    keep_alive_ = !unreadable_length && req.keep_alive();
    McpHttpGateVerdict verdict = server_->gate.check(raw_header_value(raw_head_, "Authorization"));
    if (verdict.kind == McpHttpGateVerdict::Kind::unauthorized)
      return refuse(unauthorized_response(version_));
    if (verdict.kind == McpHttpGateVerdict::Kind::rate_limited)
      return refuse(too_many_requests_response(verdict.retry_after, version_));
    const std::uint64_t limit = server_->options.serving.body_limit;
    const auto declared = parser_->content_length();
    // Catches a length announced as too large without reading the body. A body with no declared
    // length, such as a chunked one, is caught while it is read, by the body_limit error below.
    if (unreadable_length || (declared && *declared > limit)) return refuse(payload_too_large());
    async_read_request_body(stream_, buffer_, *parser_, limit,
                            server_->options.serving.head_timeout,
                            [self = shared_from_this()](beast::error_code read) {
                              if (read == http::error::body_limit)
                                return self->refuse(self->payload_too_large());
                              if (read) return self->close();
                              self->on_request();
                            });
  }

  http::response<http::string_body> payload_too_large() const {
    http::response<http::string_body> r{http::status::payload_too_large, version_};
    r.set(http::field::content_type, "text/plain; charset=utf-8");
    r.body() = fmt::format("Payload Too Large: request body exceeds {} bytes",
                           server_->options.serving.body_limit);
    return r;
  }

  // Answers a request refused before its body has been read: the connection ends after the
  // answer, and the body is dropped unread.
  void refuse(http::response<http::string_body> r) {
    // Must be false before send_whole, which writes it into the response head.
    keep_alive_ = false;
    send_whole(std::move(r), After::linger);
  }

  void respond(http::status status, std::string body = {}, std::string_view content_type = {},
               std::optional<std::string> session_id = {}) {
    http::response<http::string_body> r{status, version_};
    if (!content_type.empty())
      r.set(http::field::content_type,
            beast::string_view(content_type.data(), content_type.size()));
    if (session_id) r.set("Mcp-Session-Id", *session_id);
    r.body() = std::move(body);
    send_whole(std::move(r));
  }

  void send_whole(http::response<http::string_body> r, After after = After::nothing) {
    // The Connection and Content-Length headers are settled here, before the response is
    // serialized to text.
    r.keep_alive(keep_alive_);
    r.prepare_payload();
    std::ostringstream out;
    out << r;
    queue(std::move(out).str());
    // Setting this after queue() is in time: the write completes in a later handler, not within
    // the call. If the connection is already closed, nothing was queued and drained() is called
    // directly, where both reading and closing return at once.
    after_drain_ = after != After::nothing ? after : keep_alive_ ? After::read : After::close;
    if (!writing_) drained();
  }

  void queue(std::string bytes) {
    if (closed_) return;
    out_.push_back(std::move(bytes));
    if (!writing_) write_next();
  }

  // Everything queued goes out in one gather write: a reply's head, its event and the stream's
  // end leave together instead of as small segments that wait for the peer's acknowledgement.
  void write_next() {
    // Calls itself through the completion handler until nothing is left to send. Text queued
    // during a write collects in out_ and leaves with the next one, so two writes never overlap on
    // the socket.
    if (out_.empty()) {
      writing_ = false;
      return drained();
    }
    writing_ = true;
    // The strings move to inflight_ because buffers_ only points at their bytes, which must stay
    // put until the write completes.
    inflight_.assign(std::make_move_iterator(out_.begin()), std::make_move_iterator(out_.end()));
    out_.clear();
    buffers_.clear();
    for (const auto& part : inflight_) buffers_.emplace_back(asio::buffer(part));
    asio::async_write(stream_.socket(), buffers_,
                      [self = shared_from_this()](beast::error_code ec, std::size_t) {
                        self->inflight_.clear();
                        if (ec) {
                          self->writing_ = false;
                          // Emptied before closing, since nothing more can be delivered after a
                          // failed write.
                          self->out_.clear();
                          return self->close();
                        }
                        self->write_next();
                      });
  }

  void drained() {
    if (writing_ || !out_.empty() || streaming_) return;
    // Taken and reset in one step, so a second call with nothing new queued does nothing.
    const After next = std::exchange(after_drain_, After::nothing);
    if (next == After::read) return read_request();
    if (next == After::close) return close();
    if (next == After::linger && !closed_) {
      // Marked closed before the socket is given away, so that later calls to queue() or close()
      // do not touch it.
      closed_ = true;
      keep_alive_timer_.cancel();
      linger_close(stream_.release_socket(), std::move(permit_));
    }
  }

  void arm_keep_alive() {
    keep_alive_timer_.expires_after(server_->options.sse_keep_alive);
    // The handler holds the connection alive until the timer fires or is cancelled. A cancel
    // arrives as an error and ends the chain; otherwise each firing arms the next.
    keep_alive_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec || !self->streaming_ || self->closed_) return;
      self->write_event(": keep-alive\n\n");
      self->arm_keep_alive();
    });
  }

  void on_request();
  void on_post(const http::request<http::string_body>& req);
  void on_get(const http::request<http::string_body>& req);
  void on_delete(const http::request<http::string_body>& req);
  std::shared_ptr<HttpSession> session_of(const http::request<http::string_body>& req);

  beast::tcp_stream stream_;
  ConnectionPermit permit_;
  std::shared_ptr<ServerContext> server_;
  asio::steady_timer keep_alive_timer_;
  beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  std::string raw_head_;
  unsigned version_ = 11;
  bool keep_alive_ = true;
  bool streaming_ = false;
  bool chunked_ = true;
  bool writing_ = false;
  bool closed_ = false;
  After after_drain_ = After::nothing;
  // Waits for the next write, while inflight_ is what the current write is sending.
  std::deque<std::string> out_;
  std::vector<std::string> inflight_;
  std::vector<asio::const_buffer> buffers_;
  std::shared_ptr<SseStream> current_;  // the event stream being sent, if any
};

void SseStream::send(const HttpSession::Event& e, const std::string* answers) {
  if (finished_) return;
  auto connection = connection_.lock();
  if (!connection || connection->closed()) return;
  // The data goes out on a single "data:" line, so the message must contain no raw line break. The
  // blank line ends the event.
  connection->write_event(fmt::format("id: {}\nevent: message\ndata: {}\n\n", e.id, e.data));
  // `answers` is null for server messages and for replayed ones, which therefore do not finish a
  // stream.
  if (answers != nullptr) {
    expected_.erase(*answers);
    if (expected_.empty() && !standalone_) finish();
  }
}

void SseStream::finish() {
  if (finished_) return;
  // Set first, since end_stream() drops the connection's reference to this stream. The caller must
  // hold one of its own while this runs.
  finished_ = true;
  if (auto connection = connection_.lock()) connection->end_stream();
}

void HttpSession::route(std::string message) {
  // Read before the message is moved into the event.
  std::optional<std::string> answers = answered_request(message);
  if (answers) {
    if (auto it = waiting.find(*answers); it != waiting.end()) {
      auto stream = it->second.lock();
      // Erased before the reply is sent, so the client may use the id again as soon as it has the
      // answer.
      waiting.erase(it);
      Event e{next_event++, stream ? stream->number() : 0, std::move(message)};
      if (stream && stream->open()) stream->send(e, &*answers);
      // Remembered even if the stream is gone, in which case the stream number is 0. A reply with
      // an entry in waiting is not diverted to the standalone stream; one without an entry falls
      // through and is handled as a server message.
      remember(std::move(e));
      return;
    }
  }
  Event e{next_event++, 0, std::move(message)};
  if (auto s = standalone.lock(); s && s->open()) {
    e.stream = s->number();
    s->send(e, nullptr);
  } else {
    // No standalone stream is open, so the message is held for the next GET, and a copy goes into
    // the recent ones as well.
    undelivered.push_back(e);
    while (undelivered.size() > kSessionBuffer) undelivered.pop_front();
  }
  remember(std::move(e));
}

std::shared_ptr<HttpSession> ServerContext::open_session() {
  auto random = try_os_random_bytes(16);
  // Without random bytes there is no session id, and the POST is answered 500. 16 bytes give an id
  // of 32 hex digits.
  if (!random) return nullptr;
  auto session = std::make_shared<HttpSession>(lower_hex(*random), library, options.runner);
  // The session owns the protocol object, which owns this callback; a shared pointer in it would
  // form a cycle and the session would never be freed.
  std::weak_ptr<HttpSession> weak = session;
  session->protocol = std::make_unique<McpSession>(
      session->handler, *pool,
      [&io = io](std::function<void()> f) { asio::post(io, std::move(f)); },
      [weak](std::string_view message) {
        if (auto s = weak.lock()) s->route(std::string(message));
        return true;
      });
  sessions.insert_or_assign(session->id, session);
  return session;
}

void ServerContext::end_session(const std::shared_ptr<HttpSession>& session) {
  if (session->ended) return;
  session->ended = true;
  // Taken out first, so that a request arriving from now on gets 404 instead of joining a session
  // that is ending.
  sessions.erase(session->id);
  for (auto& [id, weak] : session->waiting)
    if (auto s = weak.lock()) s->finish();
  session->waiting.clear();
  if (auto s = session->standalone.lock()) s->finish();
  // The calls in flight finish and are recorded; then the protocol object goes with the
  // session's last holder.
  ending.insert(session);
  // Registered before input_ended(), so that the notice is in place if the last call is already
  // over. The raw pointer serves only for comparison; the set itself keeps the session alive until
  // the posted erase.
  session->protocol->on_done([this, raw = session.get()] {
    // Runs on the loop, from within the session's own protocol object: let it go later.
    asio::post(io, [this, raw] {
      std::erase_if(ending, [raw](const auto& s) { return s.get() == raw; });
    });
  });
  session->protocol->input_ended();
}

void ServerContext::sweep_idle() {
  const auto now = std::chrono::steady_clock::now();
  std::vector<std::shared_ptr<HttpSession>> idle;
  sessions.erase_if([&](const std::string&, const std::shared_ptr<HttpSession>& s) {
    // An expired pointer means that the stream has ended or its connection is gone. A session with
    // a live stream is kept however old its last request is, so a long tool call or a quiet GET
    // does not lose it.
    bool streams = !s->standalone.expired();
    for (const auto& [id, weak] : s->waiting) streams = streams || !weak.expired();
    if (!streams && now - s->last_used > options.session_idle) idle.push_back(s);
    return false;  // ended below, outside the stripe's lock
  });
  for (const auto& s : idle) end_session(s);
}

// Sends the refusal itself when it returns null, so the caller must return without answering
// again.
std::shared_ptr<HttpSession> HttpConnection::session_of(
    const http::request<http::string_body>& req) {
  const std::string_view id = field(req, "Mcp-Session-Id");
  if (id.empty()) {
    respond(http::status::bad_request, "Bad Request: Mcp-Session-Id header is required",
            "text/plain; charset=utf-8");
    return nullptr;
  }
  auto session = server_->find(id);
  if (!session) {
    respond(http::status::not_found, "Not Found: Session not found", "text/plain; charset=utf-8");
    return nullptr;
  }
  session->last_used = std::chrono::steady_clock::now();
  return session;
}

void HttpConnection::on_request() {
  const auto& req = parser_->get();
  // A loopback bind accepts only Host values that name this machine; a missing Host is refused
  // too. With any other bind address the header is not looked at.
  if (server_->loopback) {
    auto host = req.find(http::field::host);
    if (host == req.end() ||
        !mcp_http_host_allowed(std::string_view(host->value().data(), host->value().size())))
      return respond(http::status::forbidden, std::string(kMcpHttpHostRefusal),
                     "text/plain; charset=utf-8");
  }
  switch (req.method()) {
    case http::verb::post:
      return on_post(req);
    case http::verb::get:
      return on_get(req);
    case http::verb::delete_:
      return on_delete(req);
    default: {
      http::response<http::string_body> r{http::status::method_not_allowed, version_};
      r.set(http::field::allow, "GET, POST, DELETE");
      r.set(http::field::content_type, "text/plain; charset=utf-8");
      r.body() = "Method Not Allowed";
      return send_whole(std::move(r));
    }
  }
}

void HttpConnection::on_post(const http::request<http::string_body>& req) {
  const std::string_view accept = field(req, "Accept");
  if (!contains_no_case(accept, "application/json") ||
      !contains_no_case(accept, "text/event-stream"))
    return respond(http::status::not_acceptable,
                   "Not Acceptable: Client must accept both application/json and text/event-stream",
                   "text/plain; charset=utf-8");
  if (!contains_no_case(field(req, "Content-Type"), "application/json"))
    return respond(http::status::unsupported_media_type,
                   "Unsupported Media Type: Content-Type must be application/json",
                   "text/plain; charset=utf-8");
  auto message = json::parse(req.body());
  // Valid JSON that is not an object, a batch array among it, is an invalid request; text that
  // does not parse is a parse error. Neither has an id to quote, so the error carries null.
  if (!message || !message->is_object())
    return respond(
        http::status::bad_request,
        compact(jsonrpc_error(nullptr, message ? kJsonRpcInvalidRequest : kJsonRpcParseError,
                              message ? "Invalid Request" : "Parse error")),
        "application/json");
  const json::Value* method = message->find("method");
  const json::Value* id = message->find("id");
  // A fraction, a boolean, an object or an explicit null is no usable id; together with a method
  // it makes the message invalid, not a notification.
  const bool usable_id =
      id != nullptr && (id->is_string() || id->kind() == json::ValueKind::integer ||
                        id->kind() == json::ValueKind::unsigned_integer);
  // What is neither a request, a notification nor a response is refused on its own POST: the
  // protocol would answer it on no stream.
  const bool response = method == nullptr &&
                        (message->find("result") != nullptr || message->find("error") != nullptr);
  if ((method != nullptr && !method->is_string()) || (method == nullptr && !response) ||
      (method != nullptr && id != nullptr && !usable_id))
    return respond(
        http::status::bad_request,
        compact(jsonrpc_error(method != nullptr && usable_id ? *id : json::Value(nullptr),
                              kJsonRpcInvalidRequest, "Invalid Request")),
        "application/json");
  const bool request = method != nullptr && id != nullptr;

  std::shared_ptr<HttpSession> session;
  std::optional<std::string> new_session;
  // Only an initialize without a session header opens a session. One that names a session goes
  // through session_of like the rest.
  if (request && method->as_string() == "initialize" && field(req, "Mcp-Session-Id").empty()) {
    const json::Value* params = message->find("params");
    const json::Value* version = params ? params->find("protocolVersion") : nullptr;
    // Checked before open_session(), so that a malformed handshake leaves no session behind.
    if (version == nullptr || !version->is_string())
      return respond(
          http::status::bad_request,
          compact(jsonrpc_error(*id, kJsonRpcInvalidParams, "initialize: protocolVersion 缺失")),
          "application/json");
    session = server_->open_session();
    if (!session)
      return respond(http::status::internal_server_error, "Internal Server Error",
                     "text/plain; charset=utf-8");
    new_session = session->id;
  } else {
    session = session_of(req);
    if (!session) return;
  }

  if (!request) {
    // A notification or a response: taken, nothing to answer. A cancelled call's stream ends.
    if (method != nullptr && method->is_string() &&
        method->as_string() == "notifications/cancelled") {
      const json::Value* params = message->find("params");
      const json::Value* rid = params ? params->find("requestId") : nullptr;
      if (rid != nullptr) {
        // The client's requestId is written compactly to match the key. Finishing the stream and
        // erasing the entry frees the id; the protocol object still gets the notification below.
        if (auto it = session->waiting.find(compact(*rid)); it != session->waiting.end()) {
          if (auto s = it->second.lock()) s->finish();
          session->waiting.erase(it);
        }
      }
    }
    session->protocol->receive(req.body());
    return respond(http::status::accepted);
  }

  const std::string key = compact(*id);
  // An id still waiting for its reply stays with that request: a second request under it is
  // refused, and the first still gets its answer.
  if (session->waiting.contains(key))
    return respond(
        http::status::bad_request,
        compact(jsonrpc_error(*id, kJsonRpcInvalidRequest,
                              "Invalid Request: 请求 id " + key + " 的上一个请求尚未应答")),
        "application/json");
  auto stream = std::make_shared<SseStream>(weak_from_this(), session->next_stream++, false);
  stream->expect(key);
  // Registered before receive(), because route() finds the stream through this entry and a reply
  // may come while receive() is still running.
  session->waiting[key] = stream;
  // Also before receive(), so that the response head is queued ahead of any event. The connection
  // becomes the stream's owner here.
  open_stream(stream, new_session);
  session->protocol->receive(req.body());
  if (new_session && session->protocol->state() == McpSession::State::failed) {
    // The handshake failed: no session; the stream ends without a reply.
    session->waiting.erase(key);
    // The client has already been sent this session id in the head; without the entry, later
    // requests under it get 404.
    server_->sessions.erase(session->id);
    stream->finish();
  }
}

void HttpConnection::on_get(const http::request<http::string_body>& req) {
  if (!contains_no_case(field(req, "Accept"), "text/event-stream"))
    return respond(http::status::not_acceptable,
                   "Not Acceptable: Client must accept text/event-stream",
                   "text/plain; charset=utf-8");
  auto session = session_of(req);
  if (!session) return;
  // A stream that has finished, or whose connection is gone, does not count, so a client can open
  // a new one after losing the old.
  if (auto s = session->standalone.lock(); s && s->open())
    return respond(http::status::conflict,
                   "Conflict: Only one standalone SSE stream is allowed per session",
                   "text/plain; charset=utf-8");
  auto stream = std::make_shared<SseStream>(weak_from_this(), session->next_stream++, true);
  session->standalone = stream;
  open_stream(stream, std::nullopt);
  // A client that resumes after a given event gets what followed it on the same stream.
  const std::string_view last = field(req, "Last-Event-ID");
  if (!last.empty()) {
    std::optional<std::uint64_t> after;
    // stoull throws on text that does not start with a number and on one too large; `after` then
    // stays empty and nothing is replayed.
    try {
      after = std::stoull(std::string(last));
    } catch (...) {
    }
    if (after) {
      // First finds which stream the named event belonged to, then replays the later ones of that
      // stream. With events 4, 5 and 6 on streams 2, 3 and 2, a client resuming after 4 gets only
      // 6. An event no longer among the recent ones replays nothing.
      std::optional<std::uint64_t> of_stream;
      for (const auto& e : session->recent)
        if (e.id == *after) of_stream = e.stream;
      for (const auto& e : session->recent)
        if (of_stream && e.stream == *of_stream && e.id > *after) stream->send(e, nullptr);
    }
  }
  // Held messages follow the replayed ones and keep the event ids they got in route().
  for (auto& e : session->undelivered) {
    e.stream = stream->number();
    stream->send(e, nullptr);
  }
  session->undelivered.clear();
  watch_for_close();
}

void HttpConnection::on_delete(const http::request<http::string_body>& req) {
  auto session = session_of(req);
  if (!session) return;
  // The session's open streams finish before this DELETE is answered. Calls in flight still run to
  // their end.
  server_->end_session(session);
  respond(http::status::ok);
}

void schedule_sweep(const std::shared_ptr<ServerContext>& server) {
  // A quarter of the idle time, held between 1 and 60 seconds: an idle time of 20 s sweeps every 5
  // s, 2 s every second, and one hour every minute.
  const auto every = std::max<std::chrono::milliseconds>(
      std::chrono::milliseconds(1000),
      std::min<std::chrono::milliseconds>(server->options.session_idle / 4,
                                          std::chrono::milliseconds(60000)));
  server->sweep.expires_after(every);
  // Weak, so that the waiting timer, which is itself a member of the context, does not keep the
  // context alive.
  std::weak_ptr<ServerContext> weak = server;
  server->sweep.async_wait([weak](beast::error_code ec) {
    if (ec) return;
    if (auto s = weak.lock()) {
      s->sweep_idle();
      schedule_sweep(s);
    }
  });
}

}  // namespace

bool mcp_http_loopback_bind(std::string_view bind) noexcept {
  return bind == "127.0.0.1" || bind == "localhost" || bind == "::1";
}

bool mcp_http_host_allowed(std::string_view host) noexcept {
  std::string_view name = host;
  // A bracketed IPv6 address may be followed by nothing or by a port: "[::1]:8080" gives "::1",
  // while "[::1" and "[::1]x" are refused.
  if (name.starts_with('[')) {
    const std::size_t close = name.find(']');
    if (close == std::string_view::npos) return false;
    const std::string_view rest = name.substr(close + 1);
    if (!rest.empty() && !rest.starts_with(':')) return false;
    name = name.substr(1, close - 1);
  } else if (std::count(name.begin(), name.end(), ':') == 1) {
    // Exactly one colon separates a port, as in "localhost:8080". A bare "::1" has two and is
    // compared whole.
    name = name.substr(0, name.find(':'));
  }
  std::string lower(name);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower == "localhost" || lower == "127.0.0.1" || lower == "::1";
}

// Only asks the server to stop; stop() also waits for it, and does nothing when there is none.
McpHttpServer::~McpHttpServer() {
  if (server_) server_->stop();
}

void McpHttpServer::stop() noexcept {
  if (!server_) return;
  server_->stop();
  server_->wait();
}

std::expected<std::shared_ptr<McpHttpServer>, std::string> start_mcp_http_listener(
    const std::filesystem::path& library, std::string token, std::string_view bind,
    std::optional<std::uint16_t> port, McpHttpServerOptions options) {
  // The gate accepts no request for an empty token, so such a server could serve nobody.
  if (token.empty()) return std::unexpected(std::string(kMcpHttpEmptyTokenMessage));
  const std::uint16_t p = port.value_or(0);
  const std::string addr = fmt::format("{}:{}", bind, p);
  // Binding happens here, on the caller's thread and before the launch, so a port in use comes
  // back as an error text. Port 0, used when none is given, lets the system choose.
  auto io = make_listener_context();
  auto listener = bind_local_listener(*io, bind, p);
  if (!listener) return std::unexpected(fmt::format("绑定 {} 失败：{}", addr, listener.error()));
  beast::error_code ec;
  listener->non_blocking(true, ec);
  if (ec) return std::unexpected(fmt::format("设置 listener 非阻塞失败：{}", ec.message()));
  const bool loopback = mcp_http_loopback_bind(bind);
  // Copied out first, because `options` is moved into the lambda in the same call and the order in
  // which arguments are evaluated is not fixed.
  LocalServerOptions serving = options.serving;
  auto server = LocalServer::launch(
      io, std::move(*listener), serving,
      [library, token = std::move(token), options = std::move(options), loopback](
          asio::io_context& io_context, std::shared_ptr<const std::atomic<bool>>) {
        auto pool =
            std::make_shared<BlockingPool>(std::chrono::seconds(10), options.blocking_threads);
        // The gate's poster holds the pool by shared pointer, so rejection records are written on
        // the same pool that runs the tool calls.
        McpHttpGate gate = build_mcp_http_gate(
            token, library, [pool](std::function<void()> job) { pool->post(std::move(job)); },
            options.clock);
        auto context = std::make_shared<ServerContext>(io_context, library, options, loopback, pool,
                                                       std::move(gate));
        schedule_sweep(context);
        LocalServer::Plan plan;
        plan.start = [context](tcp::socket socket, ConnectionPermit permit) {
          // No list of connections is kept: a connection lives through the handlers of its pending
          // operations, which hold a shared pointer to it.
          std::make_shared<HttpConnection>(std::move(socket), std::move(permit), context)->start();
        };
        plan.finish = [context, pool] {
          // Tool calls and records already running end before the thread does.
          pool->shutdown();
          context->sweep.cancel();
          // Done after the pool has shut down, since a running call may still need its session.
          // Returning true for each entry empties the map.
          context->sessions.erase_if([](const std::string&, const auto&) { return true; });
        };
        return plan;
      });
  if (!server) return std::unexpected(std::move(server.error()));
  return std::make_shared<McpHttpServer>(std::move(*server));
}

}  // namespace kovrin::app
