/*
 * Serves one bound listener on a detached thread, and offers connections the helpers that read a
 * request and close gently. launch() hands the acceptor to run_server(), which asks the setup for
 * its plan and then drives AcceptLoop until a stop or a lasting accept error. The owner and the
 * thread share a LocalServerControl: stop() clears its flag and posts the shutdown through it, and
 * wait() sleeps on it. The accept counters have no lock and belong to the server thread. The
 * reading helpers pass callbacks along one stream, buffer and parser.
 */
#include "app/local_server/local_server.hpp"

#include <fmt/core.h>
#include <signal.h>

#include <array>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/read.hpp>
#include <cctype>
#include <cerrno>
#include <exception>
#include <limits>
#include <thread>

#include "base/log.hpp"

namespace kovrin::app {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

json::Value serialize_server_start_info(const ServerStartInfo& info) {
  json::Value v = json::Object{};
  v.set("addr", info.addr);
  v.set("token", info.token);
  return v;
}

std::string endpoint_text(const tcp::endpoint& endpoint) {
  const auto a = endpoint.address();
  // An IPv6 address has colons of its own; the brackets show where the port begins.
  if (a.is_v6()) return fmt::format("[{}]:{}", a.to_string(), endpoint.port());
  return fmt::format("{}:{}", a.to_string(), endpoint.port());
}

// The hint of 1 tells asio that a single thread runs this context, which is also why handlers here
// need no strand or lock among themselves.
std::shared_ptr<asio::io_context> make_listener_context() {
  return std::make_shared<asio::io_context>(1);
}

std::expected<tcp::acceptor, std::string> bind_local_listener(asio::io_context& io,
                                                              std::string_view host,
                                                              std::uint16_t port) {
  beast::error_code ec;
  std::vector<tcp::endpoint> candidates;
  const std::string host_text(host);
  if (auto literal = asio::ip::make_address(host_text, ec); !ec) {
    candidates.emplace_back(literal, port);
  } else {
    tcp::resolver resolver(io);
    auto found = resolver.resolve(host_text, std::to_string(port), ec);
    if (ec) return std::unexpected(ec.message());
    for (const auto& entry : found) candidates.push_back(entry.endpoint());
    if (candidates.empty()) return std::unexpected(std::string("no address"));
  }
  std::string last;
  for (const auto& where : candidates) {
    tcp::acceptor acceptor(io);
    ec = {};
    acceptor.open(where.protocol(), ec);
    // Each step runs only if the ones before it worked, so ec keeps this candidate's first
    // failure. The acceptor is made anew per candidate, and a failed one closes as it leaves the
    // scope.
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(where, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) return acceptor;
    last = ec.message();
  }
  return std::unexpected(last);
}

namespace internal {

// State shared by the LocalServer object and its thread, each through a shared_ptr, so either may
// go first. `mu` guards `wake` and `woken`, and pairs with `ended_cv`.
struct LocalServerControl {
  tcp::endpoint endpoint;
  std::string address;
  // Held through its own shared_ptr so that connections can keep the flag without keeping the
  // whole control.
  std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(true);
  // Written under `mu` for the waiters, but atomic so that alive() can read it without the lock.
  std::atomic<bool> ended{false};

  std::mutex mu;
  std::function<void()> wake;  // set by the server thread while its loop runs
  // Remembers a stop that came before `wake` was set; run_server() looks at it before it starts
  // the loop.
  bool woken = false;
  std::condition_variable ended_cv;
};

// Accepts while a permit is free; a connection gives its permit back when it goes away.
class AcceptLoop : public std::enable_shared_from_this<AcceptLoop> {
 public:
  AcceptLoop(asio::io_context& io, tcp::acceptor& acceptor, const LocalServerOptions& options,
             std::shared_ptr<LocalServerControl> control,
             std::function<void(tcp::socket, ConnectionPermit)> start)
      : io_(io),
        acceptor_(acceptor),
        options_(options),
        control_(std::move(control)),
        start_(std::move(start)),
        permits_(options.max_connections),
        pause_(io) {}

  // Starts at most one accept at a time, and takes the permit before the connection exists. With
  // max_connections 2, two accepts bring permits_ to 0, the third call only sets waiting_, and the
  // next release() raises the count to 1 and accepts again. A cleared running flag ends the loop
  // here even if the posted shutdown has not run yet.
  void next() {
    if (ended_ || !control_->running->load()) return shutdown();
    if (permits_ == 0) {
      waiting_ = true;
      return;
    }
    --permits_;
    // The handler's shared_ptr keeps the loop alive while the accept is pending.
    acceptor_.async_accept([self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
      self->on_accept(ec, std::move(socket));
    });
  }

  // Called by a ConnectionPermit as it goes away. The counters are plain members, so permits must
  // be dropped on the server thread. Only a loop that stood still for want of permits is restarted
  // here; otherwise an accept or a pause is already under way and a second one would overlap it.
  void release() {
    if (ended_) return;
    ++permits_;
    if (waiting_) {
      waiting_ = false;
      next();
    }
  }

  // Ends the loop and every connection: the io_context stops and its pending work is dropped.
  void shutdown() {
    // Reached from several paths, so it must bear repeated calls; ended_ also turns later
    // release() calls into no-ops.
    if (ended_) return;
    ended_ = true;
    beast::error_code ignored;
    acceptor_.close(ignored);
    pause_.cancel();
    io_.stop();
  }

 private:
  // Tells errors that may pass from those that end the server. The category is checked first
  // because the same number means something else in another category.
  static bool transient(const beast::error_code& ec) {
    const int v = ec.value();
    return ec.category() == asio::error::get_system_category() &&
           (v == EMFILE || v == ENFILE || v == ENOBUFS || v == ENOMEM || v == ECONNABORTED ||
            v == EINTR || v == EPROTO);
  }

  void on_accept(beast::error_code ec, tcp::socket socket) {
    if (!control_->running->load() || ended_) {
      // No ConnectionPermit was made for this accept, so the count taken in next() is given back
      // by hand.
      ++permits_;
      return shutdown();
    }
    if (ec) {
      ++permits_;
      if (transient(ec)) {
        log_warn(options_.log_target,
                 fmt::format("{}accept 失败，稍后重试：{}", options_.log_tag, ec.message()));
        // Accepting again at once could fail the same way in a tight loop, so the retry waits. The
        // permit is already back, and next() takes it anew.
        pause_.expires_after(options_.transient_pause);
        pause_.async_wait([self = shared_from_this()](beast::error_code) { self->next(); });
        return;
      }
      log_warn(options_.log_target,
               fmt::format("{}accept 失败，服务停止：{}", options_.log_tag, ec.message()));
      return shutdown();
    }
    try {
      // From here the permit object carries the count. If start_ drops it before returning,
      // release() only adds to permits_, since waiting_ is false, and the next() below does the
      // accepting.
      start_(std::move(socket), ConnectionPermit(shared_from_this()));
    } catch (const std::exception& e) {
      // The connection (and its permit) went with the unwinding; the loop goes on.
      log_warn(options_.log_target, fmt::format("{}连接异常终止：{}", options_.log_tag, e.what()));
    }
    next();
  }

  // The context and acceptor are references owned by run_server(); the options are a copy.
  asio::io_context& io_;
  tcp::acceptor& acceptor_;
  LocalServerOptions options_;
  std::shared_ptr<LocalServerControl> control_;
  std::function<void(tcp::socket, ConnectionPermit)> start_;
  std::size_t permits_;
  asio::steady_timer pause_;
  bool waiting_ = false;
  bool ended_ = false;
};

}  // namespace internal

using internal::AcceptLoop;
using internal::LocalServerControl;

ConnectionPermit& ConnectionPermit::operator=(ConnectionPermit&& other) noexcept {
  if (this != &other) {
    // The permit held so far must be given back first: overwriting loop_ alone would lose its
    // count for good.
    release();
    loop_ = std::move(other.loop_);
  }
  return *this;
}

ConnectionPermit::~ConnectionPermit() { release(); }

void ConnectionPermit::release() noexcept {
  // Moving loop_ out leaves it null, so a permit is returned once however often this runs, and a
  // moved-from or default permit returns nothing. The local pointer also keeps the loop alive
  // during the call.
  if (auto loop = std::move(loop_)) loop->release();
}

namespace {

// Body of the server thread: setup, serving, then teardown in a fixed order, and last the signal
// to the waiters. An exception from the setup skips the serving but still reaches that signal, so
// wait() returns in that case too.
void run_server(std::shared_ptr<asio::io_context> io, std::shared_ptr<tcp::acceptor> acceptor,
                std::shared_ptr<LocalServerControl> control, LocalServerOptions options,
                LocalServer::Setup setup) {
  // Writes to sockets whose peer is gone must fail with EPIPE, not stop the program; threads
  // started from here inherit the mask.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  try {
    LocalServer::Plan plan = setup(*io, control->running);
    {
      auto loop = std::make_shared<AcceptLoop>(*io, *acceptor, options, control, plan.start);
      bool go = true;
      {
        std::lock_guard hold(control->mu);
        // A stop() that came before this point found no `wake` to call; starting the loop now
        // would leave nothing to end it.
        if (control->woken) {
          go = false;
        } else {
          // stop() may run on any thread, so it only posts; the shutdown itself runs on the server
          // thread, where the loop's state may be touched.
          control->wake = [io, loop] { asio::post(*io, [loop] { loop->shutdown(); }); };
        }
      }
      if (go) {
        // Work handed to other threads is not work of the io_context: without the guard,
        // run() would return whenever every connection waits for such work.
        auto busy = asio::make_work_guard(*io);
        // Posted rather than called, so that the first accept runs inside run() like the later
        // ones.
        asio::post(*io, [loop] { loop->next(); });
        // A handler that throws ends its own connection only: what it held (the connection's
        // socket and permit among it) is released as the exception leaves it, and the loop
        // goes on with every other connection.
        for (bool serving = true; serving;) {
          try {
            // Returns normally once shutdown() has stopped the context. An exception does not stop
            // the context, so run() can be entered again without a restart.
            io->run();
            serving = false;
          } catch (const std::exception& e) {
            log_warn(options.log_target,
                     fmt::format("{}连接异常终止：{}", options.log_tag, e.what()));
          } catch (...) {
            log_warn(options.log_target, fmt::format("{}连接异常终止", options.log_tag));
          }
        }
      }
      {
        std::lock_guard hold(control->mu);
        // The callback holds the loop, and the loop holds the control: clearing it breaks that
        // cycle. Under the lock, a concurrent stop() either calls it before this or finds it
        // empty.
        control->wake = nullptr;
      }
      // Does the closing when the loop was never started; after a normal run it returns at once.
      loop->shutdown();
    }
    beast::error_code ignored;
    acceptor->close(ignored);
    acceptor.reset();
    // The workers end first (what they post back to the stopped loop is never run); then
    // every connection still held by pending handlers goes with the loop.
    if (plan.finish) plan.finish();
    // What the plan's handlers hold (timers, sockets) belongs to the io_context and must go
    // before it does.
    plan = LocalServer::Plan{};
    io.reset();
  } catch (const std::exception& e) {
    log_warn(options.log_target,
             fmt::format("{}创建异步运行时失败：{}", options.log_tag, e.what()));
  }
  // For the path through the catch, where the resets above were skipped; otherwise both are
  // already null.
  acceptor.reset();
  io.reset();
  std::lock_guard hold(control->mu);
  // Set while `mu` is held, so a waiter cannot check the flag, miss this notification and then
  // sleep forever. By now the plan's finish has run.
  control->ended.store(true);
  control->ended_cv.notify_all();
}

}  // namespace

LocalServer::LocalServer(std::shared_ptr<LocalServerControl> control)
    : control_(std::move(control)) {}

LocalServer::~LocalServer() { stop(); }

std::expected<std::shared_ptr<LocalServer>, std::string> LocalServer::launch(
    std::shared_ptr<asio::io_context> io, tcp::acceptor listener, LocalServerOptions options,
    Setup setup) {
  beast::error_code ec;
  auto control = std::make_shared<LocalServerControl>();
  // Read from the bound socket before it is moved away, so a listener bound with port 0 reports
  // the port the system chose.
  control->endpoint = listener.local_endpoint(ec);
  if (ec) return std::unexpected(ec.message());
  control->address = endpoint_text(control->endpoint);
  auto acceptor = std::make_shared<tcp::acceptor>(std::move(listener));
  try {
    // The detached thread owns all it uses through its captures, so the LocalServer can be
    // destroyed while it is still winding down.
    std::thread([io = std::move(io), acceptor, control, options = std::move(options),
                 setup = std::move(setup)]() mutable {
      run_server(std::move(io), std::move(acceptor), std::move(control), std::move(options),
                 std::move(setup));
    }).detach();
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(e.what()));
  }
  return std::shared_ptr<LocalServer>(new LocalServer(std::move(control)));
}

const tcp::endpoint& LocalServer::local_endpoint() const noexcept { return control_->endpoint; }
const std::string& LocalServer::address() const noexcept { return control_->address; }
std::uint16_t LocalServer::port() const noexcept { return control_->endpoint.port(); }
bool LocalServer::running() const noexcept { return control_->running->load(); }
bool LocalServer::alive() const noexcept { return !control_->ended.load(); }
std::shared_ptr<const std::atomic<bool>> LocalServer::running_flag() const noexcept {
  return control_->running;
}

// The flag is cleared before the lock is taken, so connections and the accept loop can see the
// stop before the posted shutdown runs. `woken` makes later calls, the destructor's included, do
// nothing more.
void LocalServer::stop() noexcept {
  if (!control_) return;
  control_->running->store(false);
  std::lock_guard hold(control_->mu);
  if (control_->woken) return;
  control_->woken = true;
  if (control_->wake) control_->wake();
}

// Must not be called on the server thread, which is the one that sets `ended`: it would wait for
// itself.
void LocalServer::wait() const {
  std::unique_lock hold(control_->mu);
  control_->ended_cv.wait(hold, [&] { return control_->ended.load(); });
}

bool LocalServer::wait_for(std::chrono::milliseconds limit) const {
  std::unique_lock hold(control_->mu);
  return control_->ended_cv.wait_for(hold, limit, [&] { return control_->ended.load(); });
}

namespace {

// Second half of a request: reads until the parser has the whole message. Bytes already in the
// buffer are used before the socket is read.
void read_body(beast::tcp_stream& stream, beast::flat_buffer& buffer, RequestParser& parser,
               std::chrono::milliseconds timeout, std::function<void(beast::error_code)> done) {
  // A request without a body is complete with its head; `done` is then called directly, before
  // this function returns.
  if (parser.is_done()) {
    stream.expires_never();
    return done({});
  }
  // One deadline for the whole body, however many reads it takes.
  stream.expires_after(timeout);
  http::async_read(stream, buffer, parser,
                   [&stream, done = std::move(done)](beast::error_code ec, std::size_t) {
                     stream.expires_never();
                     done(ec);
                   });
}

using HeadDone = std::function<void(beast::error_code)>;

// The head is complete in `head` (from its start up to `end`): the parser takes it, and the
// bytes after it go back to the connection's buffer.
void parse_raw_head(beast::tcp_stream& stream, beast::flat_buffer& buffer, RequestParser& parser,
                    std::string& head, std::size_t end, std::string* raw_head, HeadDone done) {
  // Copied before parsing, since `head` is cleared further down.
  raw_head->assign(head, 0, end);
  beast::error_code ec;
  std::size_t used = 0;
  try {
    // put() tells how many bytes it took, so the rest is offered again until the header is
    // complete. The bound is `end`, which keeps body bytes away from the parser here.
    while (!ec && used < end && !parser.is_header_done())
      used += parser.put(asio::buffer(head.data() + used, end - used), ec);
  } catch (const std::length_error&) {
    // A field name or value longer than the field store takes (65,535 bytes), though the
    // head is within its limit.
    ec = http::error::header_limit;
  }
  if (!ec && !parser.is_header_done()) ec = http::error::partial_message;
  if (ec) {
    stream.expires_never();
    return done(ec);
  }
  // With 150 bytes read and a head of 120, the 30 left over are the start of the body or of the
  // next request; dropped here, they would be missing from the next read.
  const std::size_t rest = head.size() - used;
  auto space = buffer.prepare(rest);
  asio::buffer_copy(space, asio::buffer(head.data() + used, rest));
  buffer.commit(rest);
  head.clear();
  stream.expires_never();
  done({});
}

// Reads the head only; the stream's expiry is cleared before `done` runs.
void read_head(beast::tcp_stream& stream, beast::flat_buffer& buffer, RequestParser& parser,
               const LocalServerOptions& options, HeadDone done, std::string* raw_head) {
  // Has to be set before parsing starts; it applies with or without a raw head.
  parser.header_limit(options.header_limit);
  stream.expires_after(options.head_timeout);
  if (raw_head == nullptr) {
    http::async_read_header(
        stream, buffer, parser,
        [&stream, done = std::move(done)](beast::error_code ec, std::size_t) mutable {
          stream.expires_never();
          done(ec);
        });
    return;
  }
  // Bytes already read (a pipelined request) come first.
  auto head = std::make_shared<std::string>(beast::buffers_to_string(buffer.data()));
  // The bytes now live in `head`; left in the buffer as well, they would be read twice.
  buffer.consume(buffer.size());
  if (auto at = head->find("\r\n\r\n"); at != std::string::npos)
    return parse_raw_head(stream, buffer, parser, *head, at + 4, raw_head, std::move(done));
  // The dynamic buffer only refers to the string, so the handler holds `head` to keep it alive.
  // Its maximum size makes the read fail instead of growing past the header limit.
  asio::async_read_until(stream, asio::dynamic_buffer(*head, options.header_limit), "\r\n\r\n",
                         [&stream, &buffer, &parser, head, raw_head, done = std::move(done)](
                             beast::error_code ec, std::size_t n) mutable {
                           // read_until reports a full buffer without the delimiter as not_found;
                           // renamed, it matches the error the parser gives for a head over its
                           // limit.
                           if (ec == asio::error::not_found) ec = http::error::header_limit;
                           if (ec) {
                             stream.expires_never();
                             return done(ec);
                           }
                           // `n` counts up to and including the empty line; `head` may hold more
                           // than that.
                           parse_raw_head(stream, buffer, parser, *head, n, raw_head,
                                          std::move(done));
                         });
}

}  // namespace

// `stream`, `buffer`, `parser` and `raw_head` are used by the callbacks and must live until `done`
// runs. `options` is read only during this call, which is why the time-out is copied.
void async_read_request(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                        RequestParser& parser, const LocalServerOptions& options,
                        std::function<void(beast::error_code)> done, std::string* raw_head) {
  parser.body_limit(options.body_limit);
  const auto timeout = options.head_timeout;
  read_head(
      stream, buffer, parser, options,
      [&stream, &buffer, &parser, timeout, done = std::move(done)](beast::error_code ec) mutable {
        if (ec) return done(ec);
        // Sets a fresh deadline, so the time the head took is not charged to the body.
        read_body(stream, buffer, parser, timeout, std::move(done));
      },
      raw_head);
}

void async_read_request_head(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                             RequestParser& parser, const LocalServerOptions& options,
                             std::function<void(beast::error_code)> done, std::string* raw_head) {
  // The server judges the declared length itself once it has the head.
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  read_head(stream, buffer, parser, options, std::move(done), raw_head);
}

void async_read_request_body(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                             RequestParser& parser, std::uint64_t body_limit,
                             std::chrono::milliseconds timeout,
                             std::function<void(beast::error_code)> done) {
  parser.body_limit(body_limit);
  read_body(stream, buffer, parser, timeout, std::move(done));
}

namespace {

// Kept alive by its own pending timer and read, each holding a shared_ptr. Whichever ends first
// calls finish(); the permit goes back when the last of them lets go.
class Linger : public std::enable_shared_from_this<Linger> {
 public:
  Linger(tcp::socket socket, ConnectionPermit permit, std::size_t drop_limit)
      : socket_(std::move(socket)),
        permit_(std::move(permit)),
        timer_(socket_.get_executor()),
        left_(drop_limit) {}

  void start(std::chrono::milliseconds linger) {
    beast::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    timer_.expires_after(linger);
    timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      // A cancelled timer arrives with an error and is ignored, as finish() has already run.
      if (!ec) self->finish();
    });
    drop();
  }

 private:
  void drop() {
    socket_.async_read_some(asio::buffer(buffer_),
                            [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                              // The end of the stream, an error or a used-up allowance ends the
                              // draining. With a limit of 20000, a first read of 16384 leaves
                              // 3616, and a next read of at least 3616 bytes finishes.
                              if (ec || n >= self->left_) return self->finish();
                              self->left_ -= n;
                              self->drop();
                            });
  }

  void finish() {
    // The timer's handler may already be queued when it is cancelled, and closing makes a pending
    // read complete too, so a second call is normal.
    if (done_) return;
    done_ = true;
    timer_.cancel();
    beast::error_code ignored;
    socket_.close(ignored);
  }

  // Declared before timer_, whose initializer takes the executor from this member.
  tcp::socket socket_;
  ConnectionPermit permit_;
  asio::steady_timer timer_;
  std::size_t left_;
  bool done_ = false;
  std::array<char, 16384> buffer_;
};

}  // namespace

void linger_close(tcp::socket socket, ConnectionPermit permit, std::chrono::milliseconds linger,
                  std::size_t drop_limit) {
  // With nothing to drain, the permit is returned as this call ends.
  if (!socket.is_open()) return;
  std::make_shared<Linger>(std::move(socket), std::move(permit), drop_limit)->start(linger);
}

// Walks the head line by line; `at` stands on the line break before the line to examine. The
// result points into `raw_head` and is valid only as long as those bytes are.
std::optional<std::string_view> raw_header_value(std::string_view raw_head, std::string_view name) {
  std::size_t at = raw_head.find("\r\n");  // after the request line
  while (at != std::string_view::npos) {
    const std::size_t start = at + 2;
    const std::size_t end = raw_head.find("\r\n", start);
    const std::string_view line = raw_head.substr(
        start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // The empty line ends the head, so bytes after it are never taken for header lines.
    if (line.empty()) break;
    const std::size_t colon = line.find(':');
    // The colon must follow the name directly: for "Host : a" it stands at 5, not 4, so the line
    // does not match "host".
    if (colon != std::string_view::npos && colon == name.size()) {
      bool same = true;
      // The casts matter because std::tolower is undefined for negative char values.
      for (std::size_t i = 0; i < colon && same; ++i)
        same = std::tolower(static_cast<unsigned char>(line[i])) ==
               std::tolower(static_cast<unsigned char>(name[i]));
      if (same) {
        // Only leading blanks are removed: "X-Key:  ab " gives "ab ", with its trailing space.
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
          value.remove_prefix(1);
        return value;
      }
    }
    // Without a further line break this is npos, and the loop ends after the last line.
    at = end;
  }
  return std::nullopt;
}

}  // namespace kovrin::app
