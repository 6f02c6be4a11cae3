#include "app/mcp_tools/tool_call.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/json/writer.hpp"
#include "base/telemetry.hpp"
#include "base/testing/event_recorder.hpp"
#include "base/testing/temp_dir.hpp"

namespace kovrin::app {
namespace {
namespace fs = std::filesystem;

using kovrin::testing::EventRecorder;

// Returns the first column of each row as text, so queries join their columns into one string. A
// database that cannot be opened gives an empty list, and a failing step ends it early.
std::vector<std::string> rows(const fs::path& db_path, std::string_view sql) {
  std::vector<std::string> out;
  auto db = Connection::open(db_path);
  if (!db) return out;
  auto st = db->prepare(sql);
  while (st) {
    auto row = st->step();
    if (!row || !*row) break;
    out.push_back(*st->read_text(0));
  }
  return out;
}

TEST(McpToolAudit, RecordsTheCallInBothLogsAndSendsTheEvent) {
  testing::TempDir lib;
  EventRecorder events;
  // Both calls go through this one slot, so the second also covers a slot that has been used
  // before.
  McpCallLogSlot slot;
  record_mcp_tool_audit(lib.path(), "search", slot, "mcp_http", "ok");
  record_mcp_tool_audit(lib.path(), "nope", slot, "mcp_http", "method_not_found");
  // Ordering by rowid checks that the calls were stored in the order they were recorded.
  EXPECT_EQ(rows(lib.path() / ".index" / "mcp-call-log.db",
                 "SELECT tool_name || ':' || status FROM mcp_calls ORDER BY rowid"),
            (std::vector<std::string>{"search:ok", "nope:method_not_found"}));
  EXPECT_EQ(
      rows(lib.path() / ".index" / "interface-log.db",
           "SELECT source || '|' || identity || '|' || tool || '|' || input_summary || '|' || "
           "result_summary || '|' || duration_ms || '|' || status FROM interface_log "
           "ORDER BY rowid"),
      (std::vector<std::string>{
          "mcp_http|local|search|arguments=<redacted>|status=ok|0|ok",
          "mcp_http|local|nope|arguments=<redacted>|status=method_not_found|0|"
          "method_not_found"}));
  EXPECT_EQ(events.events(),
            (std::vector<std::string>{
                R"(mcp.tool_called {"tool":"search","result_status":"ok"})",
                R"(mcp.tool_called {"tool":"nope","result_status":"method_not_found"})"}));
}

TEST(McpToolAudit, AnUnusableInterfaceLogSkipsOnlyItsRow) {
  testing::TempDir lib;
  fs::create_directories(lib.path() / ".index" / "interface-log.db");  // a folder in its place
  EventRecorder events;
  McpCallLogSlot slot;
  record_mcp_tool_audit(lib.path(), "get_question", slot, "mcp_stdio", "error");
  EXPECT_EQ(rows(lib.path() / ".index" / "mcp-call-log.db",
                 "SELECT tool_name || ':' || status FROM mcp_calls"),
            std::vector<std::string>{"get_question:error"});
  // The event depends on the call log alone, so it is still sent though the interface log could
  // not be opened.
  EXPECT_EQ(events.events().size(), 1u);
}

TEST(McpToolAudit, AnUnopenableCallLogRecordsNothingAndSendsNoEvent) {
  testing::TempDir lib;
  // With a plain file named .index, the folder for the logs cannot be made, so the call log fails
  // to open and the audit returns before it sends the event.
  testing::write_file(lib.path() / ".index", "a file where the folder should be");
  EventRecorder events;
  McpCallLogSlot slot;
  record_mcp_tool_audit(lib.path(), "search", slot, "mcp_stdio", "ok");
  EXPECT_TRUE(events.events().empty());
  // The audit must leave the blocking file as it found it.
  EXPECT_TRUE(fs::is_regular_file(lib.path() / ".index"));
}

TEST(McpToolJob, HandsTheOutcomeBackUnchangedAndAThrowAsTheJobsFailure) {
  // Starts out holding an object, so that finding it empty afterwards proves the runner was called
  // and received absent arguments, not an empty object.
  std::optional<json::Object> seen = json::Object{};
  auto job = run_mcp_tool_call(
      "lint_question", std::nullopt, "/lib",
      [&](std::string_view name, const std::optional<json::Object>& args, const fs::path& root) {
        EXPECT_EQ(name, "lint_question");
        EXPECT_EQ(root, "/lib");
        seen = args;
        ToolCallOutcome out;
        // A failed tool is still a finished job: the expected holds a value, and the failure is
        // read from the outcome inside it.
        out.kind = ToolCallOutcome::Kind::failed;
        out.error = command_error("E-MCP-ARGS", "", "lint_question 参数无效");
        return out;
      });
  ASSERT_TRUE(job);
  EXPECT_FALSE(seen.has_value());
  EXPECT_EQ(job->kind, ToolCallOutcome::Kind::failed);
  EXPECT_EQ(tool_failure_text(*job), "E-MCP-ARGS: lint_question 参数无效");
  // std::logic_error derives from std::exception, so its text ends up in the job's error; the
  // value side stays empty.
  auto thrown = run_mcp_tool_call(
      "search", std::nullopt, "/lib",
      [](auto, auto&, auto&) -> ToolCallOutcome { throw std::logic_error("bad state"); });
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error(), "task run_mcp_tool_call panicked with message \"bad state\"");
}

}  // namespace
}  // namespace kovrin::app
