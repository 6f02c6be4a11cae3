/*
 * Checks the request and answer rules of the REST API without opening a socket. Most tests run a
 * table of inputs through one function and name the failing row in the message. The last two go
 * further: they create questions in a temporary library through the real tool, disturb its SQLite
 * index from a second connection, and check the answer, the files left behind and a repeated
 * attempt. Their steps depend on order, since the index must exist before it can be disturbed and
 * the disturbance must end before the repeat.
 */
#include "app/rest_api/routes.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/db/sqlite.hpp"
#include "base/json/writer.hpp"
#include "base/testing/temp_dir.hpp"

namespace kovrin::app {
namespace {

using Kind = RestRoute::Kind;

// Writes the members in the order they were set, unlike to_sorted_text, so the expected argument
// texts begin with "query" and end with "limit". A value that cannot be written shows up as "?" in
// the failed comparison.
std::string text(const json::Value& v) { return json::to_text(v).value_or("?"); }

// The routes are compared whole, so a row also fails when the kind is right but the lib or id is
// not, or when a field the route does not use is filled.
TEST(RestRoutes, MethodAndPathChooseOneRouteOrNone) {
  struct Case {
    std::string method;
    std::string path;
    std::optional<RestRoute> route;
  };
  // Rows that look alike differ in one rule. "libr%61ries" would decode to "libraries", yet has no
  // route because fixed segments are compared undecoded. "libraries//questions" keeps its empty
  // middle segment and so names the library "". "%FF" decodes to one invalid byte and becomes the
  // three bytes of U+FFFD, while the lone "%" of "50%" stays. Method and path are case-sensitive,
  // which the "get", "API" and "V1" rows pin down.
  const std::vector<Case> cases = {
      {"GET", "/api/v1/libraries", RestRoute{Kind::list_libraries, "", ""}},
      {"GET", "/api/v1/libraries/", RestRoute{Kind::list_libraries, "", ""}},
      {"GET", "//api/v1/libraries//", RestRoute{Kind::list_libraries, "", ""}},
      {"GET", "/api/v1/libraries/数学/questions", RestRoute{Kind::list_questions, "数学", ""}},
      {"GET", "/api/v1/libraries/%E7%89%A9%E7%90%86.library/questions",
       RestRoute{Kind::list_questions, "物理.library", ""}},
      {"GET", "/api/v1/libraries//questions", RestRoute{Kind::list_questions, "", ""}},
      {"GET", "/api/v1/libraries/a%20b/questions/q%2F1",
       RestRoute{Kind::get_question, "a b", "q/1"}},
      {"GET", "/api/v1/libraries/%FF/questions",
       RestRoute{Kind::list_questions, "\xEF\xBF\xBD", ""}},
      {"GET", "/api/v1/libraries/50%/questions", RestRoute{Kind::list_questions, "50%", ""}},
      {"POST", "/api/v1/libraries/x/search", RestRoute{Kind::search, "x", ""}},
      {"POST", "/api/v1/libraries/x/compose", RestRoute{Kind::compose, "x", ""}},
      {"POST", "/api/v1/libraries/x/questions", RestRoute{Kind::create_question, "x", ""}},
      {"POST", "/api/v1/libraries/x/lint", RestRoute{Kind::lint, "x", ""}},
      {"GET", "/api/v1/libr%61ries", std::nullopt},
      {"GET", "/API/v1/libraries", std::nullopt},
      {"GET", "/api/V1/libraries", std::nullopt},
      {"POST", "/api/v1/libraries", std::nullopt},
      {"GET", "/api/v1/libraries/x/search", std::nullopt},
      {"GET", "/api/v1/libraries/x/questions/y/z", std::nullopt},
      {"HEAD", "/api/v1/libraries", std::nullopt},
      {"OPTIONS", "/api/v1/libraries", std::nullopt},
      {"PUT", "/api/v1/libraries/x/questions", std::nullopt},
      {"DELETE", "/api/v1/libraries/x/questions/y", std::nullopt},
      {"get", "/api/v1/libraries", std::nullopt},
      {"GET", "/", std::nullopt},
      {"GET", "", std::nullopt},
  };
  for (const Case& c : cases) {
    // Adds method and path to the failure message, since the comparison alone would not tell which
    // row it was.
    SCOPED_TRACE(c.method + " " + c.path);
    EXPECT_EQ(match_rest_route(c.method, c.path), c.route);
  }
}

TEST(RestRoutes, ATargetGivesItsPathWithoutTheQuery) {
  struct Case {
    std::string target;
    std::string path;
    std::optional<std::string> query;
  } cases[] = {
      {"/api/v1/libraries?x=1", "/api/v1/libraries", "x=1"},
      {"/?", "/", ""},
      {"/a/b", "/a/b", std::nullopt},
      {"http://127.0.0.1:8080/api/v1/libraries?limit=2", "/api/v1/libraries", "limit=2"},
      {"http://example", "/", std::nullopt},
      {"HTTP://h/x", "/x", std::nullopt},
      {"127.0.0.1:443", "", std::nullopt},
      {"*", "*", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rest_target_path(c.target), c.path) << c.target;
    auto q = rest_target_query(c.target);
    // The view is copied into a string so that both sides have one type; an absent query stays
    // nullopt and does not turn into "".
    EXPECT_EQ(q ? std::optional<std::string>(std::string(*q)) : std::nullopt, c.query) << c.target;
  }
}

// "code" sorts before "message" and there are no blanks, so the body can be compared byte for
// byte.
TEST(RestRoutes, TheErrorBodyIsCompactWithItsMembersInOrder) {
  EXPECT_EQ(rest_error_body("E-CMD-IFACE-RATE", kRestRateMessage),
            R"({"error":{"code":"E-CMD-IFACE-RATE","message":"请求超过限流阈值，请稍后重试"}})");
}

// A root written with a trailing separator names the same library as without it.
TEST(RestRoutes, TheServedNameIsTheLastComponentWithoutTrailingSeparators) {
  // "/" is the one root that keeps its separator and ends with no name. The last row's folder name
  // is a single byte that is not UTF-8, which becomes U+FFFD.
  struct Case {
    std::string root;
    std::string name;
  } cases[] = {{"/home/t/题库/", "题库"},
               {"/home/t/题库", "题库"},
               {"/home/t/math.library//", "math.library"},
               {"relative", "relative"},
               {"/", ""},
               {"/home/t/\xFF", "\xEF\xBF\xBD"}};
  for (const auto& c : cases) EXPECT_EQ(served_library_name(c.root), c.name) << c.root;
}

// The largest 64-bit value and the number one above it differ only in their last digit, so these
// two rows test the overflow check at its exact edge. The row of twenty nines has the same length
// and fails at its last digit too.
TEST(RestRoutes, UnsignedNumbersTakeOnePlusAndNothingElse) {
  struct Case {
    std::string text;
    std::optional<std::uint64_t> value;
  } cases[] = {{"5", 5},
               {"+5", 5},
               {"0", 0},
               {"", std::nullopt},
               {"+", std::nullopt},
               {"++5", std::nullopt},
               {"-1", std::nullopt},
               {"abc", std::nullopt},
               {" 5", std::nullopt},
               {"18446744073709551615", UINT64_MAX},
               {"18446744073709551616", std::nullopt},
               {"99999999999999999999", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(parse_rest_unsigned(c.text), c.value) << c.text;
}

// The first two rows stand on either side of the limit: 4194304 is still read, 4194305 is not. The
// twenty nines overflow and the value ending in byte 0x80 is not visible ASCII; neither is a
// readable number, so neither declares too much.
TEST(RestRoutes, OnlyADeclaredLengthAboveTheLimitIsTooLarge) {
  struct Case {
    std::string value;
    bool too_large;
  } cases[] = {{"4194304", false},    {"4194305", true}, {"+4194305", true},
               {"0", false},          {"abc", false},    {"99999999999999999999", false},
               {"4194305\x80", false}};
  for (const auto& c : cases) EXPECT_EQ(declares_too_large_body(c.value), c.too_large) << c.value;
}

// Each row shows one step of the decoding. In "limit=+5" the plus becomes a blank and " 5" is no
// number, while "%2B5" reaches the number parser as "+5" and gives 5. "subject=" gives "" where a
// missing subject gives null, and the bare "flag" is accepted and has no effect on the result.
TEST(RestRoutes, AQueryStringBecomesTheSearchArguments) {
  struct Case {
    std::optional<std::string> query;
    std::string args;
  } cases[] = {
      {std::nullopt, R"({"query":"","subject":null,"typeFilter":null,"limit":null})"},
      // "+" is a blank in a query, so only an escaped plus reaches the number.
      {"limit=+5", R"({"query":"","subject":null,"typeFilter":null,"limit":null})"},
      {"limit=%2B5", R"({"query":"","subject":null,"typeFilter":null,"limit":5})"},
      {"limit=-1", R"({"query":"","subject":null,"typeFilter":null,"limit":null})"},
      {"limit=abc&limit=", R"({"query":"","subject":null,"typeFilter":null,"limit":null})"},
      {"limit=99999999999999999999",
       R"({"query":"","subject":null,"typeFilter":null,"limit":null})"},
      {"query=a&query=b", R"({"query":"b","subject":null,"typeFilter":null,"limit":null})"},
      {"subject=&&query=a+b%2Bc",
       R"({"query":"a b+c","subject":"","typeFilter":null,"limit":null})"},
      {"type=%E5%8D%95%E9%80%89%E9%A2%98&flag",
       R"({"query":"","subject":null,"typeFilter":"单选题","limit":null})"},
      {"query=50%&subject=%zz",
       R"({"query":"50%","subject":"%zz","typeFilter":null,"limit":null})"},
  };
  for (const auto& c : cases) {
    // q views the string inside c.query, which lives in the table for the whole loop.
    std::optional<std::string_view> q;
    if (c.query) q = *c.query;
    EXPECT_EQ(text(rest_list_questions_arguments(q)), c.args) << c.query.value_or("<none>");
  }
}

// Status, body code and message are checked together, because they come from different places: the
// first two from the table row of the error's code, the message from the failure's own text.
TEST(RestRoutes, AToolsOutcomeIsAnsweredByTheCodeItCarries) {
  using K = ToolCallOutcome::Kind;
  // The form decides how the failure text is written: the coded form gives "E-MCP-IO: ...", the
  // bracketed one gives "[E_CMD_NO_TEMPLATE] ..." with underscores.
  const auto failure = [](AppError e, ToolCallOutcome::Form form = ToolCallOutcome::Form::coded) {
    return ToolCallOutcome{K::failed, std::move(e), {}, form};
  };
  struct Case {
    ToolCallOutcome outcome;
    std::uint16_t status;
    std::string body;
  };
  // Several rows hold a refusal's code as mere text, in the middle of a detail or at the start of
  // a plain error after a blank. They keep status 500, or the status of the code the error really
  // carries, so the answer must not be chosen by searching the message.
  const std::vector<Case> cases = {
      {{K::done, {}, json::Array{json::Value(1)}}, 200, "[1]"},
      {{K::no_such_tool, {}, {}},
       404,
       R"({"error":{"code":"E-CMD-IFACE-NOT_FOUND","message":"未知 tool"}})"},
      {failure(command_error("E-MCP-ARGS", "", "search 参数解析失败：missing field `query`")), 400,
       R"({"error":{"code":"E-CMD-IFACE-DISPATCH","message":"E-MCP-ARGS: search 参数解析失败：missing field `query`"}})"},
      // The code decides: a lint marker in the detail does not make it 422.
      {failure(command_error("E-MCP-ARGS", "", "入库前校验未通过 E-CMD-IMPORT-LINT")), 400,
       R"({"error":{"code":"E-CMD-IFACE-DISPATCH","message":"E-MCP-ARGS: 入库前校验未通过 E-CMD-IMPORT-LINT"}})"},
      {failure(command_error("E-MCP-NOTFOUND", "", "题目 q-9 不存在")), 404,
       R"({"error":{"code":"E-CMD-IFACE-DISPATCH","message":"E-MCP-NOTFOUND: 题目 q-9 不存在"}})"},
      {failure(known_code_error("E-CMD-IMPORT-LINT", "入库前校验未通过：V-X")), 422,
       R"({"error":{"code":"E-CMD-IFACE-LINT_FAILED","message":"E-CMD-IMPORT-LINT: 入库前校验未通过：V-X"}})"},
      {failure(known_code_error("E-CMD-IMPORT-LINT", "id `q-1` 已存在于题库")), 422,
       R"({"error":{"code":"E-CMD-IFACE-LINT_FAILED","message":"E-CMD-IMPORT-LINT: id `q-1` 已存在于题库"}})"},
      // Nor does a marker in a text whose error carries no code of a refusal.
      {failure(plain_io_error("写入前 入库前校验未通过 E-CMD-IMPORT-LINT")), 500,
       R"({"error":{"code":"E-CMD-IFACE-DISPATCH","message":"写入前 入库前校验未通过 E-CMD-IMPORT-LINT"}})"},
      {failure(command_error("E-MCP-IO", "", "搜索失败：disk")), 500,
       R"({"error":{"code":"E-CMD-IFACE-DISPATCH","message":"E-MCP-IO: 搜索失败：disk"}})"},
      // A store failure kept beneath the tool's code is told by the store's own text.
      {[] {
         // The error and the store failure have the same detail, so the expected message shows
         // which was used: the error's would begin with "E-MCP-IO: ", the store's plain one has no
         // prefix.
         ToolCallOutcome out{K::failed, command_error("E-MCP-IO", "", "索引 a 失败：x"), {}};
         out.beneath = plain_io_error("索引 a 失败：x");
         return out;
       }(),
       500, R"({"error":{"code":"E-CMD-IFACE-DISPATCH","message":"索引 a 失败：x"}})"},
      {[] {
         ToolCallOutcome out{K::failed, command_error("E-MCP-IO", "", "索引 a 失败：x"), {}};
         // This store failure has a code of its own, which appears in the message but does not
         // choose the status: that still follows E-MCP-IO and is 500.
         out.beneath = known_code_error("E-FILE-LOCKED", "索引 a 失败：x");
         return out;
       }(),
       500,
       R"({"error":{"code":"E-CMD-IFACE-DISPATCH","message":"E-FILE-LOCKED: 索引 a 失败：x"}})"},
      // Only the tools' refusals answer by their rows: another code of the REST table does not.
      {failure(command_error("E-CMD-IFACE-AUTH", "", "x")), 500,
       R"({"error":{"code":"E-CMD-IFACE-DISPATCH","message":"E-CMD-IFACE-AUTH: x"}})"},
      {failure(known_code_error("E-FILE-LOCKED", "占用")), 500,
       R"({"error":{"code":"E-CMD-IFACE-DISPATCH","message":"E-FILE-LOCKED: 占用"}})"},
      {failure(legacy_error("E-CMD-NO-TEMPLATE", "排版模板"), ToolCallOutcome::Form::bracketed),
       500,
       R"({"error":{"code":"E-CMD-IFACE-DISPATCH","message":"[E_CMD_NO_TEMPLATE] 排版模板"}})"},
      {failure(plain_io_error(" E-MCP-ARGS: leading blank")), 500,
       R"({"error":{"code":"E-CMD-IFACE-DISPATCH","message":" E-MCP-ARGS: leading blank"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(tool_failure_text(c.outcome));
    const RestAnswer a = rest_tool_answer(c.outcome);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(json::to_sorted_text(a.body).value(), c.body);
  }
}

// A new question whose indexing finds the index locked by another connection past the busy
// wait is refused by the question-writing step like its other failures: 422 and the step's code,
// not the gateway's 500.
TEST(RestRoutes, ALockedIndexWhileCreatingAQuestionIsAnsweredAsTheWritingStepsRefusal) {
  kovrin::testing::TempDir dir;
  // The tool gets this folder directly, as the served library's root.
  const std::filesystem::path root = dir.path() / "math.library";
  std::filesystem::create_directories(root);
  const auto source = [](std::string_view id) {
    return "%%KOVRIN-META v=0.1\n%% id: " + std::string(id) +
           "\n%% type: 解答题\n%% subject: 数学\n%%END-META\n\\begin{question}\n题干\n"
           "\\end{question}\n";
  };
  // Runs the real tool and maps its outcome just as the server does for a finished call, leaving
  // out HTTP, tokens and limits.
  const auto create = [&](std::string_view id) {
    return rest_tool_answer(
        call_mcp_tool("create_question", json::Object{{"source", source(id)}}, root));
  };
  ASSERT_EQ(create("q-1").status, 200);  // the library's index now exists

  // A second connection to the same database file, standing in for another process that works on
  // the library.
  auto holder = Connection::open(root / ".index/lib.db");
  ASSERT_TRUE(holder.has_value()) << holder.error().message;
  // IMMEDIATE takes SQLite's write lock at once. A plain BEGIN would take none before its first
  // write, and the next create would succeed.
  ASSERT_TRUE(holder->execute_batch("BEGIN IMMEDIATE").has_value());
  // The transaction stays open for the whole call, so the tool's wait for the lock cannot succeed.
  const RestAnswer locked = create("q-2");
  // Gives up the write lock; without this the repeated create at the end would be refused again.
  ASSERT_TRUE(holder->execute_batch("ROLLBACK").has_value());
  EXPECT_EQ(locked.status, 422);
  EXPECT_EQ(
      json::to_sorted_text(locked.body).value(),
      R"({"error":{"code":"E-CMD-IFACE-LINT_FAILED","message":"E-CMD-IMPORT-LINT: 索引 items/q-2.q/source.kvq 失败：database is locked"}})");
  // The refused question must leave no folder behind, or the library would hold a question its
  // index does not know.
  EXPECT_FALSE(std::filesystem::exists(root / "items/q-2.q"));
  // The same id can be used again, so the failed attempt has not claimed it.
  EXPECT_EQ(create("q-2").status, 200);
}

// A new question the index cannot take for another reason than a lock (a trigger here; in use, an
// index a rebuild has just emptied) is no lint failure of the question: the gateway's 500, not
// 422, with the question store's words, which name no MCP code.
TEST(RestRoutes, AnIndexFailingForAnotherReasonWhileCreatingAQuestionIsNoLintFailure) {
  kovrin::testing::TempDir dir;
  const std::filesystem::path root = dir.path() / "math.library";
  std::filesystem::create_directories(root);
  const auto source = [](std::string_view id) {
    return "%%KOVRIN-META v=0.1\n%% id: " + std::string(id) +
           "\n%% type: 解答题\n%% subject: 数学\n%%END-META\n\\begin{question}\n题干\n"
           "\\end{question}\n";
  };
  const auto create = [&](std::string_view id) {
    return rest_tool_answer(
        call_mcp_tool("create_question", json::Object{{"source", source(id)}}, root));
  };
  // Creates the database and its files table, which the trigger below is attached to.
  ASSERT_EQ(create("q-1").status, 200);  // the library's index now exists

  auto db = Connection::open(root / ".index/lib.db");
  ASSERT_TRUE(db.has_value()) << db.error().message;
  // The trigger is stored in the database itself, so it also fires for the connection the tool
  // uses. RAISE(ABORT) fails the insert with the text 'index refused', which comes back at the end
  // of the message checked below. No lock is held, so the failure differs from the previous test's
  // only in its cause.
  ASSERT_TRUE(db->execute_batch("CREATE TRIGGER refuse_files BEFORE INSERT ON files BEGIN "
                                "SELECT RAISE(ABORT, 'index refused'); END;")
                  .has_value());
  const RestAnswer refused = create("q-2");
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(
      json::to_sorted_text(refused.body).value(),
      R"({"error":{"code":"E-CMD-IFACE-DISPATCH","message":"索引 items/q-2.q/source.kvq 失败：index refused"}})");
  // As with a lock, the question's folder must be gone after the failure.
  EXPECT_FALSE(std::filesystem::exists(root / "items/q-2.q"));
  // A trigger outlives the connection that made it, so it has to be dropped before the same id can
  // be created.
  ASSERT_TRUE(db->execute_batch("DROP TRIGGER refuse_files;").has_value());
  EXPECT_EQ(create("q-2").status, 200);
}

}  // namespace
}  // namespace kovrin::app
