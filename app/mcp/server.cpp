#include "app/mcp/server.hpp"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "app/mcp/protocol.hpp"
#include "app/sqlite_util/call_logs.hpp"

namespace kovrin::app {

struct McpRuntime::Impl {
  explicit Impl(std::size_t ceiling) : blocking(std::chrono::seconds(10), ceiling) {}
  BlockingPool blocking;
};

McpRuntime::McpRuntime(std::size_t blocking_ceiling)
    : impl_(std::make_unique<Impl>(blocking_ceiling)) {}
McpRuntime::~McpRuntime() { impl_->blocking.shutdown(); }

std::expected<std::unique_ptr<McpRuntime>, std::string> McpRuntime::create(
    std::size_t blocking_ceiling) {
  try {
    return std::unique_ptr<McpRuntime>(new McpRuntime(blocking_ceiling));
  } catch (const std::exception& e) {
    return std::unexpected(std::string("创建异步运行时失败：") + e.what());
  }
}

BlockingPool& McpRuntime::blocking() noexcept { return impl_->blocking; }

namespace {

// Splits the input into lines. Every byte is looked at once; a line longer than kMcpLineLimit is
// not kept: its bytes are dropped up to its line feed and the session is told.
class LineSplitter {
 public:
  // One line as taken (without the carriage return before its line feed), or an overlong one.
  struct Line {
    bool overlong = false;
    std::string text;
  };

  // The lines that `chunk` completes, in order.
  void feed(std::string_view chunk, std::vector<Line>& lines) {
    for (;;) {
      const std::size_t nl = chunk.find('\n');
      const std::string_view piece = chunk.substr(0, nl);
      // One byte past the bound may still be the carriage return before the line feed.
      if (!overlong_ && line_.size() + piece.size() > kMcpLineLimit + 1) {
        overlong_ = true;
        line_ = std::string();
      }
      if (!overlong_) line_.append(piece);
      if (nl == std::string_view::npos) return;
      lines.push_back(take());
      chunk.remove_prefix(nl + 1);
    }
  }
  // The input has ended: a last line without its line feed still counts.
  void end(std::vector<Line>& lines) {
    if (overlong_ || !line_.empty()) lines.push_back(take());
  }

 private:
  Line take() {
    if (!overlong_ && !line_.empty() && line_.back() == '\r') line_.pop_back();
    Line out{overlong_ || line_.size() > kMcpLineLimit, {}};
    if (!out.overlong) out.text = std::move(line_);
    line_ = std::string();
    overlong_ = false;
    return out;
  }

  std::string line_;
  bool overlong_ = false;
};

// The session's turn: whoever feeds it a line or hands it a finished call holds it. What a
// thread hands it while holding it already (a call the pool ran on that very thread) runs once
// that thread is done, not inside. A failure inside ends the serving.
class SessionTurn {
 public:
  explicit SessionTurn(std::function<void()> stop) : stop_(std::move(stop)) {}

  void run(std::function<void()> f) {
    if (holder_ == this) {
      later_.push_back(std::move(f));
      return;
    }
    std::lock_guard hold(mu_);
    holder_ = this;
    try {
      f();
      while (!later_.empty()) {
        std::function<void()> next = std::move(later_.front());
        later_.pop_front();
        next();
      }
    } catch (const std::exception& e) {
      fail(e.what());
    } catch (...) {
      fail("unknown failure");
    }
    holder_ = nullptr;
  }

  // Why the serving broke, once it has ended.
  const std::optional<std::string>& broken() const noexcept { return broken_; }

 private:
  void fail(std::string why) {
    later_.clear();
    if (!broken_) broken_ = std::move(why);
    stop_();
  }

  static thread_local SessionTurn* holder_;
  std::mutex mu_;
  std::deque<std::function<void()>> later_;
  std::optional<std::string> broken_;
  std::function<void()> stop_;
};

thread_local SessionTurn* SessionTurn::holder_ = nullptr;

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The input watched for two threads, of which the kernel wakes one when a line comes: the input
// is armed for one wake-up at a time, and the thread woken reads, feeds the session and arms it
// again before it runs a call it read, so that the other thread takes what comes meanwhile. The
// end of the serving wakes both. Regular files cannot be watched so: they are read by one thread
// in a row, their calls all going to the pool.
class Watch {
 public:
  // False when `in_fd` cannot be watched (a regular file) or the watch cannot be set up.
  bool open(int in_fd) {
    in_fd_ = in_fd;
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    ended_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (epoll_ < 0 || ended_ < 0) return false;
    epoll_event end{};
    end.events = EPOLLIN;
    end.data.fd = ended_;
    epoll_event input{};
    input.events = EPOLLIN | EPOLLONESHOT;
    input.data.fd = in_fd_;
    return ::epoll_ctl(epoll_, EPOLL_CTL_ADD, ended_, &end) == 0 &&
           ::epoll_ctl(epoll_, EPOLL_CTL_ADD, in_fd_, &input) == 0;
  }
  ~Watch() {
    if (epoll_ >= 0) ::close(epoll_);
    if (ended_ >= 0) ::close(ended_);
  }

  // Waits for the input's turn: true when this thread has it, false once the serving has ended.
  bool wait() {
    for (;;) {
      epoll_event e{};
      const int n = ::epoll_wait(epoll_, &e, 1, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || e.data.fd == ended_) return false;
      return true;
    }
  }
  // Hands the input's turn on: the next line wakes one waiting thread.
  void arm() {
    epoll_event input{};
    input.events = EPOLLIN | EPOLLONESHOT;
    input.data.fd = in_fd_;
    (void)::epoll_ctl(epoll_, EPOLL_CTL_MOD, in_fd_, &input);
  }
  // Wakes every thread waiting, now and later.
  void end() {
    const std::uint64_t one = 1;
    (void)!::write(ended_, &one, sizeof one);
  }

 private:
  int in_fd_ = -1;
  int epoll_ = -1;
  int ended_ = -1;
};

// What the threads that serve share.
struct Serving {
  Serving(McpSession& s, std::function<void()> stop) : session(s), turn(std::move(stop)) {}

  McpSession& session;
  SessionTurn turn;
  LineSplitter splitter;  // used by the thread that has the input's turn, under the session's

  // Reads once from `fd` and feeds the session what that completes; false at the input's end.
  // With `lone`, a call the session kept for this thread is taken into it.
  bool read_and_feed(int fd, std::function<void()>* lone) {
    char buf[65536];
    ssize_t n;
    do {
      n = ::read(fd, buf, sizeof buf);
    } while (n < 0 && errno == EINTR);
    // An input left non-blocking by whoever shares it has nothing yet; that is no end.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    turn.run([&] {
      // Under the session's turn, which also orders the splitter's use by the two threads.
      std::vector<LineSplitter::Line> lines;
      if (n > 0)
        splitter.feed(std::string_view(buf, static_cast<std::size_t>(n)), lines);
      else
        splitter.end(lines);
      for (const LineSplitter::Line& line : lines) {
        if (line.overlong)
          session.receive_overlong_line();
        else
          session.receive(line.text);
      }
      if (n <= 0) session.input_ended();
      if (lone) *lone = session.take_lone_call();
    });
    return n > 0;
  }
};

// One of the two threads that serve a watched input, until the serving ends.
void serve_watched(Serving& serving, Watch& watch, int in_fd) {
  while (watch.wait()) {
    std::function<void()> lone;
    const bool more = serving.read_and_feed(in_fd, &lone);
    if (more) watch.arm();
    if (lone) lone();
    if (!more) return;  // the input has ended; the other thread waits for the end of the serving
  }
}

}  // namespace

namespace internal {

std::expected<void, std::string> serve_stdio(McpRuntime& runtime, const McpServerHandler& handler,
                                             int in_fd, int out_fd) {
  Watch watch;
  std::mutex end_mu;
  std::condition_variable end_cv;
  bool ended = false;
  auto stop = [&] {
    watch.end();
    std::lock_guard hold(end_mu);
    ended = true;
    end_cv.notify_all();
  };
  std::optional<Serving> serving;
  McpSession session(
      handler, runtime.blocking(),
      // A finished call's reply is written by the thread that finished it.
      [&serving](std::function<void()> f) { serving->turn.run(std::move(f)); },
      [out_fd](std::string_view message) {
        std::string line(message);
        line.push_back('\n');
        return write_all(out_fd, line);
      });
  serving.emplace(session, stop);
  session.on_done(stop);

  if (watch.open(in_fd)) {
    // A call that comes while no other runs is run by the thread that read it.
    session.keep_lone_calls();
    std::optional<std::thread> second;
    try {
      second.emplace([&] { serve_watched(*serving, watch, in_fd); });
    } catch (const std::exception& e) {
      return std::unexpected(std::string("启动 MCP server 失败：无法启动读取线程：") + e.what());
    }
    serve_watched(*serving, watch, in_fd);
    second->join();
  } else {
    while (serving->read_and_feed(in_fd, nullptr)) {
      std::lock_guard hold(end_mu);
      if (ended) break;
    }
  }
  // The calls in flight are answered, or the output failed.
  {
    std::unique_lock hold(end_mu);
    end_cv.wait(hold, [&] { return ended; });
  }
  // Recordings still running finish before the server returns.
  runtime.blocking().shutdown();
  if (const auto& broken = serving->turn.broken())
    return std::unexpected("MCP server 运行错误：task serve panicked with message \"" + *broken +
                           "\"");
  if (session.state() == McpSession::State::failed)
    return std::unexpected("启动 MCP server 失败：" + session.start_failure());
  return {};
}

}  // namespace internal

namespace internal {

std::expected<void, std::string> serve_process_stdio(McpRuntime& runtime,
                                                     const McpServerHandler& handler) {
  std::signal(SIGPIPE, SIG_IGN);
  // The protocol keeps the real standard output for itself; descriptor 1 then points at
  // standard error, so that whatever else in the process (or a program it starts) prints there
  // cannot break a message.
  const int protocol_out = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (protocol_out < 0)
    return std::unexpected(std::string("启动 MCP server 失败：无法保留标准输出：") +
                           std::strerror(errno));
  std::fflush(stdout);
  if (::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    const int saved = errno;
    ::close(protocol_out);
    return std::unexpected(std::string("启动 MCP server 失败：无法转移标准输出：") +
                           std::strerror(saved));
  }
  auto served = serve_stdio(runtime, handler, STDIN_FILENO, protocol_out);
  ::close(protocol_out);
  return served;
}

}  // namespace internal

std::expected<void, std::string> run_mcp_stdio_server(McpRuntime& runtime,
                                                      const std::filesystem::path& library_root) {
  McpServerHandler handler(library_root, kLogSourceMcpStdio);
  return internal::serve_process_stdio(runtime, handler);
}

}  // namespace kovrin::app
