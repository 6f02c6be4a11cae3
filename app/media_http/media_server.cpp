// The media server on Boost.Asio and Boost.Beast. One thread runs an io_context with the
// accept loop and every connection; media_file_response and every later file read run on a
// small thread pool and hand their result back to the io_context.
#include "app/media_http/media_server.hpp"

#include <arpa/inet.h>
#include <fmt/core.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "app/media_http/media_request.hpp"
#include "app/media_http/media_response.hpp"
#include "base/log.hpp"
#include "base/os.hpp"
#include "base/random.hpp"

namespace kovrin::app {
namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {
constexpr std::string_view kLogTarget = "kovrin_local_lib::media_http";
// Request bodies are ignored but read, so that the next request on the connection parses.
constexpr std::uint64_t kRequestBodyLimit = 1024 * 1024;
}  // namespace

namespace internal {

struct MediaServerControl {
  std::string address;
  std::uint16_t port = 0;
  std::string token;
  std::atomic<bool> running{true};

  std::mutex mu;
  std::function<void()> wake;  // set by the server thread while its loop runs
  bool woken = false;
  bool ended = false;
  std::condition_variable ended_cv;
};

}  // namespace internal

namespace {

using internal::MediaServerControl;

class AcceptLoop;

// A connection's share of the loop's capacity, returned when the connection goes away.
class Permit {
 public:
  explicit Permit(std::shared_ptr<AcceptLoop> loop) : loop_(std::move(loop)) {}
  Permit(Permit&&) = default;
  Permit& operator=(Permit&&) = delete;
  ~Permit();

 private:
  std::shared_ptr<AcceptLoop> loop_;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, MediaHttpContext context, std::chrono::milliseconds timeout,
             asio::thread_pool::executor_type pool, Permit permit)
      : stream_(std::move(socket)),
        context_(std::move(context)),
        timeout_(timeout),
        pool_(pool),
        permit_(std::move(permit)) {}

  void start() { read_request(); }

 private:
  void read_request() {
    parser_.emplace();
    parser_->body_limit(kRequestBodyLimit);
    stream_.expires_after(timeout_);
    http::async_read(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_request(ec); });
  }

  void on_request(beast::error_code ec) {
    if (ec) return close();
    stream_.expires_never();
    const auto& req = parser_->get();
    keep_alive_ = req.keep_alive();
    version_ = req.version();
    std::optional<std::string_view> range;
    if (auto it = req.find(http::field::range); it != req.end())
      range = std::string_view(it->value().data(), it->value().size());
    MediaRequestPlan plan = plan_media_request(
        std::string_view(req.method_string().data(), req.method_string().size()),
        std::string_view(req.target().data(), req.target().size()), range, context_);
    switch (plan.route) {
      case MediaRoute::MethodNotAllowed:
        return respond(status_only(405));
      case MediaRoute::Unauthorized:
        return respond(status_only(401));
      case MediaRoute::NotFound:
        return respond(status_only(404));
      case MediaRoute::Health: {
        MediaResponse r = status_only(200);
        r.headers = {{"Content-Type", "application/json"}};
        r.body = std::string(kMediaHealthBody);
        return respond(std::move(r));
      }
      case MediaRoute::Media:
        break;
    }
    asio::post(pool_, [self = shared_from_this(), plan = std::move(plan)]() mutable {
      MediaResponse r;
      try {
        std::optional<std::string_view> range;
        if (plan.range) range = *plan.range;
        r = media_file_response(self->context_.library, plan.question_id, plan.file_name, range);
      } catch (...) {
        r = status_only(500);
      }
      auto ex = self->stream_.get_executor();
      asio::post(ex, [self, r = std::move(r)]() mutable { self->respond(std::move(r)); });
    });
  }

  static MediaResponse status_only(unsigned status) {
    MediaResponse r;
    r.status = status;
    return r;
  }

  void respond(MediaResponse r) {
    serializer_.reset();
    response_ = {};
    current_ = std::move(r);
    response_.version(version_);
    response_.result(current_.status);
    for (const auto& [name, value] : current_.headers) response_.set(name, value);
    response_.content_length(current_.content_length());
    response_.keep_alive(keep_alive_);
    response_.body().data = current_.body.empty() ? nullptr : current_.body.data();
    response_.body().size = current_.body.size();
    response_.body().more = current_.rest_length > 0;
    serializer_.emplace(response_);
    write_some();
  }

  void write_some() {
    http::async_write(
        stream_, *serializer_,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_written(ec); });
  }

  void on_written(beast::error_code ec) {
    if (ec == http::error::need_buffer) ec = {};
    if (ec) return close();
    if (serializer_->is_done()) {
      current_ = MediaResponse{};  // closes the file
      if (!keep_alive_) return close();
      return read_request();
    }
    // The part held in memory has gone out; only one piece of the file is held from now on.
    if (!current_.body.empty()) std::string().swap(current_.body);
    // The next piece of a streamed body, read on a worker.
    const std::uint64_t n = std::min<std::uint64_t>(current_.rest_length, kMediaInMemoryBytes);
    asio::post(pool_, [self = shared_from_this(), n]() {
      self->chunk_.clear();
      int err =
          read_exactly_at(self->current_.file.fd(), self->current_.rest_offset, n, self->chunk_);
      auto ex = self->stream_.get_executor();
      asio::post(ex, [self, n, err]() { self->on_chunk(n, err); });
    });
  }

  void on_chunk(std::uint64_t n, int err) {
    // A file that shrank under a response whose length was already sent: the client sees the
    // connection end short of it.
    if (err != 0) return close();
    current_.rest_offset += n;
    current_.rest_length -= n;
    response_.body().data = chunk_.data();
    response_.body().size = chunk_.size();
    response_.body().more = current_.rest_length > 0;
    write_some();
  }

  void close() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.socket().close(ignored);
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  MediaHttpContext context_;
  std::chrono::milliseconds timeout_;
  asio::thread_pool::executor_type pool_;
  Permit permit_;
  std::optional<http::request_parser<http::string_body>> parser_;
  bool keep_alive_ = true;
  unsigned version_ = 11;
  MediaResponse current_;
  std::string chunk_;
  http::response<http::buffer_body> response_;
  std::optional<http::response_serializer<http::buffer_body>> serializer_;
};

class AcceptLoop : public std::enable_shared_from_this<AcceptLoop> {
 public:
  AcceptLoop(asio::io_context& ioc, tcp::acceptor& acceptor, asio::thread_pool::executor_type pool,
             MediaHttpContext context, MediaServerOptions options,
             std::shared_ptr<MediaServerControl> control)
      : ioc_(ioc),
        acceptor_(acceptor),
        pool_(pool),
        context_(std::move(context)),
        options_(options),
        control_(std::move(control)),
        permits_(options.max_connections) {}

  // Waits for a permit, then for a connection.
  void next() {
    if (ended_ || !control_->running.load()) return shutdown();
    if (permits_ == 0) {
      waiting_ = true;
      return;
    }
    --permits_;
    acceptor_.async_accept([self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
      self->on_accept(ec, std::move(socket));
    });
  }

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
    if (ended_) return;
    ended_ = true;
    beast::error_code ignored;
    acceptor_.close(ignored);
    ioc_.stop();
  }

 private:
  void on_accept(beast::error_code ec, tcp::socket socket) {
    if (ec || !control_->running.load()) {
      ++permits_;
      return shutdown();
    }
    auto conn = std::make_shared<Connection>(std::move(socket), context_, options_.header_timeout,
                                             pool_, Permit(shared_from_this()));
    conn->start();
    next();
  }

  asio::io_context& ioc_;
  tcp::acceptor& acceptor_;
  asio::thread_pool::executor_type pool_;
  MediaHttpContext context_;
  MediaServerOptions options_;
  std::shared_ptr<MediaServerControl> control_;
  std::size_t permits_;
  bool waiting_ = false;
  bool ended_ = false;
};

Permit::~Permit() {
  if (loop_) loop_->release();
}

// What the server thread owns: the event loop and the bound listener.
struct ServerCore {
  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
};

std::size_t worker_count() {
  unsigned n = std::thread::hardware_concurrency();
  return std::clamp<std::size_t>(n == 0 ? 4 : n, 4, 16);
}

void run_server(std::shared_ptr<ServerCore> core, std::shared_ptr<MediaServerControl> control,
                MediaHttpContext context, MediaServerOptions options) {
  try {
    asio::thread_pool pool(worker_count());
    auto loop = std::make_shared<AcceptLoop>(core->ioc, core->acceptor, pool.get_executor(),
                                             std::move(context), options, control);
    bool go = true;
    {
      std::lock_guard hold(control->mu);
      if (control->woken) {
        go = false;
      } else {
        control->wake = [&ioc = core->ioc, loop] { asio::post(ioc, [loop] { loop->shutdown(); }); };
      }
    }
    if (go) {
      // Work handed to the pool is not work of the io_context: without the guard, run() would
      // return whenever every connection waits for a file read and no accept is pending.
      auto busy = asio::make_work_guard(core->ioc);
      asio::post(core->ioc, [loop] { loop->next(); });
      core->ioc.run();
    }
    {
      std::lock_guard hold(control->mu);
      control->wake = nullptr;
    }
    loop->shutdown();
    pool.stop();
    pool.join();
  } catch (const std::exception& e) {
    log_warn(kLogTarget, fmt::format("[media_http] 创建异步运行时失败：{}", e.what()));
  }
  beast::error_code ignored;
  core->acceptor.close(ignored);
  core.reset();  // drops every connection still held by pending work
  std::lock_guard hold(control->mu);
  control->ended = true;
  control->ended_cv.notify_all();
}

// Knocks once at the server's port so that an accept waiting there returns.
void knock(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  (void)::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::close(fd);
}

std::string hex_of(const std::string& bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 0xf];
  }
  return out;
}

}  // namespace

json::Value serialize_server_start_info(const ServerStartInfo& info) {
  json::Value v = json::Object{};
  v.set("addr", info.addr);
  v.set("token", info.token);
  return v;
}

MediaServerHandle::MediaServerHandle(MediaServerHandle&& other) noexcept = default;

MediaServerHandle& MediaServerHandle::operator=(MediaServerHandle&& other) noexcept {
  if (this != &other) {
    stop();
    control_ = std::move(other.control_);
  }
  return *this;
}

MediaServerHandle::~MediaServerHandle() { stop(); }

const std::string& MediaServerHandle::address() const noexcept { return control_->address; }
std::uint16_t MediaServerHandle::port() const noexcept { return control_->port; }
const std::string& MediaServerHandle::token() const noexcept { return control_->token; }

void MediaServerHandle::stop() noexcept {
  if (!control_) return;
  if (!control_->running.exchange(false)) return;
  {
    std::lock_guard hold(control_->mu);
    control_->woken = true;
    if (control_->wake) control_->wake();
  }
  knock(control_->port);
}

bool MediaServerHandle::wait_until_ended(std::chrono::milliseconds limit) const {
  if (!control_) return true;
  std::unique_lock hold(control_->mu);
  return control_->ended_cv.wait_for(hold, limit, [&] { return control_->ended; });
}

std::expected<MediaServerHandle, std::string> launch_media_server(
    const fs::path& library, const MediaServerOptions& options) {
  auto core = std::make_shared<ServerCore>();
  beast::error_code ec;
  // Loopback only: the interface on this machine is the server's one client.
  const tcp::endpoint where(asio::ip::address_v4::loopback(), 0);
  core->acceptor.open(where.protocol(), ec);
  if (!ec) core->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) core->acceptor.bind(where, ec);
  if (!ec) core->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  tcp::endpoint local;
  if (!ec) local = core->acceptor.local_endpoint(ec);
  if (!ec) core->acceptor.non_blocking(true, ec);
  if (ec) return std::unexpected(ec.message());

  auto random = try_os_random_bytes(32);
  if (!random) return std::unexpected(random.error().message());

  auto control = std::make_shared<MediaServerControl>();
  control->port = local.port();
  control->address = fmt::format("{}:{}", local.address().to_string(), local.port());
  control->token = hex_of(*random);

  MediaHttpContext context{library, control->token};
  auto started =
      start_detached_thread([core, control, context = std::move(context), options]() mutable {
        run_server(std::move(core), std::move(control), std::move(context), options);
      });
  if (!started) return std::unexpected(started.error());
  return MediaServerHandle(std::move(control));
}

std::expected<json::Value, AppError> start_media_server(MediaServerState& state,
                                                        const std::string& library) {
  struct stat st {};
  if (::stat(library.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return std::unexpected(app_error_from_message("库不是目录：" + library));
  auto handle = launch_media_server(library);
  if (!handle) return std::unexpected(app_error_from_message(handle.error()));
  ServerStartInfo info = handle->info();
  auto held = lock_state(state);
  if (!held) return std::unexpected(std::move(held.error()));  // the new handle stops
  if (**held) (**held)->stop();
  **held = std::move(*handle);
  return serialize_server_start_info(info);
}

std::expected<json::Value, AppError> stop_media_server(MediaServerState& state) {
  auto held = lock_state(state);
  if (!held) return std::unexpected(std::move(held.error()));
  if (**held) {
    (**held)->stop();
    held->operator*().reset();
  }
  return json::Value(nullptr);
}

std::expected<json::Value, AppError> media_server_status(MediaServerState& state) {
  auto held = lock_state(state);
  if (!held) return std::unexpected(std::move(held.error()));
  if (!**held) return json::Value(nullptr);
  return serialize_server_start_info((**held)->info());
}

}  // namespace kovrin::app
