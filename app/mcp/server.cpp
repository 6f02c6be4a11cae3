#include "app/mcp/server.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "app/mcp/protocol.hpp"
#include "app/sqlite_util/call_logs.hpp"

namespace kovrin::app {
namespace asio = boost::asio;

struct McpRuntime::Impl {
  explicit Impl(std::size_t ceiling) : blocking(std::chrono::seconds(10), ceiling) {}
  asio::io_context io{1};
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

asio::io_context& McpRuntime::io() noexcept { return impl_->io; }
BlockingPool& McpRuntime::blocking() noexcept { return impl_->blocking; }

namespace {

// Where the reader thread hands its lines: the runtime's loop while the session runs, nowhere
// once it has ended (the thread may still be blocked in a read then). Lines handed on and not yet
// taken by the session are bounded: past kQueueLimit bytes the reader waits, so input that comes
// faster than it is served does not pile up in memory.
struct Inbox {
  static constexpr std::size_t kQueueLimit = 16 * 1024 * 1024;
  // What one handed line counts beside its bytes, so that many short lines are bounded too.
  static constexpr std::size_t kLineCost = 64;

  std::mutex mu;
  std::condition_variable room;
  asio::io_context* io = nullptr;
  McpSession* session = nullptr;
  std::size_t queued = 0;

  void close() {
    std::lock_guard lock(mu);
    io = nullptr;
    session = nullptr;
    room.notify_all();
  }
};

void deliver(const std::shared_ptr<Inbox>& inbox, std::function<void(McpSession&)> f,
             std::size_t bytes = 0) {
  const std::size_t cost = bytes + Inbox::kLineCost;
  std::unique_lock lock(inbox->mu);
  inbox->room.wait(lock, [&] {
    return inbox->io == nullptr || inbox->queued == 0 || inbox->queued + cost <= Inbox::kQueueLimit;
  });
  if (inbox->io == nullptr) return;
  inbox->queued += cost;
  asio::post(*inbox->io, [inbox, cost, f = std::move(f)] {
    // Runs on the loop's thread, where the session lives until the loop has stopped.
    McpSession* s = nullptr;
    {
      std::lock_guard inner(inbox->mu);
      s = inbox->session;
    }
    if (s != nullptr) f(*s);
    std::lock_guard inner(inbox->mu);
    inbox->queued -= cost;
    inbox->room.notify_all();
  });
}

// Splits the input into lines and hands each on. Every byte is looked at once; a line longer than
// kMcpLineLimit is not kept: its bytes are dropped up to its line feed and the session is told.
void read_lines(int fd, std::shared_ptr<Inbox> inbox) {
  std::string line;
  bool overlong = false;
  // The line as taken: without the carriage return before its line feed, judged against the bound.
  auto hand_on = [&] {
    if (!overlong && !line.empty() && line.back() == '\r') line.pop_back();
    if (overlong || line.size() > kMcpLineLimit) {
      deliver(inbox, [](McpSession& s) { s.receive_overlong_line(); });
    } else {
      const std::size_t bytes = line.size();
      deliver(
          inbox, [line = std::move(line)](McpSession& s) { s.receive(line); }, bytes);
    }
    line = std::string();
    overlong = false;
  };
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string_view chunk(buf, static_cast<std::size_t>(n));
    for (;;) {
      const std::size_t nl = chunk.find('\n');
      const std::string_view piece = chunk.substr(0, nl);
      // One byte past the bound may still be the carriage return before the line feed.
      if (!overlong && line.size() + piece.size() > kMcpLineLimit + 1) {
        overlong = true;
        line = std::string();
      }
      if (!overlong) line.append(piece);
      if (nl == std::string_view::npos) break;
      hand_on();
      chunk.remove_prefix(nl + 1);
    }
  }
  // A last line without its line feed still counts.
  if (overlong || !line.empty()) hand_on();
  deliver(inbox, [](McpSession& s) { s.input_ended(); });
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

namespace internal {

std::expected<void, std::string> serve_stdio(McpRuntime& runtime, const McpServerHandler& handler,
                                             int in_fd, int out_fd) {
  asio::io_context& io = runtime.io();
  std::mutex write_mu;
  McpSession session(
      handler, runtime.blocking(), [&io](std::function<void()> f) { asio::post(io, std::move(f)); },
      [&write_mu, out_fd](std::string_view message) {
        std::string line(message);
        line.push_back('\n');
        std::lock_guard lock(write_mu);
        return write_all(out_fd, line);
      });
  auto work = asio::make_work_guard(io);
  session.on_done([&] {
    work.reset();
    io.stop();
  });

  auto inbox = std::make_shared<Inbox>();
  inbox->io = &io;
  inbox->session = &session;
  std::optional<std::thread> reader;
  try {
    reader.emplace(read_lines, in_fd, inbox);
  } catch (const std::exception& e) {
    return std::unexpected(std::string("启动 MCP server 失败：无法启动读取线程：") + e.what());
  }

  std::optional<std::string> broken;
  try {
    io.run();
  } catch (const std::exception& e) {
    broken = e.what();
  } catch (...) {
    broken = "unknown failure";
  }
  inbox->close();
  // The reader ends by itself once the input has ended; a peer that keeps its end open after
  // the output failed leaves it blocked in a read, and the process ends without it.
  reader->detach();
  // Recordings still running finish before the server returns.
  runtime.blocking().shutdown();
  if (broken)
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
