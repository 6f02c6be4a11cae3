/*
 * Runs the MCP tools against a question library in a folder and checks exact failure texts, JSON
 * values and the folder's content. The fixtures build on one another: the base one wraps a call
 * and takes a listing of the folder, and the derived ones add questions, exam plans or question
 * sources. Questions written with `put` reach the index through `scan`, so a test that searches
 * for them scans first. Tests of refusals compare the listing before and after the call. Some
 * compose tests go to `compose_draft_at` instead of the public call, because it takes the time and
 * the built-in template folder as parameters.
 */
#include "app/mcp_tools/tool_executor.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include "app/error/app_error.hpp"
#include "app/index/lib_db.hpp"
#include "app/index/queries.hpp"
#include "app/index/testing/index_conn.hpp"
#include "app/library/descriptor.hpp"
#include "app/mcp_tools/tool_internal.hpp"
#include "app/questions/testing/question_library.hpp"
#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "base/testing/temp_dir.hpp"
#include "src/lint.hpp"

namespace kovrin::app {
namespace {

namespace fs = std::filesystem;
using kovrin::testing::read_file;
using kovrin::testing::write_file;
using testing::item_path;
using Kind = ToolCallOutcome::Kind;

// A question of `subject` and `type` whose body holds `body`.
std::string source_of(std::string_view id, std::string_view subject, std::string_view body,
                      std::string_view type = "解答题") {
  // The source ends in exactly one line break. Tests that compare it with an answer of the index
  // drop that last character first.
  return "%%KOVRIN-META v=0.1\n%% id: " + std::string(id) + "\n%% type: " + std::string(type) +
         "\n%% subject: " + std::string(subject) + "\n%%END-META\n\\begin{question}\n" +
         std::string(body) + "\n\\end{question}\n";
}

// A text that is no JSON object marks the test as failed but lets it run on with an empty object.
// ASSERT_TRUE cannot be used here, since it needs a function returning void.
json::Object args_of(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value() && v->is_object()) << text;
  return v && v->is_object() ? v->as_object() : json::Object{};
}

// The members of every object in `v`, at every depth, are in strictly ascending byte order.
void expect_ascending_members(const json::Value& v, const std::string& where = "$") {
  // Scalars fall through both branches. `where` grows into a path as the walk descends, so the
  // descriptor in the answer of list_libraries is reported as "$[0].meta".
  if (v.is_array()) {
    for (std::size_t i = 0; i < v.as_array().size(); ++i)
      expect_ascending_members(v.as_array()[i], where + "[" + std::to_string(i) + "]");
  } else if (v.is_object()) {
    // Starting at 1 leaves objects with no member or one member unchecked, as they have no
    // neighbours to compare. The strict comparison also catches a name that appears twice in a
    // row.
    const json::Object& o = v.as_object();
    for (std::size_t i = 1; i < o.size(); ++i)
      EXPECT_LT(o[i - 1].key, o[i].key) << "members out of order in " << where;
    for (const auto& m : o) expect_ascending_members(m.value, where + "." + m.key);
  }
}

// The code a failure text begins with: "E-X: …" gives "E-X", "[E_X] …" gives "E-X".
std::string code_of(std::string_view text) {
  // For "[E_CMD_IO] x" the closing bracket is at 9, so 8 characters from position 1 give
  // "E_CMD_IO". The underscores then become hyphens, which is how the error table spells its
  // codes.
  if (text.starts_with("[")) {
    std::string code(text.substr(1, text.find(']') - 1));
    std::replace(code.begin(), code.end(), '_', '-');
    return code;
  }
  // The search is for the ASCII colon, so the full-width one inside the Chinese messages does not
  // count. A text without a colon is returned whole.
  return std::string(text.substr(0, text.find(':')));
}

// Values are compared as compact text, which the failure output shows readably.
std::string text_of(const json::Value& v) { return json::to_text(v).value_or("<unwritable>"); }

// Besides explaining failed checks, this text is what the kept-index test compares. Two outcomes
// count as equal there when their kind and their failure text or value agree; `beneath` does not
// enter it.
std::string describe(const ToolCallOutcome& out) {
  switch (out.kind) {
    case Kind::no_such_tool:
      return "no such tool";
    case Kind::failed:
      return "failed: " + tool_failure_text(out);
    case Kind::done:
      return "done: " + json::to_text(out.value).value_or("?");
  }
  return "?";
}

// Inside this unnamed namespace the class hides the executor alias of the same name in
// kovrin::app. Code here that needs the function type has to qualify it or use `auto`, as the
// kept-index test does.
class McpToolExecutor : public testing::QuestionLibrary {
 protected:
  // Arguments passed this way are present, if perhaps empty. A test of absent arguments has to
  // call `call_mcp_tool` itself with `std::nullopt`.
  ToolCallOutcome call(std::string_view name, std::string_view arguments) {
    return call_mcp_tool(name, args_of(arguments), root);
  }

  // A successful call's value, its objects checked for ascending members.
  json::Value value_of(std::string_view name, std::string_view arguments) {
    // The check of the kind is not fatal, so after an unexpected failure the caller still receives
    // whatever value the outcome holds.
    const ToolCallOutcome out = call(name, arguments);
    EXPECT_EQ(out.kind, Kind::done) << name << " " << arguments << ": " << describe(out);
    expect_ascending_members(out.value);
    return out.value;
  }

  // An outcome that did not fail gives an empty text, so a caller's comparison with the expected
  // message fails too, in addition to the check here.
  std::string failure_of(std::string_view name, std::string_view arguments) {
    const ToolCallOutcome out = call(name, arguments);
    EXPECT_EQ(out.kind, Kind::failed) << name << " " << arguments << ": " << describe(out);
    return tool_failure_text(out);
  }

  // The ids of a search's answer, in order.
  std::vector<std::string> search_ids(std::string_view arguments) {
    std::vector<std::string> ids;
    const json::Value v = value_of("search", arguments);
    // `value_of` has already reported a failed call by now; this keeps the loop from reading a
    // value that is no array.
    if (!v.is_array()) return ids;
    for (const json::Value& q : v.as_array()) ids.push_back(q.find("qid")->as_string());
    return ids;
  }

  // Every path under the root with the content of its regular files; the index folder's names
  // only, since the database's own files change size as connections come and go, and not the
  // question files' write lock, which the first write of a question makes for every later one.
  std::map<std::string, std::string> listing() const {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      // The generic form has forward slashes on every platform, which the comparisons with
      // ".index/" below rely on.
      const std::string rel = fs::relative(e.path(), root).generic_string();
      if (rel == ".index/question-writes.lock") continue;
      // Folders are entered with empty content, so an empty folder that a refused call leaves
      // behind still shows as a difference.
      if (rel.starts_with(".index/") || !e.is_regular_file()) {
        out[rel] = "";
      } else {
        out[rel] = read_file(e.path());
      }
    }
    return out;
  }
};

// --- Dispatch -----------------------------------------------------------------------------

TEST_F(McpToolExecutor, NamesMatchExactlyAndWholly) {
  // The arguments would satisfy search, so a name matched after trimming, folding case or cutting
  // a suffix would run the tool and give another kind. The last two are near misses of
  // create_question and list_libraries.
  for (std::string_view name : {"Search", "search ", " search", "SEARCH", "", "searchx",
                                "create-question", "list_library"}) {
    EXPECT_EQ(call_mcp_tool(name, args_of(R"({"query":"x"})"), root).kind, Kind::no_such_tool)
        << "'" << name << "'";
  }
}

// The arguments name an id as a real deletion would. The listing covers names and file contents,
// so a removed question would show as much as a new file.
TEST_F(McpToolExecutor, AnUnknownToolLeavesTheLibraryAlone) {
  const auto before = listing();
  EXPECT_EQ(call_mcp_tool("delete_question", args_of(R"({"id":"x"})"), root).kind,
            Kind::no_such_tool);
  EXPECT_EQ(listing(), before);
}

// --- Arguments ----------------------------------------------------------------------------

TEST_F(McpToolExecutor, ArgumentFailuresNameTheToolAndTheReadersReason) {
  // `arguments` is optional because an absent object and "{}" reach the tool by different routes
  // and have to give the same text.
  struct Case {
    std::string_view tool;
    std::optional<std::string_view> arguments;  // none: absent
    std::string_view text;
  };
  // The rows separate three kinds of mistake. A missing member is named, a value of the wrong JSON
  // type is an "invalid type", and -1 for `limit`, an integer outside the range, is an "invalid
  // value". Null in a required member counts as a wrong type and not as missing. The plan rows
  // stop at the plan's shape; a plan that can be read but breaks a rule has another text, tested
  // with compose_draft.
  const Case cases[] = {
      {"search", std::nullopt, "E-MCP-ARGS: search 参数解析失败：missing field `query`"},
      {"search", "{}", "E-MCP-ARGS: search 参数解析失败：missing field `query`"},
      {"search", R"({"query":null})",
       "E-MCP-ARGS: search 参数解析失败：invalid type: null, expected a string"},
      {"search", R"({"query":5})",
       "E-MCP-ARGS: search 参数解析失败：invalid type: integer `5`, expected a string"},
      {"search", R"({"query":"x","limit":-1})",
       "E-MCP-ARGS: search 参数解析失败：invalid value: integer `-1`, expected usize"},
      {"search", R"({"query":"x","limit":2.5})",
       "E-MCP-ARGS: search 参数解析失败：invalid type: floating point `2.5`, expected usize"},
      {"search", R"({"query":"x","limit":"10"})",
       "E-MCP-ARGS: search 参数解析失败：invalid type: string \"10\", expected usize"},
      {"search", R"({"query":"x","subject":1})",
       "E-MCP-ARGS: search 参数解析失败：invalid type: integer `1`, expected a string"},
      {"get_question", std::nullopt, "E-MCP-ARGS: get_question 参数解析失败：missing field `id`"},
      {"get_question", R"({"id":null})",
       "E-MCP-ARGS: get_question 参数解析失败：invalid type: null, expected a string"},
      {"lint_question", "{}", "E-MCP-ARGS: lint_question 参数解析失败：missing field `source`"},
      {"compose_draft", "{}", "E-MCP-ARGS: compose_draft 参数解析失败：missing field `plan`"},
      {"compose_draft", R"({"plan":"期中"})",
       "E-MCP-ARGS: compose_draft 参数解析失败：invalid type: string \"期中\", expected struct "
       "ExamPlanWire"},
      {"compose_draft", R"({"plan":7})",
       "E-MCP-ARGS: compose_draft 参数解析失败：invalid type: integer `7`, expected struct "
       "ExamPlanWire"},
      {"compose_draft", R"({"plan":{"name":"期中"}})",
       "E-MCP-ARGS: compose_draft 参数解析失败：missing field `subject`"},
      {"create_question", std::nullopt,
       "E-MCP-ARGS: create_question 参数解析失败：missing field `source`"},
      {"create_question", R"({"source":["x"]})",
       "E-MCP-ARGS: create_question 参数解析失败：invalid type: sequence, expected a string"},
  };
  const auto before = listing();
  for (const Case& c : cases) {
    const auto args =
        c.arguments ? std::optional<json::Object>(args_of(*c.arguments)) : std::nullopt;
    const ToolCallOutcome out = call_mcp_tool(c.tool, args, root);
    EXPECT_EQ(out.kind, Kind::failed) << c.tool << " " << c.arguments.value_or("(absent)");
    EXPECT_EQ(tool_failure_text(out), c.text) << c.tool << " " << c.arguments.value_or("(absent)");
  }
  // One comparison covers the whole table, including the rows for create_question, the tool that
  // would write if its arguments were accepted.
  EXPECT_EQ(listing(), before);
}

// --- search -------------------------------------------------------------------------------

class McpSearch : public McpToolExecutor {
 protected:
  // `n` questions of `subject` whose body mentions 函数, ids "<prefix>-<i>".
  void add(std::string_view prefix, std::string_view subject, int n,
           std::string_view type = "解答题") {
    // This writes files and does not index them, so the caller scans after its last `add`. The
    // prefix must hold no hyphen, because `prefixes` cuts an id at the first one.
    for (int i = 0; i < n; ++i) {
      const std::string id = std::string(prefix) + "-" + std::to_string(i);
      put(id, source_of(id, subject, "求函数的最小值", type));
    }
  }

  // The prefix of each id ("ma" of "ma-3"), in order.
  static std::vector<std::string> prefixes(const std::vector<std::string>& ids) {
    // Dropping the number leaves the order of hits within one subject open: the tests fix the
    // order of the subjects and how many hits come from each.
    std::vector<std::string> out;
    for (const auto& id : ids) out.push_back(id.substr(0, id.find('-')));
    return out;
  }
};

TEST_F(McpSearch, WithoutSubjectGroupsBySubjectMostPopulousFirst) {
  // The subjects are added out of the order of their counts, so the expected order cannot come
  // from the order of insertion.
  add("ph", "物理", 2);
  add("ma", "数学", 3);
  add("ch", "化学", 1);
  add("bi", "生物", 2);  // ties with 物理 (U+7269), which sorts before 生物 (U+751F)
  // This question belongs to the largest subject but does not match the query. Eight of the nine
  // questions are therefore expected, within the default limit of twenty.
  put("other", source_of("other", "数学", "与查询无关的题"));
  scan();
  EXPECT_EQ(prefixes(search_ids(R"({"query":"函数"})")),
            (std::vector<std::string>{"ma", "ma", "ma", "ph", "ph", "bi", "bi", "ch"}));
  // Five from the first subject are too few for six: the next subject gives the rest.
  EXPECT_EQ(prefixes(search_ids(R"({"query":"函数","limit":4})")),
            (std::vector<std::string>{"ma", "ma", "ma", "ph"}));
  // Null counts as absent; a member the tool does not know is ignored.
  EXPECT_EQ(search_ids(R"({"query":"函数","subject":null,"limit":null,"foo":[1]})"),
            search_ids(R"({"query":"函数"})"));
}

TEST_F(McpSearch, AnswersCarryTheStoredSource) {
  add("ma", "数学", 1);
  scan();
  const json::Value v = value_of("search", R"({"query":"函数"})");
  // The answer holds the complete source, metadata block included, and not just the body text that
  // matched.
  std::string stored = source_of("ma-0", "数学", "求函数的最小值");
  stored.pop_back();  // the index keeps it without its final line break
  EXPECT_EQ(text_of(v),
            text_of(json::Value(json::Array{json::Object{{"qid", "ma-0"}, {"raw", stored}}})));
}

TEST_F(McpSearch, LimitDefaultsToTwentyStopsAtAHundredAndZeroStaysZero) {
  // With 120 matches in the first subject, both the default of 20 and the cap of 100 cut the
  // answer off before that subject runs out. The sizes below therefore come from the limit and not
  // from a lack of questions.
  add("ma", "数学", 120);
  add("ph", "物理", 3);
  scan();
  const auto twenty = search_ids(R"({"query":"函数"})");
  EXPECT_EQ(twenty.size(), 20u);
  // The first subject filled the answer: the next one was not reached.
  EXPECT_EQ(std::count(twenty.begin(), twenty.end(), std::string("ph-0")), 0);
  // A limit above the cap is lowered and not refused. The values 100 and 101 stand on either side
  // of the edge, and the last is 2^64 - 1, the largest 64-bit unsigned number, which must be
  // neither rejected nor wrapped to a small or negative one.
  EXPECT_EQ(search_ids(R"({"query":"函数","limit":500})").size(), 100u);
  EXPECT_EQ(search_ids(R"({"query":"函数","limit":100})").size(), 100u);
  EXPECT_EQ(search_ids(R"({"query":"函数","limit":101})").size(), 100u);
  EXPECT_EQ(search_ids(R"({"query":"函数","limit":18446744073709551615})").size(), 100u);
  // Zero is a real limit that asks for no hits; it must not be taken for an absent one and turned
  // into twenty. The same holds when a subject is named.
  EXPECT_EQ(text_of(value_of("search", R"({"query":"函数","limit":0})")),
            text_of(json::Value(json::Array{})));
  EXPECT_EQ(text_of(value_of("search", R"({"query":"函数","subject":"数学","limit":0})")),
            text_of(json::Value(json::Array{})));
}

TEST_F(McpSearch, WithSubjectSearchesOnlyThatSubject) {
  add("ma", "数学", 3);
  add("ph", "物理", 2);
  scan();
  EXPECT_EQ(prefixes(search_ids(R"({"query":"函数","subject":"物理"})")),
            (std::vector<std::string>{"ph", "ph"}));
  // A subject that no question has is an ordinary empty result and not a failure.
  EXPECT_EQ(search_ids(R"({"query":"函数","subject":"历史"})"), std::vector<std::string>{});
}

TEST_F(McpSearch, TypeFilterReachesTheSearch) {
  // Both groups share subject and body, so the type alone tells them apart. Members the tool does
  // not know are ignored, so a misspelt `typeFilter` would return all four questions instead of an
  // error.
  add("ma", "数学", 2);
  add("zm", "数学", 2, "证明题");
  scan();
  EXPECT_EQ(prefixes(search_ids(R"({"query":"函数","typeFilter":"证明题"})")),
            (std::vector<std::string>{"zm", "zm"}));
}

TEST_F(McpSearch, SubjectsAfterTheFiftiethAreNeverSearched) {
  // 51 subjects of one question each: equal counts, so the list is in subject order and
  // "s50" comes last.
  for (int i = 0; i <= 50; ++i) {
    // The padding makes byte order agree with numeric order. Without it "s10" would sort before
    // "s2", and the subject left out would not be "s50".
    const std::string s = (i < 10 ? "s0" : "s") + std::to_string(i);
    const std::string id = "q" + s;
    put(id, source_of(id, s, "求函数的最小值"));
  }
  scan();
  const auto ids = search_ids(R"({"query":"函数","limit":100})");
  // The limit of 100 leaves room for all 51 questions, so the missing one shows the bound on
  // subjects and not the bound on hits.
  EXPECT_EQ(ids.size(), 50u);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), std::string("qs50")), 0);
  EXPECT_EQ(ids.front(), "qs00");
  // Named, the 51st subject is searched like any other.
  EXPECT_EQ(search_ids(R"({"query":"函数","subject":"s50"})"), std::vector<std::string>{"qs50"});
}

TEST_F(McpSearch, TombstonedQuestionsAreLeftOut) {
  add("ma", "数学", 2);
  scan();
  // The test marks ma-0 as gone in the index and does not delete its file. The answers must
  // therefore follow the index and not what lies on disk.
  std::vector<std::string> seen{item_path("ma-1")};
  auto gone = tombstone_files(index(), seen, {item_path("ma-0")});
  ASSERT_TRUE(gone.has_value()) << gone.error();
  EXPECT_EQ(search_ids(R"({"query":"函数"})"), std::vector<std::string>{"ma-1"});
  // The text is the same as for an id that never existed; a caller cannot tell a removed question
  // from an unknown one.
  EXPECT_EQ(failure_of("get_question", R"({"id":"ma-0"})"), "E-MCP-NOTFOUND: 题目 ma-0 不存在");
}

// Nothing is scanned here. A library whose index holds no questions has to answer with an empty
// list, not with the store failure E-MCP-IO.
TEST_F(McpSearch, AnIndexNeverFilledAnswersNothing) {
  EXPECT_EQ(text_of(value_of("search", R"({"query":"函数"})")),
            text_of(json::Value(json::Array{})));
  EXPECT_EQ(text_of(value_of("search", R"({"query":"函数","subject":"数学"})")),
            text_of(json::Value(json::Array{})));
  EXPECT_EQ(failure_of("get_question", R"({"id":"ma-0"})"), "E-MCP-NOTFOUND: 题目 ma-0 不存在");
}

// A server's executor reads through the index handles it keeps; every answer is the one of a
// call that opens the index itself, as the library changes under the kept handles: questions
// added and indexed, and the index removed and built again as a new file.
TEST_F(McpSearch, TheKeptIndexExecutorAnswersAsACallThatOpensTheIndex) {
  // The executor is created once, before there is any question, and serves every stage below. A
  // handle or result that went stale between stages would show as a difference.
  const auto kept = kept_index_tool_executor(root);
  // The calls cover hits, a search without hits, a missing argument and a tool that does not
  // search. The ids change their answer on the way: ma-1 is unknown in the first round, and ph-4
  // stays unknown until the physics questions are added.
  const std::vector<std::pair<std::string_view, std::string_view>> calls = {
      {"search", R"({"query":"函数"})"},
      {"search", R"({"query":"函数","limit":3})"},
      {"search", R"({"query":"函数","subject":"物理"})"},
      {"search", R"({"query":"不在题库里的词"})"},
      {"search", R"({"limit":3})"},
      {"get_question", R"({"id":"ma-1"})"},
      {"get_question", R"({"id":"ph-4"})"},
      {"list_libraries", "{}"},
  };
  // Comparing two answers does not show that either is right, since two empty lists are equal as
  // well. The count of hits pins the direct answer to the stage: 0, then 3, then 3 + 5 = 8, then
  // 7.
  auto compare = [&](std::string_view when, std::size_t want_hits) {
    for (const auto& [name, arguments] : calls) {
      const std::string direct = describe(call_mcp_tool(name, args_of(arguments), root));
      EXPECT_EQ(describe(kept(name, args_of(arguments), root)), direct)
          << when << ": " << name << " " << arguments;
    }
    EXPECT_EQ(search_ids(R"({"query":"函数","limit":100})").size(), want_hits) << when;
  };
  compare("an empty library", 0);
  add("ma", "数学", 3);
  scan();
  compare("three questions", 3);
  add("ph", "物理", 5);
  scan();
  compare("five more questions", 8);
  (**state.lock()).reset();  // the scan's own handle closed
  // The -wal and -shm files are SQLite's companions of lib.db and have to go with it, or they
  // would lie beside a new database they do not belong to. On POSIX systems a removed file stays
  // readable through an open handle, so an executor that missed the exchange would go on reporting
  // eight hits.
  for (const char* name : {"lib.db", "lib.db-wal", "lib.db-shm"})
    fs::remove(root / ".index" / name);
  // The question's file lies in a folder of its own, items/ma-0.q, so the parent of its path is
  // what has to go. The next scan then finds seven questions.
  fs::remove_all((root / item_path("ma-0")).parent_path());
  scan();
  compare("the index built again without one question", 7);
}

// --- get_question -------------------------------------------------------------------------

TEST_F(McpToolExecutor, GetQuestionGivesTheStoredSourceOfExactlyThatId) {
  const std::string text = source_of("q-1", "数学", "题干");
  put("q-1", text);
  scan();
  // The index keeps a source without its final line break.
  const std::string stored = text.substr(0, text.size() - 1);
  EXPECT_EQ(text_of(value_of("get_question", R"({"id":"q-1"})")),
            text_of(json::Value(json::Object{{"qid", "q-1"}, {"raw", stored}})));
  // The id is used as received: no trimming, no change of case.
  EXPECT_EQ(failure_of("get_question", R"({"id":" q-1"})"), "E-MCP-NOTFOUND: 题目  q-1 不存在");
  // The message repeats the id as it was received, which is why the text for " q-1" above has two
  // spaces.
  EXPECT_EQ(failure_of("get_question", R"({"id":"Q-1"})"), "E-MCP-NOTFOUND: 题目 Q-1 不存在");
}

// --- list_libraries -----------------------------------------------------------------------

TEST_F(McpToolExecutor, ListLibrariesGivesTheOneLibraryAndIgnoresArguments) {
  // The id, uuid and creation time are read from the library's descriptor instead of being written
  // out here, while name, stage and subject are spelled out.
  auto meta = library::read_library(root);
  ASSERT_TRUE(meta.has_value());
  ASSERT_TRUE(meta->uuid.has_value());
  // A value that is not there is written as null and not left out, here `error` and `legacyId`, so
  // a client finds the same members in each case.
  const json::Value expected(json::Array{json::Object{
      {"error", nullptr},
      {"meta", json::Object{{"createdAt", meta->created_at},
                            {"id", meta->id},
                            {"legacyId", nullptr},
                            {"name", "库"},
                            {"schema", meta->schema},
                            {"stage", "高中"},
                            {"subject", "数学"},
                            {"uuid", *meta->uuid}}},
      {"path", root.string()},
  }});
  EXPECT_EQ(text_of(call_mcp_tool("list_libraries", std::nullopt, root).value), text_of(expected));
  // A `path` argument does not select another library; the answer describes the root the call was
  // given.
  EXPECT_EQ(text_of(value_of("list_libraries", R"({"path":"/elsewhere","x":1})")),
            text_of(expected));
}

TEST(McpListLibraries, AFolderWithoutDescriptorIsListedWithTheReason) {
  kovrin::testing::TempDir dir;
  const ToolCallOutcome out = call_mcp_tool("list_libraries", std::nullopt, dir.path());
  // The call itself succeeds although the folder is no library. The reason is in the entry's
  // `error` and `meta` is null, so a client has to look at the entry and cannot rely on the
  // outcome's kind.
  ASSERT_EQ(out.kind, Kind::done) << describe(out);
  EXPECT_EQ(text_of(out.value),
            text_of(json::Value(json::Array{json::Object{
                {"error", "不是题库目录（缺 .kovrinlib）：" + dir.path().string()},
                {"meta", nullptr},
                {"path", dir.path().string()},
            }})));
}

// --- lint_question ------------------------------------------------------------------------

TEST_F(McpToolExecutor, LintQuestionReportsTheLintersFindingsAndTouchesNothing) {
  const auto before = listing();
  EXPECT_EQ(
      value_of("lint_question",
               json::to_text(json::Value(json::Object{{"source", source_of("q-1", "数学", "x")}}))
                   .value()),
      json::Value(json::Array{}));

  // This source has an unknown type and no question environment, so it draws findings of different
  // levels.
  const std::string bad = "%%KOVRIN-META v=0.1\n%% id: q-2\n%% type: 怪题\n%%END-META\n题干\n";
  json::Array expected;
  // The expectation comes from the linter itself. The test thus checks the translation into JSON
  // and the order of the findings, where `severity` becomes `level` and `message` becomes `msg`,
  // and it does not repeat the linter's rules.
  for (const LintIssue& i : lint_question_snippet(bad)) {
    const LintItem item = to_lint_item(i);
    expected.push_back(json::Object{
        {"level", item.severity}, {"line", item.line}, {"msg", item.message}, {"rule", item.rule}});
  }
  // This keeps the comparison from passing on two empty lists if the linter stopped objecting to
  // the sample.
  ASSERT_GE(expected.size(), 2u);  // an error and the warning of the unknown type at least
  const json::Value got =
      value_of("lint_question", json::to_text(json::Value(json::Object{{"source", bad}})).value());
  EXPECT_EQ(text_of(got), text_of(json::Value(expected)));
  // The level is compared as text here because clients receive the word itself; the comparison
  // above would accept any spelling that `to_lint_item` gave.
  bool warning = false;
  for (const auto& f : got.as_array()) warning |= f.find("level")->as_string() == "warning";
  EXPECT_TRUE(warning);
  EXPECT_EQ(listing(), before);
  // The tool receives the arguments but not the library root, so it has no index to open.
  EXPECT_FALSE(exists(".index"));
}

// --- compose_draft ------------------------------------------------------------------------

class McpComposeDraft : public McpToolExecutor {
 protected:
  // The base set-up comes first, since `put` and `scan` work on the library it prepares.
  void SetUp() override {
    McpToolExecutor::SetUp();
    put("q-1", source_of("q-1", "数学", "第一题"));
    put("q-2", source_of("q-2", "数学", "第二题"));
    scan();
  }

  // `items` is a JSON array of [id, score] pairs. `extra` lands inside the plan object, after
  // `groups`, so it has to begin with a comma, as in `,"examId":"mid-1"`. The last two braces
  // close the plan and the arguments around it.
  static std::string plan(std::string_view items, std::string_view extra = "") {
    return std::string(R"({"plan":{"name":"期中","subject":"数学","totalScore":100,)") +
           R"("variant":"student","groups":[{"title":"一","items":)" + std::string(items) + "}]" +
           std::string(extra) + "}}";
  }
  // The scores add up to the plan's totalScore of 100, as do the 40 + 30 + 30 of the plans with
  // missing questions.
  static constexpr std::string_view kBothItems = R"([["q-1",60],["q-2",40]])";
};

TEST_F(McpComposeDraft, GivesTheExamSourceAndANewIdAndStoresNothing) {
  const auto before = listing();
  const json::Value v = value_of("compose_draft", plan(kBothItems));
  EXPECT_EQ(listing(), before);
  EXPECT_FALSE(exists("exams"));
  ASSERT_TRUE(v.is_object());
  ASSERT_EQ(v.as_object().size(), 2u);
  const std::string id = v.find("examId")->as_string();
  // A generated exam id has thirteen digits or lower-case letters. The length and the characters
  // are checked because the value differs from call to call.
  EXPECT_EQ(id.size(), 13u);
  EXPECT_TRUE(std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z');
  })) << id;
  const std::string tex = v.find("tex")->as_string();
  EXPECT_TRUE(tex.starts_with("%%KOVRIN-EXAM-META")) << tex;
  // An item is written into the source as its id followed by its score, so the pair ["q-1",60]
  // becomes \kovrinq{q-1}{60}.
  EXPECT_NE(tex.find("\\kovrinq{q-1}{60}"), std::string::npos) << tex;
  EXPECT_NE(tex.find("\\kovrinq{q-2}{40}"), std::string::npos) << tex;
  EXPECT_NE(tex.find("%% template: default"), std::string::npos) << tex;
  // A caller that wants to keep the id has to take it from `examId`, as it cannot be recovered
  // from the text.
  EXPECT_EQ(tex.find(id), std::string::npos) << "the draft's id is not in its source";
  // Two drafts get two ids.
  EXPECT_NE(value_of("compose_draft", plan(kBothItems)).find("examId")->as_string(), id);
}

TEST_F(McpComposeDraft, KeepsThePlansExamId) {
  // The plan's own id is handed back unchanged; it need not have the thirteen characters of a
  // generated one.
  const json::Value v = value_of("compose_draft", plan(kBothItems, R"(,"examId":"mid-1")"));
  EXPECT_EQ(v.find("examId")->as_string(), "mid-1");
}

// The public call takes no time, so this one goes to `compose_draft_at`. 1767571200 is midnight of
// that day, and the remaining 11045 seconds are 3 * 3600 + 4 * 60 + 5. Month, day, hour, minute
// and second are all single digits, so a missing zero in any of them would show.
TEST_F(McpComposeDraft, TheStampIsUtcWithLeadingZeros) {
  // 2026-01-05 03:04:05 UTC.
  const auto out = mcp_tools_internal::compose_draft_at(args_of(plan(kBothItems)), root, 1767582245,
                                                        std::nullopt);
  ASSERT_EQ(out.kind, Kind::done) << describe(out);
  EXPECT_NE(out.value.find("tex")->as_string().find("%% created_at: 2026-01-05T03:04:05Z"),
            std::string::npos);
}

TEST_F(McpComposeDraft, AMissingQuestionFailsUnlessAllowed) {
  // Two questions are missing, but the message names the first one alone. A caller who repairs the
  // plan one id at a time may meet the next on the following call.
  EXPECT_EQ(failure_of("compose_draft", plan(R"([["q-1",40],["gone-1",30],["gone-2",30]])")),
            "[E_CMD_MISSING_QID] qid gone-1 在题库中不存在(开启 allowMissing 可跳过)");
  const json::Value v =
      value_of("compose_draft",
               plan(R"([["q-1",40],["gone-1",30],["gone-2",30]])", R"(,"allowMissing":true)"));
  // An allowed gap is not dropped from the exam: the item stays in the source with its id and
  // score.
  EXPECT_NE(v.find("tex")->as_string().find("\\kovrinq{gone-1}{30}"), std::string::npos);
}

TEST_F(McpComposeDraft, APlanThatFailsTheCheckNamesEveryProblem) {
  // The plan has the right shape, so reading it succeeds and the later check refuses it. Both
  // problems are reported at once, joined by "; ", each with its bracketed code inside a message
  // whose own code is E-MCP-ARGS.
  EXPECT_EQ(
      failure_of(
          "compose_draft",
          R"({"plan":{"name":"期中","subject":"","totalScore":100,"variant":"student","groups":[]}})"),
      "E-MCP-ARGS: plan 转换失败：[E_CMD_PARSE] subject 必须非空; [E_CMD_PARSE] groups 至少 1 个");
  std::string nobody = plan(kBothItems);
  // "student" has seven characters and first occurs in the plan as the value of `variant`, so this
  // replaces that value and nothing else.
  nobody.replace(nobody.find("student"), 7, "nobody");
  // The reader accepts any text as the variant. That is why an unknown one is reported by the
  // plan's check and not as an argument that could not be parsed.
  EXPECT_EQ(failure_of("compose_draft", nobody),
            "E-MCP-ARGS: plan 转换失败：[E_CMD_PARSE] variant 值无效: nobody,允许: "
            "student/teacher/answersOnly/mixed");
}

TEST_F(McpComposeDraft, ANamedTemplateIsLookedForInTheLibraryThenAmongTheBuiltIns) {
  // Without a built-in folder the library is the one place searched, so the message lists a single
  // path.
  const auto library_only = mcp_tools_internal::compose_draft_at(
      args_of(plan(kBothItems, R"(,"template":"nosuch")")), root, 0, std::nullopt);
  EXPECT_EQ(tool_failure_text(library_only),
            "[E_CMD_NO_TEMPLATE] 排版模板 'nosuch' 不存在,已查找:\n  - " +
                (root / ".templates/exam-zh/_layouts/nosuch.json").string());
  // The tool itself also looks beside the program, where the build puts the resources.
  const std::string beside =
      failure_of("compose_draft", plan(kBothItems, R"(,"template":"nosuch")"));
  // Where the program's resources lie depends on the build, so just the end of the second path is
  // compared. The beginning has to be the library-only text, which fixes the order of the search.
  EXPECT_TRUE(beside.starts_with(tool_failure_text(library_only) + "\n  - ")) << beside;
  EXPECT_TRUE(beside.ends_with("/resources/exam-zh/_layouts/nosuch.json")) << beside;

  // The raw literal leaves the escapes to JSON, which turns them into one backslash and a line
  // break. The ordinary literal in the check below yields the same characters.
  write_file(root / ".templates/exam-zh/_layouts/mine.json",
             R"({"name":"我的","paper":"a4","zihao":"5","rawPreamble":"\\documentclass{mine}\n"})");
  const json::Value mine = value_of("compose_draft", plan(kBothItems, R"(,"template":"mine")"));
  EXPECT_NE(mine.find("tex")->as_string().find("\\documentclass{mine}\n"), std::string::npos);
  EXPECT_NE(mine.find("tex")->as_string().find("%% template: mine"), std::string::npos);

  // The built-in folder has its _layouts directly inside, while a library keeps them under
  // .templates/exam-zh. A wrong prefix on either side would make the template impossible to find.
  kovrin::testing::TempDir builtin;
  write_file(builtin.path() / "_layouts/wide.json",
             R"({"name":"宽","paper":"a4","zihao":"5","rawPreamble":"\\documentclass{wide}\n"})");
  const auto wide = mcp_tools_internal::compose_draft_at(
      args_of(plan(kBothItems, R"(,"template":"wide")")), root, 0, builtin.path());
  // This has to be fatal, because the next line dereferences the member `tex`, which an outcome
  // that failed would not have.
  ASSERT_EQ(wide.kind, Kind::done) << describe(wide);
  EXPECT_NE(wide.value.find("tex")->as_string().find("\\documentclass{wide}\n"), std::string::npos);
  const auto unknown = mcp_tools_internal::compose_draft_at(
      args_of(plan(kBothItems, R"(,"template":"nosuch")")), root, 0, builtin.path());
  // The paths appear in the order in which they are tried, the library's first and then the
  // built-in one.
  EXPECT_EQ(tool_failure_text(unknown),
            "[E_CMD_NO_TEMPLATE] 排版模板 'nosuch' 不存在,已查找:\n  - " +
                (root / ".templates/exam-zh/_layouts/nosuch.json").string() + "\n  - " +
                (builtin.path() / "_layouts/nosuch.json").string());
}

TEST_F(McpComposeDraft, WithoutATemplateTheDefaultLayoutReadsNoFile) {
  // A broken file under the default's name is never opened for it.
  write_file(root / ".templates/exam-zh/_layouts/default.json", "{");
  // These are the three ways to ask for the default layout: no member, null and the name itself.
  // The file holds a lone "{", so opening it would end in a parse error, as the test of a broken
  // template shows.
  for (std::string_view extra : {"", R"(,"template":null)", R"(,"template":"default")"}) {
    const json::Value v = value_of("compose_draft", plan(kBothItems, extra));
    EXPECT_NE(v.find("tex")->as_string().find("%% template: default"), std::string::npos) << extra;
  }
}

TEST_F(McpComposeDraft, ABadTemplateNameOrFileFailsWithTheTemplatesText) {
  // An id that is not acceptable has a message of its own and is not reported as a template that
  // could not be found.
  const std::string bad_id = failure_of("compose_draft", plan(kBothItems, R"(,"template":"-x")"));
  EXPECT_TRUE(bad_id.starts_with("[E_CMD_PARSE] 排版模板 id ")) << bad_id;
  // This file exists under the right name but is not valid JSON, so the failure is E_CMD_PARSE and
  // not E_CMD_NO_TEMPLATE.
  write_file(root / ".templates/exam-zh/_layouts/broken.json", "{");
  const std::string broken =
      failure_of("compose_draft", plan(kBothItems, R"(,"template":"broken")"));
  EXPECT_TRUE(broken.starts_with("[E_CMD_PARSE] 模板 ")) << broken;
}

TEST(McpComposeDraftIndex, AnIndexThatCannotBeOpenedFailsWithTheBracketedCode) {
  kovrin::testing::TempDir dir;
  // The library root is itself a regular file, so no index folder can exist or be made below it.
  write_file(dir.path() / "lib", "a file, not a folder");
  const auto out = call_mcp_tool(
      "compose_draft",
      args_of(R"({"plan":{"name":"期中","subject":"数学","totalScore":10,"variant":"student",)"
              R"("groups":[{"title":"一","items":[["q-1",10]]}]}})"),
      dir.path() / "lib");
  // The same failure has two wordings. compose_draft answers in the bracketed form with an ASCII
  // colon in the message, the other two under E-MCP-IO with a full-width colon.
  ASSERT_EQ(out.kind, Kind::failed);
  EXPECT_TRUE(tool_failure_text(out).starts_with("[E_CMD_IO] 打开题库索引失败: ")) << describe(out);
  // The source "x" is no question at all, yet the answer speaks of the index: the store's failure
  // is reported ahead of any fault in the source.
  const auto created =
      call_mcp_tool("create_question", args_of(R"({"source":"x"})"), dir.path() / "lib");
  EXPECT_TRUE(tool_failure_text(created).starts_with("E-MCP-IO: 打开题库索引失败："))
      << describe(created);
  const auto searched = call_mcp_tool("search", args_of(R"({"query":"x"})"), dir.path() / "lib");
  EXPECT_TRUE(tool_failure_text(searched).starts_with("E-MCP-IO: 打开题库索引失败："))
      << describe(searched);
}

// --- create_question ----------------------------------------------------------------------

class McpCreateQuestion : public McpToolExecutor {
 protected:
  // old-1 gives the library an id that is already taken, which the refusal of an existing id
  // needs.
  void SetUp() override {
    McpToolExecutor::SetUp();
    put("old-1", source_of("old-1", "数学", "库里已有的题"));
    scan();
  }
  // Writing the object as JSON escapes the source's backslashes and line breaks, so they arrive
  // unchanged after `args_of` has parsed the text again.
  static std::string args(const std::string& source) {
    return json::to_text(json::Value(json::Object{{"source", source}})).value();
  }
};

TEST_F(McpCreateQuestion, ASourceWithoutIdGetsANewOneAndIsFoundAtOnce) {
  const std::string source =
      "%%KOVRIN-META v=0.1\n%% type: 解答题\n%% subject: 物理\n%%END-META\n"
      "\\begin{question}\n求电阻的阻值\n\\end{question}\n";
  const json::Value v = value_of("create_question", args(source));
  ASSERT_TRUE(v.is_object());
  const std::string qid = v.find("qid")->as_string();
  EXPECT_EQ(qid.size(), 13u);
  // `file` is the path relative to the library, which is why the next line puts the root in front
  // of it to read the file.
  EXPECT_EQ(text_of(v), text_of(json::Value(json::Object{{"file", item_path(qid)}, {"qid", qid}})));
  const std::string stored = read_file(root / item_path(qid));
  // The new id is written into the stored source as the second line, right after the header. The
  // file therefore differs from the source that was sent.
  EXPECT_TRUE(stored.starts_with("%%KOVRIN-META v=0.1\n%% id: " + qid + "\n")) << stored;
  // No scan runs between the two calls, so the creating call must have put the question into the
  // index itself.
  EXPECT_EQ(text_of(value_of("get_question", R"({"id":")" + qid + R"("})")),
            text_of(json::Value(
                json::Object{{"qid", qid}, {"raw", stored.substr(0, stored.size() - 1)}})));
  EXPECT_EQ(search_ids(R"({"query":"电阻"})"), std::vector<std::string>{qid});
}

TEST_F(McpCreateQuestion, WarningsAloneDoNotStopIt) {
  // The unknown type draws a warning from the linter, as the lint test shows. Only an error keeps
  // a question out, and the id given in the source is kept.
  const json::Value v = value_of("create_question", args(source_of("new-1", "数学", "题", "怪题")));
  EXPECT_EQ(text_of(v),
            text_of(json::Value(json::Object{{"file", item_path("new-1")}, {"qid", "new-1"}})));
}

TEST_F(McpCreateQuestion, RefusalsWriteNothing) {
  struct Case {
    std::string what;
    std::string source;
    std::string text;  // exact, or the beginning when `prefix`
    bool prefix = false;
  };
  // The first row reuses an id with another body, which must not replace the question already
  // there. The second uses an id reserved for imports, and the third fails the lint, where the
  // findings follow a fixed beginning.
  const Case cases[] = {
      {"existing id", source_of("old-1", "数学", "另一道题"),
       "E-CMD-IMPORT-LINT: id `old-1` 已存在于题库，可选择重新分配（reassign_id）后再入库"},
      {"placeholder id", source_of("pending", "数学", "题"),
       "E-CMD-IMPORT-LINT: id `pending` 是导入系统保留占位，不能直接入库；请为原题指定正式 id "
       "后重试"},
      {"lint error", "%%KOVRIN-META v=0.1\n%% id: new-2\n%%END-META\n没有题目环境\n",
       "E-CMD-IMPORT-LINT: 入库前校验未通过：", true},
  };
  for (const Case& c : cases) {
    // The listing is taken anew for each row, so a file left behind is blamed on the row that made
    // it.
    const auto before = listing();
    const std::string text = failure_of("create_question", args(c.source));
    if (c.prefix) {
      EXPECT_TRUE(text.starts_with(c.text)) << c.what << ": " << text;
      EXPECT_GT(text.size(), c.text.size()) << c.what << ": the findings follow";
    } else {
      EXPECT_EQ(text, c.text) << c.what;
    }
    EXPECT_EQ(listing(), before) << c.what;
  }
  // The body is compared as well, since the refused source under the existing id had different
  // text.
  EXPECT_EQ(read_file(root / item_path("old-1")), source_of("old-1", "数学", "库里已有的题"));
}

TEST_F(McpCreateQuestion, OfConcurrentCallsForOneIdExactlyOneSucceeds) {
  // All six calls send the same source, so the stored file can be checked whichever of them wins.
  const std::string arguments = args(source_of("race-1", "数学", "同一道题"));
  // The vector has its full size before a thread starts. Each thread writes an element of its own,
  // and no growth moves the elements under it.
  std::vector<ToolCallOutcome> outs(6);
  {
    // A `std::jthread` joins when it is destroyed, so the end of this block waits for the six
    // calls. Reading `outs` inside it would race with the threads.
    std::vector<std::jthread> threads;
    for (auto& out : outs) threads.emplace_back([&] { out = call("create_question", arguments); });
  }
  int done = 0;
  for (const auto& out : outs) {
    if (out.kind == Kind::done) {
      ++done;
    } else {
      // The losers get the usual refusal of an existing id, not an error about a lock or a
      // half-written file.
      EXPECT_TRUE(tool_failure_text(out).starts_with("E-CMD-IMPORT-LINT: id `race-1` 已存在于题库"))
          << describe(out);
    }
  }
  EXPECT_EQ(done, 1);
  EXPECT_EQ(read_file(root / item_path("race-1")), source_of("race-1", "数学", "同一道题"));
}

// A lock that another connection keeps on the index past the busy wait fails the step that
// indexes the new question, which is one of the tool's refusals like every other failure of the
// question-writing step; the file it had made goes again.
TEST_F(McpCreateQuestion, AnIndexLockedPastTheBusyWaitIsARefusalOfTheWritingStep) {
  auto holder = open_library_index(root);
  ASSERT_TRUE(holder.has_value()) << holder.error().message;
  // BEGIN IMMEDIATE takes SQLite's write lock at once, without a write of its own. The lock then
  // stands before the tool tries to index the question.
  ASSERT_TRUE(testing_conn(*holder).execute_batch("BEGIN IMMEDIATE").has_value());
  // The listing comes after the holder has opened the index, so files that opening creates are
  // already in it.
  const auto before = listing();
  const ToolCallOutcome out = call("create_question", args(source_of("new-9", "数学", "新题")));
  // The lock is released before the outcome is examined, as a failed ASSERT leaves the test at
  // that point.
  ASSERT_TRUE(testing_conn(*holder).execute_batch("ROLLBACK").has_value());
  ASSERT_EQ(out.kind, Kind::failed) << describe(out);
  ASSERT_TRUE(out.error.has_value());
  EXPECT_EQ(app_error_code(*out.error), "E-CMD-IMPORT-LINT");
  // The end of the text is SQLite's own message for a busy database, and it is carried through
  // unchanged.
  EXPECT_EQ(tool_failure_text(out),
            "E-CMD-IMPORT-LINT: 索引 items/new-9.q/source.kvq 失败：database is locked");
  EXPECT_EQ(listing(), before);
}

// An index that takes no new question for another reason than a lock (here a trigger refuses
// it; in use, a rebuild that has just emptied the index) is a failure of the library's stores,
// not a refusal of the question, which was sound: the file it had made goes again, and the same
// question is created once the index takes it.
TEST_F(McpCreateQuestion, AnIndexFailingForAnotherReasonIsAStoreFailureNotARefusal) {
  // RAISE(ABORT) makes the insert into `files` fail with the given text. The question is sound and
  // the database is not locked, which sets this case apart from the one before.
  ASSERT_TRUE(testing_conn(index())
                  .execute_batch("CREATE TRIGGER refuse_files BEFORE INSERT ON files BEGIN "
                                 "SELECT RAISE(ABORT, 'index refused'); END;")
                  .has_value());
  const auto before = listing();
  const std::string arguments = args(source_of("new-8", "数学", "新题"));
  const ToolCallOutcome out = call("create_question", arguments);
  ASSERT_EQ(out.kind, Kind::failed) << describe(out);
  ASSERT_TRUE(out.error.has_value());
  EXPECT_EQ(app_error_code(*out.error), "E-MCP-IO");
  EXPECT_EQ(tool_failure_text(out), "E-MCP-IO: 索引 items/new-8.q/source.kvq 失败：index refused");
  // The store's own failure stays beneath, for a door that names codes of its own.
  ASSERT_TRUE(out.beneath.has_value());
  // The store's error has a code, but its text below begins directly with the message. The outer
  // error, in contrast, is written with "E-MCP-IO: " in front of the same message.
  EXPECT_EQ(app_error_code(*out.beneath), "E-CMD-IO");
  EXPECT_EQ(coded_error_text(*out.beneath), "索引 items/new-8.q/source.kvq 失败：index refused");
  EXPECT_EQ(listing(), before);
  ASSERT_TRUE(testing_conn(index()).execute_batch("DROP TRIGGER refuse_files;").has_value());
  // The same arguments succeed once the trigger is gone, so the failed attempt left neither a file
  // nor an index entry that would claim the id.
  EXPECT_EQ(call("create_question", arguments).kind, Kind::done);
}

// --- Codes --------------------------------------------------------------------------------

// A failure carries its code in the error itself, and its text is written in the form the tool
// has always answered: the MCP peer and the REST gateway read the same outcome.
TEST_F(McpToolExecutor, AFailureCarriesItsCodeAndIsWrittenInItsForm) {
  // q-1 exists so that the last row, which reuses its id, is refused.
  put("q-1", source_of("q-1", "数学", "第一题"));
  scan();
  const std::string plan =
      R"({"plan":{"name":"期中","subject":"数学","totalScore":10,"variant":"student",)"
      R"("groups":[{"title":"一","items":[["gone-1",10]]}]}})";
  std::string with_template = plan;
  // The plan ends in two braces, its own and that of the arguments. Inserting two characters
  // before the end therefore puts the members into the plan. `allowMissing` takes gone-1 out of
  // the way, so the template is the remaining reason to fail.
  with_template.insert(with_template.size() - 2, R"(,"allowMissing":true,"template":"nosuch")");
  // `code` has the table's spelling with hyphens, while the bracketed text writes the same code
  // with underscores. The form depends on the failure and not on the tool: compose_draft answers
  // bracketed for composition errors and coded for arguments it cannot read.
  const struct {
    std::string_view tool;
    std::string arguments;
    std::string_view code;
    ToolCallOutcome::Form form;
    std::string_view text;  // the beginning
  } cases[] = {
      {"search", "{}", "E-MCP-ARGS", ToolCallOutcome::Form::coded, "E-MCP-ARGS: search 参数"},
      {"get_question", R"({"id":"nope"})", "E-MCP-NOTFOUND", ToolCallOutcome::Form::coded,
       "E-MCP-NOTFOUND: 题目 nope 不存在"},
      {"compose_draft", plan, "E-CMD-MISSING-QID", ToolCallOutcome::Form::bracketed,
       "[E_CMD_MISSING_QID] qid gone-1 "},
      {"compose_draft", with_template, "E-CMD-NO-TEMPLATE", ToolCallOutcome::Form::bracketed,
       "[E_CMD_NO_TEMPLATE] 排版模板 'nosuch' 不存在"},
      {"compose_draft", R"({"plan":{"name":"期中"}})", "E-MCP-ARGS", ToolCallOutcome::Form::coded,
       "E-MCP-ARGS: compose_draft 参数解析失败："},
      {"create_question", R"({"source":"%%KOVRIN-META v=0.1\n%% id: q-1\n%%END-META\n"})",
       "E-CMD-IMPORT-LINT", ToolCallOutcome::Form::coded, "E-CMD-IMPORT-LINT: "},
  };
  for (const auto& c : cases) {
    const ToolCallOutcome out = call(c.tool, c.arguments);
    ASSERT_EQ(out.kind, Kind::failed) << c.tool << " " << c.arguments << ": " << describe(out);
    ASSERT_TRUE(out.error.has_value()) << c.arguments;
    EXPECT_EQ(app_error_code(*out.error), c.code) << c.arguments;
    EXPECT_EQ(out.form, c.form) << c.arguments;
    EXPECT_TRUE(tool_failure_text(out).starts_with(c.text)) << tool_failure_text(out);
  }
  // A call that succeeded and a call of an unknown tool both have no failure text, so an empty
  // text does not tell the two apart.
  EXPECT_EQ(tool_failure_text(call("search", R"({"query":"x"})")), "");
  EXPECT_EQ(tool_failure_text(call("nosuch", "{}")), "");
}

TEST(McpToolFailureCodes, EveryCodeTheToolsAnswerIsInTheApplicationsTable) {
  // The texts are samples in the tools' wording, and just the code at their beginning is looked
  // up. The list is kept by hand, so a tool that answers with a new code needs a line here.
  for (std::string_view text : {
           "E-MCP-ARGS: search 参数解析失败：missing field `query`",
           "E-MCP-ARGS: plan 转换失败：x",
           "E-MCP-NOTFOUND: 题目 x 不存在",
           "E-MCP-IO: 打开题库索引失败：x",
           "[E_CMD_IO] 打开题库索引失败: x",
           "[E_CMD_MISSING_QID] qid x 在题库中不存在(开启 allowMissing 可跳过)",
           "[E_CMD_NO_TEMPLATE] 排版模板 'x' 不存在,已查找:",
           "[E_CMD_PARSE] 模板 x 解析失败: y",
           "E-CMD-IMPORT-LINT: 入库前校验未通过：x",
       }) {
    EXPECT_TRUE(is_table_error_code(code_of(text))) << code_of(text);
  }
}

}  // namespace
}  // namespace kovrin::app
