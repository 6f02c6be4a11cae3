/*
 * Pins down what clients are told about the tools. The catalogue is serialised and compared with a
 * golden file, then checked piece by piece for tool order, schema members and the member order of
 * a tool record. Another test calls each listed tool through call_mcp_tool, so that the catalogue
 * and the executor cannot drift apart unnoticed. The last one covers json_object_or_empty, which
 * the schemas pass through.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/mcp_tools/tool_executor.hpp"
#include "base/json/writer.hpp"

namespace kovrin::app {
namespace {

// Opened in binary so that line endings reach the comparison untouched. A missing file reads as
// empty text, which then fails the golden comparison.
std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

json::Value tools_array() {
  json::Array tools;
  for (const McpTool& t : list_mcp_tools()) tools.push_back(mcp_tool_json(t));
  return tools;
}

TEST(McpToolCatalogue, SerialisesByteForByteAsTheGolden) {
  auto text = json::to_text(tools_array(), json::Layout::pretty);
  ASSERT_TRUE(text.has_value());
  const auto golden =
      std::filesystem::path(KOVRIN_SOURCE_DIR) / "app/mcp_tools/testdata/tools_list.golden.json";
  // The golden file ends with a newline that the writer does not add. A change to a description, a
  // schema or the order of tools needs the golden file changed too.
  EXPECT_EQ(*text + "\n", read_text(golden));
}

TEST(McpToolCatalogue, ListsTheSixToolsInCatalogueOrder) {
  std::vector<std::string> names;
  for (const McpTool& t : list_mcp_tools()) names.push_back(t.name);
  EXPECT_EQ(names, (std::vector<std::string>{"search", "get_question", "list_libraries",
                                             "lint_question", "compose_draft", "create_question"}));
}

TEST(McpToolCatalogue, EveryListedToolIsOneTheExecutorKnows) {
  for (const McpTool& t : list_mcp_tools()) {
    // list_libraries succeeds on any folder, the others refuse the empty arguments; none of
    // them is unknown.
    const auto out = call_mcp_tool(t.name, std::nullopt, std::filesystem::path("/nonexistent"));
    // Only the kind matters here: a refusal for missing arguments still shows that the name was
    // recognised.
    EXPECT_NE(out.kind, ToolCallOutcome::Kind::no_such_tool) << t.name;
  }
}

TEST(McpToolCatalogue, SchemaMembersAscendAndListLibrariesRequiresNothing) {
  const auto tools = list_mcp_tools();
  // A reference into the local list, which has to stay alive while the schema is read. The
  // positions used in this test, 0, 2 and 4, are search, list_libraries and compose_draft.
  const json::Object& search = tools.at(0).input_schema;
  std::vector<std::string> members, properties;
  for (const auto& m : search) members.push_back(m.key);
  // The first member of a schema is "properties", so this walks the argument names.
  for (const auto& m : search.at(0).value.as_object()) properties.push_back(m.key);
  EXPECT_EQ(members, (std::vector<std::string>{"properties", "required", "type"}));
  EXPECT_EQ(properties, (std::vector<std::string>{"limit", "query", "subject", "typeFilter"}));

  const json::Value list_libraries(tools.at(2).input_schema);
  EXPECT_EQ(list_libraries,
            json::Value(json::Object{{"properties", json::Object{}}, {"type", "object"}}));
  // With nothing required the member is left out altogether, not written as an empty array.
  EXPECT_EQ(list_libraries.find("required"), nullptr);
  // The plan's inner fields are named only in the description.
  EXPECT_EQ(*tools.at(4).input_schema.at(0).value.find("plan"),
            json::Value(json::Object{
                {"description", "试卷计划（examId/name/subject/totalScore/variant/groups 等字段）"},
                {"type", "object"}}));
}

// Unlike the schemas, this record is not in ascending order: "name" comes before "description".
TEST(McpToolCatalogue, ToolRecordKeepsTheProtocolsMemberOrder) {
  const json::Value t = mcp_tool_json(list_mcp_tools().at(1));
  std::vector<std::string> keys;
  for (const auto& m : t.as_object()) keys.push_back(m.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "description", "inputSchema"}));
}

TEST(JsonObjectOrEmpty, KeepsAnObjectAndEmptiesEverythingElse) {
  // The keys are deliberately out of order, so equality also shows that members are not sorted on
  // the way through.
  const json::Object o{{"b", 1}, {"a", 2}};
  EXPECT_EQ(json_object_or_empty(o), o);
  // The array case holds an object, which must not be unwrapped: only a value that is itself an
  // object is kept.
  for (const json::Value& v : {json::Value(nullptr), json::Value(1), json::Value("x"),
                               json::Value(json::Array{json::Value(o)})}) {
    EXPECT_TRUE(json_object_or_empty(v).empty());
  }
}

}  // namespace
}  // namespace kovrin::app
