// The catalogue: what an assistant is told about each tool. The descriptions are the contract
// the executor keeps (nothing written by lint_question and compose_draft, create-only for
// create_question, the default and ceiling of `limit`); the schemas name no defaults or bounds,
// since the executor applies them.
#include <utility>

#include "app/mcp_tools/tool_executor.hpp"

namespace kovrin::app {

namespace {

// {"description": …, "type": …}: one argument of a schema.
json::Value argument(std::string_view type, std::string_view description) {
  return json::Object{{"description", description}, {"type", type}};
}

// The schema of a tool's arguments, members in ascending order: `properties`, then `required`
// (left out when nothing is required), then `type`.
json::Object schema(json::Object properties, json::Array required) {
  json::Object s{{"properties", std::move(properties)}};
  if (!required.empty()) s.push_back({"required", std::move(required)});
  s.push_back({"type", "object"});
  return json_object_or_empty(std::move(s));
}

}  // namespace

json::Object json_object_or_empty(json::Value value) {
  if (!value.is_object()) return {};
  return std::move(value.as_object());
}

std::vector<McpTool> list_mcp_tools() {
  std::vector<McpTool> tools;
  tools.push_back(
      {"search", "FTS5 全文搜索题库，返回匹配题目的完整正文（qid + raw tex）",
       schema(
           {
               {"limit", argument("integer", "结果条数上限，默认 20，硬顶 100（可选）")},
               {"query", argument("string", "全文检索关键词")},
               {"subject", argument("string", "按学科过滤（可选）")},
               {"typeFilter", argument("string", "按题型过滤，如「单选题」（可选）")},
           },
           {"query"})});
  tools.push_back({"get_question", "按 id 取单题的完整正文（raw tex）",
                   schema({{"id", argument("string", "题目 id")}}, {"id"})});
  tools.push_back({"list_libraries",
                   "列出当前 MCP 会话绑定的题库（KOVRIN_LIBRARY 环境变量指定的那一个）",
                   schema({}, {})});
  tools.push_back({"lint_question", "校验一段题目 tex 正文（不落盘），返回校验发现列表",
                   schema({{"source", argument("string", "题目 tex 正文")}}, {"source"})});
  tools.push_back(
      {"compose_draft", "组卷草稿：把试卷计划渲染成 tex 源码（不落盘，不产 PDF）",
       schema(
           {{"plan", argument("object",
                              "试卷计划（examId/name/subject/totalScore/variant/groups 等字段）")}},
           {"plan"})});
  tools.push_back({"create_question",
                   "新建一道题（强制 lint 通过；只允许新建，不允许 update/delete；id 撞库硬拒绝）",
                   schema({{"source", argument("string", "新题目的 tex 正文")}}, {"source"})});
  return tools;
}

json::Value mcp_tool_json(const McpTool& tool) {
  return json::Object{
      {"name", tool.name},
      {"description", tool.description},
      {"inputSchema", tool.input_schema},
  };
}

}  // namespace kovrin::app
