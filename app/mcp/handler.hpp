// The MCP request handler of one peer (the stdio process, or one HTTP session) on one library:
// the server's announcement, the answer to tools/list and the answer to tools/call. The
// protocol layer (protocol.hpp) answers everything else.
//
//   McpServerHandler handler(root, kLogSourceMcpStdio);
//   handler.handle_tools_call("search", args, pool, abandoned, [&](auto reply) { ... });
//
// A tool call runs as one job on the blocking pool, on the handler's home thread there when that
// thread is idle (the same statements run markedly faster on the thread that ran the previous
// call than on whichever thread wakes next), or on the caller's own thread when the transport
// runs it there; once it has ended, the reply is built, the recording job is started on the pool
// (nobody waits for it, and nothing it meets changes the reply), and the reply is handed on. The
// handler's recordings run one after another in the order of their calls, one thread of the pool
// taking them all, so that a call whose recording finds the one before still running wakes no
// thread for its own.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/dispatch/blocking_pool.hpp"
#include "app/mcp_tools/tool_call.hpp"
#include "app/sqlite_util/call_logs.hpp"
#include "base/json/value.hpp"

namespace kovrin::app {

// The server's own protocol version, before negotiation.
inline constexpr std::string_view kMcpServerProtocolVersion = "2025-11-25";
inline constexpr std::string_view kMcpServerName = "kovrin";
inline constexpr std::string_view kMcpServerInstructions = "Kovrin MCP server - 题库 MCP 接口";

// What one tools/call comes to: a CallToolResult, or (no such tool) the JSON-RPC error -32601
// with the message "tools/call"; and the status the call is recorded with ("ok", "error" or
// "method_not_found").
struct ToolCallReply {
  std::optional<json::Value> result;  // empty for the -32601 error
  std::string status;
};

// The reply to a finished tool job: a value as one text item of pretty JSON (isError false);
// an unwritable value as "[E-MCP-IO] 序列化结果失败：…"; a tool's error text unchanged; a failed
// job as "[E-MCP-IO] tool 执行线程异常终止：" and its description (all three isError true); no
// such tool as the error.
ToolCallReply tool_call_reply(const ToolJobResult& job);

class McpServerHandler {
 public:
  // `source_label` is kLogSourceMcpStdio or kLogSourceMcpHttp; the handler gets a new, empty
  // call-log slot. `runner` is the executor: unless a test gives another, call_mcp_tool on
  // index handles the handler keeps for the library between calls (kept_index_tool_executor).
  McpServerHandler(std::filesystem::path library_root, std::string_view source_label,
                   McpToolRunner runner = {});

  // The InitializeResult of the announcement, built fresh: protocolVersion "2025-11-25",
  // capabilities {"tools": {}}, serverInfo {name "kovrin", version the program's version},
  // instructions.
  json::Value describe_server() const;

  // The ListToolsResult: the whole catalogue in its order, no nextCursor; the request's
  // parameters (a cursor among them) are not read.
  json::Value handle_tools_list() const;

  // Runs the call on `pool` (on the handler's home thread there when it is free) and gives `done`
  // (called on a pool thread) the reply, once the recording has been started and the home is free
  // again, so that a client's next call, sent on the reply, finds it free. When `abandoned` is
  // set by the time the tool returns, the outcome is dropped, nothing is recorded and `done` gets
  // nothing.
  void handle_tools_call(std::string name, std::optional<json::Object> arguments,
                         BlockingPool& pool, std::shared_ptr<const std::atomic<bool>> abandoned,
                         std::function<void(std::optional<ToolCallReply>)> done) const;

  // The same call run on the calling thread, `done` called there once the recording has been
  // started (on `pool`): for a transport that runs a call on the thread that read it.
  void run_tools_call(std::string name, std::optional<json::Object> arguments, BlockingPool& pool,
                      std::shared_ptr<const std::atomic<bool>> abandoned,
                      std::function<void(std::optional<ToolCallReply>)> done) const;

  const std::filesystem::path& library_root() const noexcept { return library_root_; }
  std::string_view source_label() const noexcept { return source_label_; }
  const std::shared_ptr<McpCallLogSlot>& call_log() const noexcept { return call_log_; }

 private:
  std::filesystem::path library_root_;
  std::string_view source_label_;
  std::shared_ptr<McpCallLogSlot> call_log_;
  McpToolRunner runner_;
  // The tool job of one call: runs the tool, starts the recording and gives the hand-off that
  // tells `done`.
  BlockingPool::HomeJob call_job(std::string name, std::optional<json::Object> arguments,
                                 BlockingPool& pool,
                                 std::shared_ptr<const std::atomic<bool>> abandoned,
                                 std::function<void(std::optional<ToolCallReply>)> done) const;

  // Kept for the one pool the handler's calls run on.
  std::shared_ptr<BlockingPool::Home> home_ = BlockingPool::make_home();
  SerialJobs recordings_;
};

}  // namespace kovrin::app
