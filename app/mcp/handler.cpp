/*
 * Turns a tools/call into a job for the blocking pool and the tool's outcome into the reply the
 * client gets. Both entry points build the same job with call_job; they differ in the thread that
 * runs it. The job runs the tool, builds the reply, posts the audit record and returns a closure
 * that delivers the reply, so delivery is a separate step after the job's own work. The
 * announcement and the tool list are built anew from constants and the catalogue when asked for.
 */
#include "app/mcp/handler.hpp"

#include <utility>

#include "base/build_info.hpp"
#include "base/json/writer.hpp"
#include "base/panic.hpp"

namespace kovrin::app {
namespace {

json::Value text_result(std::string text, bool is_error) {
  return json::Object{
      {"content", json::Array{json::Object{{"type", "text"}, {"text", std::move(text)}}}},
      {"isError", is_error}};
}

}  // namespace

ToolCallReply tool_call_reply(const ToolJobResult& job) {
  // An empty job means the tool run itself broke off, so there is no outcome to read; this test
  // has to come before the dereference below.
  if (!job) return {text_result("[E-MCP-IO] tool 执行线程异常终止：" + job.error(), true), "error"};
  const ToolCallOutcome& outcome = *job;
  switch (outcome.kind) {
    case ToolCallOutcome::Kind::no_such_tool:
      // No result at all, as opposed to a result with isError set: the empty optional is what
      // marks the JSON-RPC error.
      return {std::nullopt, "method_not_found"};
    case ToolCallOutcome::Kind::failed:
      return {text_result(tool_failure_text(outcome), true), "error"};
    case ToolCallOutcome::Kind::done:
      break;
  }
  std::string text;
  json::Writer w(text, json::Layout::pretty);
  w.value(outcome.value);
  if (auto written = w.finish(); !written)
    return {text_result("[E-MCP-IO] 序列化结果失败：" + written.error().message, true), "error"};
  return {text_result(std::move(text), false), "ok"};
}

// The default executor is built from the member library_root_, not from the parameter, which has
// been moved from by then. This relies on library_root_ being declared before runner_ in the
// class.
McpServerHandler::McpServerHandler(std::filesystem::path library_root,
                                   std::string_view source_label, McpToolRunner runner)
    : library_root_(std::move(library_root)),
      source_label_(source_label),
      call_log_(std::make_shared<McpCallLogSlot>()),
      runner_(runner ? std::move(runner) : kept_index_tool_executor(library_root_)) {}

json::Value McpServerHandler::describe_server() const {
  return json::Object{
      {"protocolVersion", kMcpServerProtocolVersion},
      {"capabilities", json::Object{{"tools", json::Object{}}}},
      {"serverInfo", json::Object{{"name", kMcpServerName}, {"version", build_version()}}},
      {"instructions", kMcpServerInstructions},
  };
}

json::Value McpServerHandler::handle_tools_list() const {
  json::Array tools;
  for (const McpTool& tool : list_mcp_tools()) tools.push_back(mcp_tool_json(tool));
  return json::Object{{"tools", std::move(tools)}};
}

// The job captures its own copies of the handler's members, so it does not refer back to the
// handler. The pool is held by reference and must outlive the job.
BlockingPool::HomeJob McpServerHandler::call_job(
    std::string name, std::optional<json::Object> arguments, BlockingPool& pool,
    std::shared_ptr<const std::atomic<bool>> abandoned,
    std::function<void(std::optional<ToolCallReply>)> done) const {
  return [name = std::move(name), arguments = std::move(arguments), root = library_root_,
          label = source_label_, slot = call_log_, runner = runner_, recordings = recordings_,
          &pool, abandoned = std::move(abandoned),
          done = std::move(done)]() mutable -> std::function<void()> {
    ToolJobResult job = run_mcp_tool_call(name, arguments, root, runner);
    // Checked once, after the tool has returned: the flag does not interrupt a running tool. A
    // null flag means the call cannot be abandoned.
    if (abandoned && abandoned->load()) return [done = std::move(done)] { done(std::nullopt); };
    ToolCallReply reply = tool_call_reply(job);
    // Started before the reply goes out, and never waited for.
    recordings.post(pool, [root, label, slot, name, status = reply.status] {
      // The status was copied into this job at capture, before the reply is moved into the closure
      // below.
      record_mcp_tool_audit(root, name, *slot, label, status);
    });
    // Handed on once the home is free again, so that the client's next call finds it free.
    return [done = std::move(done), reply = std::move(reply)]() mutable { done(std::move(reply)); };
  };
}

void McpServerHandler::handle_tools_call(
    std::string name, std::optional<json::Object> arguments, BlockingPool& pool,
    std::shared_ptr<const std::atomic<bool>> abandoned,
    std::function<void(std::optional<ToolCallReply>)> done) const {
  pool.post_home(home_, call_job(std::move(name), std::move(arguments), pool, std::move(abandoned),
                                 std::move(done)));
}

void McpServerHandler::run_tools_call(
    std::string name, std::optional<json::Object> arguments, BlockingPool& pool,
    std::shared_ptr<const std::atomic<bool>> abandoned,
    std::function<void(std::optional<ToolCallReply>)> done) const {
  auto job =
      call_job(std::move(name), std::move(arguments), pool, std::move(abandoned), std::move(done));
  // As on a thread of the pool: an escaping exception ends this job only.
  std::function<void()> then;
  // If the job throws, `then` stays empty and `done` is not called. Otherwise the hand-off runs
  // below, on this same thread.
  run_thread_body([&] { then = job(); });
  if (then) then();
}

}  // namespace kovrin::app
