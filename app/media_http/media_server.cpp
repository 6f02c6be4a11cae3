// The media server on Boost.Asio and Boost.Beast. One thread runs an io_context with the
// accept loop and reads every request (Beast's parser); media_file_response, and the sending
// of its answer, run on a small thread pool, which hands the connection back to the
// io_context by registering the next read (or a wait for the socket to drain). A file body
// goes out with sendfile from the descriptor media_file_response opened, a bounded piece per
// turn of a worker, so that a download as fast as the machine holds no worker for long and a
// picture asked for meanwhile is answered between two of its pieces.
#include "app/media_http/media_server.hpp"

#include <fmt/core.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cerrno>
#include <functional>
#include <thread>

#include "app/media_http/media_request.hpp"
#include "app/media_http/media_response.hpp"
#include "base/log.hpp"
#include "base/random.hpp"
#include "base/text.hpp"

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
// One sendfile call sends at most this much; one turn of a worker on a connection at most
// kTurnBytes, after which the connection queues behind the other work of the pool.
constexpr std::size_t kSendfileBytes = 1u << 20;
constexpr std::uint64_t kTurnBytes = 4u << 20;
}  // namespace

namespace internal {

struct MediaServerControl {
  std::shared_ptr<LocalServer> server;
  std::string token;
};

}  // namespace internal

namespace {

using internal::MediaServerControl;

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, MediaHttpContext context,
             std::shared_ptr<QuestionFolderIndex> folders, const LocalServerOptions& options,
             asio::thread_pool::executor_type pool, ConnectionPermit permit,
             std::shared_ptr<const std::atomic<bool>> running)
      : stream_(std::move(socket)),
        context_(std::move(context)),
        folders_(std::move(folders)),
        options_(options),
        pool_(pool),
        permit_(std::move(permit)),
        running_(std::move(running)) {}

  void start() {
    // Responses are written with plain non-blocking sends (and sendfile for file bodies), so
    // that workers can write while the event loop goes on with other connections.
    beast::error_code ec;
    stream_.socket().native_non_blocking(true, ec);
    if (ec) return close();
    read_request();
  }

 private:
  // Failed also stands for a file that ended before the announced length: the connection is
  // closed short of it.
  enum class Sent { Done, WouldBlock, Yield, Failed };

  void read_request() {
    parser_.emplace();
    async_read_request(stream_, buffer_, *parser_, options_,
                       [self = shared_from_this()](beast::error_code ec) { self->on_request(ec); });
  }

  void on_request(beast::error_code ec) {
    if (ec) return close();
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
        return respond_here(status_only(405));
      case MediaRoute::Unauthorized:
        return respond_here(status_only(401));
      case MediaRoute::NotFound:
        return respond_here(status_only(404));
      case MediaRoute::Health: {
        MediaResponse r = status_only(200);
        r.headers = {{"Content-Type", "application/json"}};
        r.body = std::string(kMediaHealthBody);
        return respond_here(std::move(r));
      }
      case MediaRoute::Media:
        break;
    }
    // Everything that touches the file, and the sending of its answer, runs on a worker.
    asio::post(pool_, [self = shared_from_this(), plan = std::move(plan)]() mutable {
      MediaResponse r;
      try {
        std::optional<std::string_view> range;
        if (plan.range) range = *plan.range;
        r = media_file_response(self->context_.library, plan.question_id, plan.file_name, range,
                                self->folders_.get());
      } catch (...) {
        r = status_only(500);
      }
      self->prepare(std::move(r));
      self->send_on_worker();
    });
  }

  static MediaResponse status_only(unsigned status) {
    MediaResponse r;
    r.status = status;
    return r;
  }

  // The status line and headers, in the order given, then Content-Length.
  void prepare(MediaResponse r) {
    current_ = std::move(r);
    const auto status = http::int_to_status(current_.status);
    std::string_view reason(http::obsolete_reason(status).data(),
                            http::obsolete_reason(status).size());
    head_ =
        fmt::format("HTTP/{}.{} {} {}\r\n", version_ / 10, version_ % 10, current_.status, reason);
    for (const auto& [name, value] : current_.headers) head_ += name + ": " + value + "\r\n";
    head_ += fmt::format("Content-Length: {}\r\n", current_.content_length());
    if (version_ >= 11 && !keep_alive_) head_ += "Connection: close\r\n";
    if (version_ < 11 && keep_alive_) head_ += "Connection: keep-alive\r\n";
    head_ += "\r\n";
    head_at_ = 0;
    body_at_ = 0;
  }

  // An answer without file part, sent from the event loop.
  void respond_here(MediaResponse r) {
    prepare(std::move(r));
    after_send(send_memory());
  }

  void send_on_worker() {
    Sent s = send_memory();
    if (s == Sent::Done && current_.rest_length > 0) {
      // The part read ahead has gone out; the rest comes straight from the file.
      std::string().swap(current_.body);
      s = send_file();
    }
    if (s == Sent::Yield) {
      // The rest after what else the pool has to do.
      asio::post(pool_, [self = shared_from_this()] { self->send_on_worker(); });
      return;
    }
    if (s == Sent::Done && keep_alive_) {
      // Waiting for the next request needs no hop back to the event loop: the read is
      // registered from here and completes there. Nothing of this connection is touched on
      // this thread after it.
      current_ = MediaResponse{};
      return read_request();
    }
    auto ex = stream_.get_executor();
    asio::post(ex, [self = shared_from_this(), s] { self->after_send(s); });
  }

  void after_send(Sent s) {
    switch (s) {
      case Sent::Done:
        current_ = MediaResponse{};  // closes the file
        if (!keep_alive_) return close();
        return read_request();
      case Sent::Yield:  // only file parts yield, and they are sent on workers
      case Sent::Failed:
        return close();
      case Sent::WouldBlock:
        stream_.socket().async_wait(tcp::socket::wait_write,
                                    [self = shared_from_this()](beast::error_code ec) {
                                      if (ec) return self->close();
                                      self->go_on_sending();
                                    });
        return;
    }
  }

  void go_on_sending() {
    if (current_.rest_length == 0) return after_send(send_memory());
    asio::post(pool_, [self = shared_from_this()] { self->send_on_worker(); });
  }

  Sent send_memory() {
    const int fd = stream_.socket().native_handle();
    const std::string& body = current_.body;
    while (head_at_ < head_.size() || body_at_ < body.size()) {
      iovec parts[2];
      int n = 0;
      if (head_at_ < head_.size())
        parts[n++] = {const_cast<char*>(head_.data()) + head_at_, head_.size() - head_at_};
      if (body_at_ < body.size())
        parts[n++] = {const_cast<char*>(body.data()) + body_at_, body.size() - body_at_};
      msghdr msg{};
      msg.msg_iov = parts;
      msg.msg_iovlen = static_cast<std::size_t>(n);
      ssize_t w = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
      if (w < 0) {
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? Sent::WouldBlock : Sent::Failed;
      }
      auto k = static_cast<std::size_t>(w);
      std::size_t from_head = std::min(k, head_.size() - head_at_);
      head_at_ += from_head;
      body_at_ += k - from_head;
    }
    return Sent::Done;
  }

  // The part of the body still in the file, at most kTurnBytes of it in this turn. A file that
  // ends before it (it shrank after its length was sent) ends the connection short of that
  // length: sendfile then sends nothing, and nothing else is ever sent in its place. A client
  // that has gone makes the send fail at once.
  Sent send_file() {
    const int fd = stream_.socket().native_handle();
    std::uint64_t turn = 0;
    while (current_.rest_length > 0) {
      // A stopped server cuts its downloads off.
      if (!running_->load()) return Sent::Failed;
      if (turn >= kTurnBytes) return Sent::Yield;
      auto off = static_cast<off_t>(current_.rest_offset);
      std::size_t want =
          static_cast<std::size_t>(std::min<std::uint64_t>(current_.rest_length, kSendfileBytes));
      ssize_t w = ::sendfile(fd, current_.file.fd(), &off, want);
      if (w > 0) {
        current_.rest_offset += static_cast<std::uint64_t>(w);
        current_.rest_length -= static_cast<std::uint64_t>(w);
        turn += static_cast<std::uint64_t>(w);
        continue;
      }
      if (w < 0 && errno == EINTR) continue;
      if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Sent::WouldBlock;
      return Sent::Failed;
    }
    return Sent::Done;
  }

  void close() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.socket().close(ignored);
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  MediaHttpContext context_;
  std::shared_ptr<QuestionFolderIndex> folders_;  // the server's, shared by its connections
  const LocalServerOptions& options_;             // the server's, alive while its loop runs
  asio::thread_pool::executor_type pool_;
  ConnectionPermit permit_;
  std::shared_ptr<const std::atomic<bool>> running_;
  std::optional<http::request_parser<http::string_body>> parser_;
  bool keep_alive_ = true;
  unsigned version_ = 11;
  MediaResponse current_;
  std::string head_;
  std::size_t head_at_ = 0;
  std::size_t body_at_ = 0;
};

std::size_t worker_count(const MediaServerOptions& options) {
  if (options.workers > 0) return options.workers;
  unsigned n = std::thread::hardware_concurrency();
  return std::clamp<std::size_t>(n == 0 ? 4 : n, 4, 16);
}

}  // namespace

MediaServerHandle::MediaServerHandle(MediaServerHandle&& other) noexcept = default;

MediaServerHandle& MediaServerHandle::operator=(MediaServerHandle&& other) noexcept {
  if (this != &other) {
    stop();
    control_ = std::move(other.control_);
  }
  return *this;
}

MediaServerHandle::~MediaServerHandle() { stop(); }

const std::string& MediaServerHandle::address() const noexcept {
  return control_->server->address();
}
std::uint16_t MediaServerHandle::port() const noexcept { return control_->server->port(); }
const std::string& MediaServerHandle::token() const noexcept { return control_->token; }

void MediaServerHandle::stop() noexcept {
  if (control_) control_->server->stop();
}

bool MediaServerHandle::wait_until_ended(std::chrono::milliseconds limit) const {
  if (!control_) return true;
  return control_->server->wait_for(limit);
}

std::expected<MediaServerHandle, std::string> launch_media_server(
    const fs::path& library, const MediaServerOptions& options) {
  auto io = make_listener_context();
  // Loopback only: the interface on this machine is the server's one client.
  auto listener = bind_local_listener(*io, "127.0.0.1", 0);
  if (!listener) return std::unexpected(std::move(listener.error()));
  beast::error_code ec;
  listener->non_blocking(true, ec);
  if (ec) return std::unexpected(ec.message());

  auto random = try_os_random_bytes(32);
  if (!random) return std::unexpected(random.error().message());
  auto control = std::make_shared<MediaServerControl>();
  control->token = lower_hex(*random);

  LocalServerOptions serving;
  serving.max_connections = options.max_connections;
  serving.head_timeout = options.header_timeout;
  serving.body_limit = kRequestBodyLimit;
  serving.log_target = std::string(kLogTarget);
  serving.log_tag = "[media_http] ";
  MediaHttpContext context{library, control->token};
  const std::size_t workers = worker_count(options);
  auto server = LocalServer::launch(
      io, std::move(*listener), serving,
      [context = std::move(context), serving, workers](
          asio::io_context&, std::shared_ptr<const std::atomic<bool>> flag) {
        auto pool = std::make_shared<asio::thread_pool>(workers);
        auto opts = std::make_shared<LocalServerOptions>(serving);
        // The index is opened once for the server's resolutions, not for each of them.
        auto folders = std::make_shared<QuestionFolderIndex>(context.library);
        LocalServer::Plan plan;
        plan.start = [pool, flag, opts, context, folders](tcp::socket socket,
                                                          ConnectionPermit permit) {
          std::make_shared<Connection>(std::move(socket), context, folders, *opts,
                                       pool->get_executor(), std::move(permit), flag)
              ->start();
        };
        plan.finish = [pool] {
          pool->stop();
          pool->join();
        };
        return plan;
      });
  if (!server) return std::unexpected(std::move(server.error()));
  control->server = std::move(*server);
  return MediaServerHandle(std::move(control));
}

std::expected<json::Value, AppError> start_media_server(MediaServerState& state,
                                                        const std::string& library) {
  struct stat st {};
  if (::stat(library.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return std::unexpected(plain_io_error("库不是目录：" + library));
  auto handle = launch_media_server(library);
  // The system's text, which carries no code of ours.
  if (!handle) return std::unexpected(plain_io_error(std::move(handle.error())));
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
