// The MCP server over standard input and output: one session per process, on one library,
// until the peer closes its end. Standard output carries the protocol's messages and nothing
// else. Two threads (the serving one and one more) serve standard input; the one whose turn it is
// waits for the next line and feeds the session. A tool call that comes while no other call runs
// is run by the thread that read it, which then writes its reply, while the other thread stands
// in for what comes meanwhile; a call that overlaps another goes to the runtime's pool, whose
// thread writes its reply. So calls in series wake one thread, the same one each time, beside the
// thread that writes their recordings. A regular file as input is read by the serving thread
// alone, its calls all on the pool. A line longer than 4 MiB is dropped unread and answered with
// the parse error (-32700).
//
//   auto runtime = McpRuntime::create();        // "创建异步运行时失败：…" when it cannot be
//   if (auto served = run_mcp_stdio_server(**runtime, library); !served) fail(served.error());
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "app/dispatch/blocking_pool.hpp"
#include "app/mcp/handler.hpp"

namespace kovrin::app {

// The runtime of one session: its own pool of blocking workers for the tool calls that overlap
// another and for the recordings, at most `blocking_ceiling` threads (calls beyond it wait for
// one).
class McpRuntime {
 public:
  static std::expected<std::unique_ptr<McpRuntime>, std::string> create(
      std::size_t blocking_ceiling = kBlockingPoolCeiling);
  ~McpRuntime();
  McpRuntime(const McpRuntime&) = delete;
  McpRuntime& operator=(const McpRuntime&) = delete;

  BlockingPool& blocking() noexcept;

 private:
  struct Impl;
  explicit McpRuntime(std::size_t blocking_ceiling);
  std::unique_ptr<Impl> impl_;
};

// Serves the MCP tools of `library_root` over this process's standard input and output, with
// source label "mcp_stdio", until the peer closes the input (then the calls in flight are
// answered and their recordings finished) or the output fails: both end in success. Fails with
// "启动 MCP server 失败：…" when the input ends before the initialize request, the first
// message is another one or its answer cannot be written, and with "MCP server 运行错误：…"
// when the serving itself breaks. Ignores SIGPIPE for the process, so that a peer that is gone
// ends the session instead of the program, and points descriptor 1 at standard error for the
// rest of the process: the protocol writes through a copy of the real standard output, and
// nothing else that prints can reach the peer.
std::expected<void, std::string> run_mcp_stdio_server(McpRuntime& runtime,
                                                      const std::filesystem::path& library_root);

namespace internal {
// The same on the given descriptors and handler (tests give pipes, files and stand-in tools).
std::expected<void, std::string> serve_stdio(McpRuntime& runtime, const McpServerHandler& handler,
                                             int in_fd, int out_fd);
// run_mcp_stdio_server's process set-up (SIGPIPE, standard output kept for the protocol) with
// the given handler.
std::expected<void, std::string> serve_process_stdio(McpRuntime& runtime,
                                                     const McpServerHandler& handler);
}  // namespace internal

}  // namespace kovrin::app
