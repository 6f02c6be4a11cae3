#include "app/mcp/server.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cerrno>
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
// once it has ended (the thread may still be blocked in a read then).
struct Inbox {
  std::mutex mu;
  asio::io_context* io = nullptr;
  McpSession* session = nullptr;

  void close() {
    std::lock_guard lock(mu);
    io = nullptr;
    session = nullptr;
  }
};

void deliver(const std::shared_ptr<Inbox>& inbox, std::function<void(McpSession&)> f) {
  std::lock_guard lock(inbox->mu);
  if (inbox->io == nullptr) return;
  asio::post(*inbox->io, [inbox, f = std::move(f)] {
    // Runs on the loop's thread, where the session lives until the loop has stopped.
    McpSession* s = nullptr;
    {
      std::lock_guard inner(inbox->mu);
      s = inbox->session;
    }
    if (s != nullptr) f(*s);
  });
}

void read_lines(int fd, std::shared_ptr<Inbox> inbox) {
  std::string pending;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      deliver(inbox,
              [line = pending.substr(start, nl - start)](McpSession& s) { s.receive(line); });
    }
    pending.erase(0, start);
  }
  // A last line without its line feed still counts.
  if (!pending.empty())
    deliver(inbox, [line = std::move(pending)](McpSession& s) { s.receive(line); });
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
