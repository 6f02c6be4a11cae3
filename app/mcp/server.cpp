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
#include "base/os.hpp"
#include "base/unique_fd.hpp"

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

// The input watched by two threads, so that the kernel wakes one of them when a line comes. Each
// thread waits on a set of its own, and the input is armed, for one wake-up at a time, in the set
// of the thread whose turn it is. That thread reads and feeds the session; before it runs a call
// it read, it lends the turn to the other thread, whose set is armed then, so that what comes
// meanwhile is answered, and once the call is answered it takes the turn back unless the other
// thread has taken it. So calls in series are all read and run by one thread, on the processor
// and caches the one before warmed, and the other thread wakes only for what overlaps a call. The
// end of the serving wakes both. Regular files cannot be watched so: they are read by one thread
// in a row, their calls all going to the pool.
class Watch {
 public:
  // False when `in_fd` cannot be watched (a regular file) or the watch cannot be set up. The
  // turn is thread 0's.
  bool open(int in_fd) {
    in_fd_ = in_fd;
    ended_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!ended_) return false;
    for (int me : {0, 1}) {
      sets_[me].reset(::epoll_create1(EPOLL_CLOEXEC));
      if (!sets_[me]) return false;
      epoll_event end{};
      end.events = EPOLLIN;
      end.data.fd = ended_.get();
      epoll_event input{};
      input.events = me == 0 ? kArmed : kDisarmed;
      input.data.fd = in_fd_;
      if (::epoll_ctl(sets_[me].get(), EPOLL_CTL_ADD, ended_.get(), &end) != 0 ||
          ::epoll_ctl(sets_[me].get(), EPOLL_CTL_ADD, in_fd_, &input) != 0)
        return false;
    }
    return true;
  }

  // Waits, as thread `me` (0 or 1), until it has the turn and the input has something: true, or
  // false once the serving has ended.
  bool wait(int me) {
    for (;;) {
      epoll_event e{};
      const int n = ::epoll_wait(sets_[me].get(), &e, 1, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || e.data.fd == ended_.get()) return false;
      std::lock_guard hold(mu_);
      if (lent_ && holder_ != me) {
        // Something came while the other thread runs a call.
        lent_ = false;
        holder_ = me;
        return true;
      }
      // Not woken after the turn was taken back from this thread.
      if (holder_ == me && !lent_) return true;
    }
  }
  // Thread `me`, which has the turn, keeps it for the next line.
  void keep(int me) { arm(me, true); }
  // Thread `me`, which has the turn, lends it to the other thread before it runs a call.
  void lend(int me) {
    std::lock_guard hold(mu_);
    lent_ = true;
    arm(1 - me, true);
  }
  // Thread `me`, its call done, takes the turn back unless the other thread has taken it (and
  // may have lent it on since).
  void take_back(int me) {
    std::lock_guard hold(mu_);
    if (!lent_ || holder_ != me) return;
    lent_ = false;
    arm(1 - me, false);
    arm(me, true);
  }
  // Wakes every thread waiting, now and later.
  void end() {
    const std::uint64_t one = 1;
    (void)!::write(ended_.get(), &one, sizeof one);
  }

 private:
  // A set that is not armed still reports the input's hang-up (the kernel adds it to every
  // registration), once, as it is armed for one wake-up at a time too.
  static constexpr std::uint32_t kArmed = EPOLLIN | EPOLLONESHOT;
  static constexpr std::uint32_t kDisarmed = EPOLLONESHOT;

  void arm(int set, bool on) {
    epoll_event input{};
    input.events = on ? kArmed : kDisarmed;
    input.data.fd = in_fd_;
    (void)::epoll_ctl(sets_[set].get(), EPOLL_CTL_MOD, in_fd_, &input);
  }

  int in_fd_ = -1;  // the serving's input, not the watch's to close
  // The sets go before the event they watch (members go in reverse order).
  UniqueFd ended_;
  UniqueFd sets_[2];
  std::mutex mu_;
  int holder_ = 0;     // the thread whose turn it is
  bool lent_ = false;  // the holder runs a call and the other thread may take the turn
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

// The thread of the two that runs a call it read, while it runs it: which of them it is.
thread_local int running_lone_call = -1;

// Thread `me` of the two that serve a watched input, until the serving ends.
void serve_watched(Serving& serving, Watch& watch, int in_fd, int me) {
  while (watch.wait(me)) {
    std::function<void()> lone;
    const bool more = serving.read_and_feed(in_fd, &lone);
    if (!more) {
      if (lone) lone();
      return;  // the input has ended; the other thread waits for the end of the serving
    }
    if (!lone) {
      watch.keep(me);
      continue;
    }
    watch.lend(me);
    running_lone_call = me;
    lone();
    running_lone_call = -1;
    watch.take_back(me);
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
      // A finished call's reply is written by the thread that finished it. A thread that read
      // the call takes its turn back first, so that the next line, sent on the reply, finds it.
      [&serving, &watch](std::function<void()> f) {
        if (running_lone_call >= 0) watch.take_back(std::exchange(running_lone_call, -1));
        serving->turn.run(std::move(f));
      },
      [out_fd](std::string_view message) {
        std::string line(message);
        line.push_back('\n');
        return write_all(out_fd, line) == 0;
      });
  serving.emplace(session, stop);
  session.on_done(stop);

  if (watch.open(in_fd)) {
    // A call that comes while no other runs is run by the thread that read it.
    session.keep_lone_calls();
    std::optional<std::thread> second;
    try {
      second.emplace([&] { serve_watched(*serving, watch, in_fd, 1); });
    } catch (const std::exception& e) {
      return std::unexpected(std::string("启动 MCP server 失败：无法启动读取线程：") + e.what());
    }
    serve_watched(*serving, watch, in_fd, 0);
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
  const UniqueFd protocol_out(::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3));
  if (!protocol_out)
    return std::unexpected(std::string("启动 MCP server 失败：无法保留标准输出：") +
                           std::strerror(errno));
  std::fflush(stdout);
  if (::dup2(STDERR_FILENO, STDOUT_FILENO) < 0)
    return std::unexpected(std::string("启动 MCP server 失败：无法转移标准输出：") +
                           std::strerror(errno));
  return serve_stdio(runtime, handler, STDIN_FILENO, protocol_out.get());
}

}  // namespace internal

std::expected<void, std::string> run_mcp_stdio_server(McpRuntime& runtime,
                                                      const std::filesystem::path& library_root) {
  McpServerHandler handler(library_root, kLogSourceMcpStdio);
  return internal::serve_process_stdio(runtime, handler);
}

}  // namespace kovrin::app
