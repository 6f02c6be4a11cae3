/*
 * Runs one MCP session as a state machine fed line by line. The first usable line must be an
 * initialize request; later lines are sorted into responses, notifications and requests, and
 * requests are answered directly or become tool calls. A tool call may finish on another thread,
 * so its completion goes through the post function and touches the session only there. The
 * in-flight count, the abandon flags and the state together decide which replies are still written
 * and when the session is done.
 */
#include "app/mcp/protocol.hpp"

#include <array>
#include <utility>

#include "base/json/reader.hpp"
#include "base/json/writer.hpp"

namespace kovrin::app {
namespace {

// The size must match the entries: a spare slot would hold an empty view, and a client asking for
// "" would then be answered with "".
constexpr std::array<std::string_view, 5> kKnownVersions = {
    "2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25", "2026-07-28"};
// Under this version ping is no longer a request of the protocol.
constexpr std::string_view kVersionWithoutPing = "2026-07-28";

// Also makes the keys of the calls in flight, where the integer 1 gives 1 and the string gives "1"
// with its quotes, so the two ids stay apart.
std::string compact(const json::Value& v) {
  std::string out;
  json::Writer w(out);
  w.value(v);
  return out;
}

// A request id the reply can carry back: a string or an integer.
bool usable_id(const json::Value* id) {
  return id != nullptr && (id->is_string() || id->kind() == json::ValueKind::integer ||
                           id->kind() == json::ValueKind::unsigned_integer);
}

}  // namespace

// The match is exact: "2025-11-25 " with a trailing blank counts as unknown and gets the server's
// own version.
std::string negotiate_protocol_version(std::string_view requested) {
  for (std::string_view known : kKnownVersions) {
    if (requested == known) return std::string(known);
  }
  return std::string(kMcpServerProtocolVersion);
}

json::Value jsonrpc_result(const json::Value& id, json::Value result) {
  return json::Object{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
}

json::Value jsonrpc_error(const json::Value& id, int code, std::string message) {
  return json::Object{{"jsonrpc", "2.0"},
                      {"id", id},
                      {"error", json::Object{{"code", code}, {"message", std::move(message)}}}};
}

DefaultAnswer default_answer(std::string_view method, std::string_view negotiated_version) {
  auto result = [](json::Value v) { return DefaultAnswer{std::move(v), 0, {}}; };
  if (method == "ping" && negotiated_version != kVersionWithoutPing) return result(json::Object{});
  if (method == "completion/complete")
    return result(json::Object{{"completion", json::Object{{"values", json::Array{}}}}});
  if (method == "prompts/list") return result(json::Object{{"prompts", json::Array{}}});
  if (method == "resources/list") return result(json::Object{{"resources", json::Array{}}});
  if (method == "resources/templates/list")
    return result(json::Object{{"resourceTemplates", json::Array{}}});
  // The empty result marks an error; callers test it before they look at code and message.
  return DefaultAnswer{std::nullopt, kJsonRpcMethodNotFound, std::string(method)};
}

// The handler and the pool are kept by reference and must outlive the session. The shared pointer
// in self_ is what completions watch: it goes away with the session.
McpSession::McpSession(const McpServerHandler& handler, BlockingPool& pool, Post post, Write write)
    : handler_(handler),
      pool_(pool),
      post_(std::move(post)),
      write_(std::move(write)),
      self_(std::make_shared<McpSession*>(this)) {}

// Cancelled calls still count as in flight until their completion has come back, so a closed
// session waits for them too.
bool McpSession::done() const noexcept {
  return state_ == State::failed || (state_ == State::closed && in_flight_ == 0);
}

void McpSession::check_done() {
  if (done() && on_done_) {
    // The callback is taken out before it runs, so it runs at most once even when a failed write
    // and the completion around it both get here.
    auto f = std::move(on_done_);
    on_done_ = nullptr;
    f();
  }
}

// State and reason are set before the check, so the done callback can already read them.
void McpSession::fail_start(std::string why) {
  state_ = State::failed;
  failure_ = std::move(why);
  check_done();
}

void McpSession::send(const json::Value& message) {
  // A closed session still writes, because calls in flight when the input ended are owed their
  // answers; a failed output stops everything.
  if ((state_ != State::serving && state_ != State::closed) || output_failed_) return;
  if (!write_(compact(message))) {
    // The peer is gone: nothing more is read; the calls in flight end unanswered.
    output_failed_ = true;
    state_ = State::closed;
    input_ended_ = true;
    check_done();
  }
}

void McpSession::receive(std::string_view line) {
  // The carriage return goes first, so a line holding nothing else counts as blank.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.find_first_not_of(" \t") == std::string_view::npos) return;
  if (state_ == State::failed || input_ended_) return;
  auto message = json::parse(line);

  if (state_ == State::awaiting_initialize) {
    if (!message) return fail_start("第一条消息不是合法的 JSON：" + message.error().text());
    const json::Value* method = message->find("method");
    if (!message->is_object() || method == nullptr || !method->is_string() ||
        method->as_string() != "initialize" || !usable_id(message->find("id")))
      return fail_start("第一条消息不是 initialize 请求：" + compact(*message));
    const json::Value* params = message->find("params");
    const json::Value* requested = params ? params->find("protocolVersion") : nullptr;
    if (requested == nullptr || !requested->is_string())
      return fail_start("initialize 请求缺少 protocolVersion");
    // Kept for the whole session: it decides how ping is answered and what server/discover
    // reports.
    version_ = negotiate_protocol_version(requested->as_string());
    json::Value result = handler_.describe_server();
    result.set("protocolVersion", version_);
    // Written directly, since send() drops messages before the serving state, and that state is
    // entered only after this write has succeeded.
    if (!write_(compact(jsonrpc_result(*message->find("id"), std::move(result)))))
      return fail_start("写 initialize 应答失败");
    state_ = State::serving;
    return;
  }

  // After the handshake a malformed line costs one error reply with a null id, and the session
  // goes on.
  if (!message) return send(jsonrpc_error(nullptr, kJsonRpcParseError, "Parse error"));
  serve(*message);
}

void McpSession::receive_overlong_line() {
  if (state_ == State::failed || input_ended_) return;
  if (state_ == State::awaiting_initialize)
    return fail_start("第一条消息超过大小上限（" + std::to_string(kMcpLineLimit) + " 字节）");
  send(jsonrpc_error(nullptr, kJsonRpcParseError, "Parse error"));
}

void McpSession::serve(const json::Value& message) {
  if (!message.is_object())
    return send(jsonrpc_error(nullptr, kJsonRpcInvalidRequest, "Invalid Request"));
  const json::Value* method = message.find("method");
  const json::Value* id = message.find("id");
  const json::Value* params = message.find("params");
  if (method == nullptr) {
    // A response to a request of ours (the server sends none) or nothing usable.
    if (message.find("result") != nullptr || message.find("error") != nullptr) return;
    return send(jsonrpc_error(usable_id(id) ? *id : json::Value(nullptr), kJsonRpcInvalidRequest,
                              "Invalid Request"));
  }
  if (!method->is_string())
    return send(jsonrpc_error(usable_id(id) ? *id : json::Value(nullptr), kJsonRpcInvalidRequest,
                              "Invalid Request"));
  // Only an absent id makes a notification. An id given as null is present but unusable and gets
  // Invalid Request.
  if (id == nullptr) {
    // Notifications get no answer; a cancellation abandons a tool call still running.
    if (method->as_string() == "notifications/cancelled") cancel(params);
    return;
  }
  if (!usable_id(id))
    return send(jsonrpc_error(nullptr, kJsonRpcInvalidRequest, "Invalid Request"));
  answer(*id, method->as_string(), params);
}

void McpSession::answer(const json::Value& id, const std::string& method,
                        const json::Value* params) {
  if (method == "initialize") {
    const json::Value* requested = params ? params->find("protocolVersion") : nullptr;
    if (requested == nullptr || !requested->is_string())
      return send(jsonrpc_error(id, kJsonRpcInvalidParams, "initialize: protocolVersion 缺失"));
    json::Value result = handler_.describe_server();
    result.set("protocolVersion", negotiate_protocol_version(requested->as_string()));
    return send(jsonrpc_result(id, std::move(result)));
  }
  if (method == "server/discover") {
    json::Value result = handler_.describe_server();
    result.set("protocolVersion", version_);
    return send(jsonrpc_result(id, std::move(result)));
  }
  if (method == "tools/list") return send(jsonrpc_result(id, handler_.handle_tools_list()));
  if (method == "tools/call") return call_tool(id, params);
  DefaultAnswer a = default_answer(method, version_);
  if (a.result) return send(jsonrpc_result(id, std::move(*a.result)));
  send(jsonrpc_error(id, a.code, std::move(a.message)));
}

void McpSession::call_tool(const json::Value& id, const json::Value* params) {
  const json::Value* name = params && params->is_object() ? params->find("name") : nullptr;
  if (name == nullptr || !name->is_string())
    return send(jsonrpc_error(id, kJsonRpcInvalidParams, "tools/call: name 缺失或不是字符串"));
  // Missing and null arguments both stay empty here, while {} becomes an empty object, so the
  // handler can tell them apart.
  std::optional<json::Object> arguments;
  if (const json::Value* a = params->find("arguments"); a != nullptr && !a->is_null()) {
    if (!a->is_object())
      return send(jsonrpc_error(id, kJsonRpcInvalidParams, "tools/call: arguments 不是对象"));
    arguments = a->as_object();
  }
  const std::string key = compact(id);
  auto abandoned = std::make_shared<std::atomic<bool>>(false);
  // A second call with the same id replaces the first one's flag. The completion therefore
  // compares flags before erasing: the first call's end leaves the second's entry alone.
  calls_[key] = abandoned;
  // Must be read before the count goes up, or no call would ever be lone.
  const bool lone = keep_lone_calls_ && in_flight_ == 0;
  ++in_flight_;
  std::weak_ptr<McpSession*> self = self_;
  // May run on a pool thread after the session is gone, so it uses its own copy of the post
  // function and reaches the session only through the weak pointer, inside the posted part.
  auto done = [self, post = post_, id, key, abandoned](std::optional<ToolCallReply> reply) {
    post([self, id, key, abandoned, reply = std::move(reply)]() mutable {
      auto alive = self.lock();
      if (!alive) return;
      McpSession& s = **alive;
      --s.in_flight_;
      if (auto it = s.calls_.find(key); it != s.calls_.end() && it->second == abandoned)
        s.calls_.erase(it);
      // No reply, or a call cancelled meanwhile, writes nothing; a reply without a result means
      // the tool was not found.
      if (reply && !abandoned->load()) {
        if (reply->result)
          s.send(jsonrpc_result(id, std::move(*reply->result)));
        else
          s.send(jsonrpc_error(id, kJsonRpcMethodNotFound, "tools/call"));
      }
      s.check_done();
    });
  };
  if (lone) {
    // Captures the handler and the pool but not the session, as it runs outside the session's
    // turn. Name and arguments are moved out, so it can be run once.
    lone_call_ = [&handler = handler_, &pool = pool_, name = name->as_string(),
                  arguments = std::move(arguments), abandoned, done = std::move(done)]() mutable {
      handler.run_tools_call(std::move(name), std::move(arguments), pool, abandoned,
                             std::move(done));
    };
    return;
  }
  handler_.handle_tools_call(name->as_string(), std::move(arguments), pool_, abandoned,
                             std::move(done));
}

// Sets the flag and forgets the id, but leaves the in-flight count to the completion. Unknown or
// finished ids are ignored.
void McpSession::cancel(const json::Value* params) {
  const json::Value* request = params ? params->find("requestId") : nullptr;
  if (!usable_id(request)) return;
  if (auto it = calls_.find(compact(*request)); it != calls_.end()) {
    it->second->store(true);
    calls_.erase(it);
  }
}

void McpSession::input_ended() {
  if (state_ == State::failed) return;
  input_ended_ = true;
  if (state_ == State::awaiting_initialize) return fail_start("输入在 initialize 请求之前已结束");
  state_ = State::closed;
  // With nothing in flight the session is done right here; otherwise the last completion makes it
  // so.
  check_done();
}

}  // namespace kovrin::app
