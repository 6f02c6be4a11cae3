// The MCP protocol layer: JSON-RPC 2.0 messages, one JSON text per line, the initialize
// handshake first, the protocol-version negotiation, and the answers to every request that
// the request handler (handler.hpp) does not take: ping, completion/complete, the empty
// prompt and resource lists, and -32601 for the rest.
//
//   McpSession session(handler, pool, post_to_my_thread, write_line);
//   session.receive(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{...}})");
//   ...
//   session.input_ended();   // done() once the calls in flight have been answered
//
// A session is used by one thread at a time (the transport's, or whichever of its threads holds
// its turn); tool calls run on the blocking pool, or on the transport's thread when it asks for
// that, and come back through `post`. Replies go out through `write` in the order they are
// ready, so a ping sent behind a long tool call is answered first.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/dispatch/blocking_pool.hpp"
#include "app/mcp/handler.hpp"
#include "base/json/value.hpp"

namespace kovrin::app {

// JSON-RPC error codes.
inline constexpr int kJsonRpcParseError = -32700;
inline constexpr int kJsonRpcInvalidRequest = -32600;
inline constexpr int kJsonRpcMethodNotFound = -32601;
inline constexpr int kJsonRpcInvalidParams = -32602;

// The longest line (one message, without its line feed and a carriage return before it) taken
// from a stream transport: the same bound as an HTTP request body.
inline constexpr std::size_t kMcpLineLimit = 4194304;

// The version answered to a client that asks for `requested`: the same for "2024-11-05",
// "2025-03-26", "2025-06-18", "2025-11-25" and "2026-07-28", "2025-11-25" for any other.
std::string negotiate_protocol_version(std::string_view requested);

// {"jsonrpc":"2.0","id":…,"result":…} and {"jsonrpc":"2.0","id":…,"error":{"code","message"}}.
json::Value jsonrpc_result(const json::Value& id, json::Value result);
json::Value jsonrpc_error(const json::Value& id, int code, std::string message);

// The answer to a request that neither the handshake nor the handler takes: a result, or a
// JSON-RPC error (`code`, `message`). ping: {} (under "2026-07-28": -32601); completion/
// complete: an empty completion; prompts/list, resources/list, resources/templates/list: empty
// lists; any other method: -32601 whose message is the method name.
struct DefaultAnswer {
  std::optional<json::Value> result;
  int code = 0;
  std::string message;
};
DefaultAnswer default_answer(std::string_view method, std::string_view negotiated_version);

class McpSession {
 public:
  // Hands a function to the session's own thread, to be run there later.
  using Post = std::function<void(std::function<void()>)>;
  // Writes one message (compact JSON, no line break); false when the transport failed.
  using Write = std::function<bool(std::string_view message)>;

  enum class State {
    awaiting_initialize,  // nothing but an initialize request is taken
    serving,
    failed,  // the start failed: start_failure() says why; nothing more is read or written
    closed,  // the input ended or the output failed after the start
  };

  McpSession(const McpServerHandler& handler, BlockingPool& pool, Post post, Write write);
  McpSession(const McpSession&) = delete;
  McpSession& operator=(const McpSession&) = delete;

  // One line of the input (a trailing carriage return is ignored, a blank line skipped).
  void receive(std::string_view line);
  // A line longer than kMcpLineLimit came and was dropped: before the handshake the start
  // fails; after it the peer gets the parse error (-32700, no id).
  void receive_overlong_line();
  // The input has ended: before the handshake the start fails; after it the session closes
  // once every call in flight has been answered.
  void input_ended();

  State state() const noexcept { return state_; }
  // Why the start failed (the text that follows "启动 MCP server 失败：").
  const std::string& start_failure() const noexcept { return failure_; }
  // True once nothing more will happen: the start failed, or the session closed and no call is
  // in flight.
  bool done() const noexcept;
  // Called (on the session's thread) when done() becomes true.
  void on_done(std::function<void()> f) { on_done_ = std::move(f); }

  // For a transport that runs a call on the thread that read it: from now on a tool call that
  // comes while no other call is in flight is kept for the transport instead of going to the
  // pool (only overlapping calls go there), and take_lone_call() hands it over, to be run
  // outside the session's turn, so that the session answers what comes meanwhile. Its
  // completion comes back through `post` as a pool call's does.
  void keep_lone_calls() noexcept { keep_lone_calls_ = true; }
  std::function<void()> take_lone_call() { return std::exchange(lone_call_, nullptr); }

 private:
  void fail_start(std::string why);
  void serve(const json::Value& message);
  void answer(const json::Value& id, const std::string& method, const json::Value* params);
  void call_tool(const json::Value& id, const json::Value* params);
  void cancel(const json::Value* params);
  void send(const json::Value& message);
  void check_done();

  const McpServerHandler& handler_;
  BlockingPool& pool_;
  Post post_;
  Write write_;
  State state_ = State::awaiting_initialize;
  std::string failure_;
  std::string version_;  // the negotiated protocol version
  bool input_ended_ = false;
  bool output_failed_ = false;
  std::size_t in_flight_ = 0;
  // Tool calls in flight by the compact text of their id, each with its abandon flag.
  std::map<std::string, std::shared_ptr<std::atomic<bool>>> calls_;
  std::function<void()> on_done_;
  bool keep_lone_calls_ = false;
  std::function<void()> lone_call_;  // kept for the transport, not taken yet
  // Completions posted back after the session is gone must not touch it.
  std::shared_ptr<McpSession*> self_;
};

}  // namespace kovrin::app
