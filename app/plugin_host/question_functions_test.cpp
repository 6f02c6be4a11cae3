/*
 * Tests the three question functions against a real library on disk, both called directly and
 * through a WebAssembly plug-in that forwards its input to them. The fixture fills the library
 * with questions whose id prefix tells their subject, so the order and grouping of search hits can
 * be read from the ids alone. The saving tests compare files byte for byte, and the refusal tests
 * also check that nothing was written. Error texts are compared in full or by their start, since
 * plug-ins receive them as plain strings.
 */
#include "app/plugin_host/question_functions.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/plugin_host/testing/host_calls_plugin.hpp"
#include "app/questions/testing/question_library.hpp"
#include "base/json/reader.hpp"
#include "base/json/writer.hpp"

namespace kovrin::app {
namespace {

namespace fs = std::filesystem;
using kovrin::testing::read_file;
using ::testing::StartsWith;

// A question of `subject` (none: no subject line) holding `body`.
std::string source(const std::string& id, const std::string& subject, const std::string& body) {
  // An empty subject drops the whole line instead of leaving a blank value, which gives a question
  // without a subject.
  return "%%KOVRIN-META v=0.1\n%% id: " + id + "\n%% type: 解答题\n" +
         (subject.empty() ? "" : "%% subject: " + subject + "\n") +
         "%%END-META\n\\begin{question}\n" + body + "\n\\end{question}\n";
}

// The raw text the index keeps of a source, as a JSON string (the source trimmed).
std::string stored_json(const std::string& src) {
  // Cuts the line feeds at the end, so "a\n" becomes "a", and returns the text quoted and escaped,
  // ready to be spliced into an expected reply.
  return *json::to_text(json::Value(src.substr(0, src.find_last_not_of('\n') + 1)));
}

// The ids of a {"questions":[…]} reply, in order.
std::vector<std::string> ids_of(const std::string& reply) {
  auto v = json::parse(reply);
  EXPECT_TRUE(v.has_value()) << reply;
  std::vector<std::string> ids;
  // A failed EXPECT does not stop the function, so it returns here before reading a value that is
  // not there.
  if (!v) return ids;
  const json::Value* list = v->find("questions");
  EXPECT_NE(list, nullptr) << reply;
  if (!list) return ids;
  for (const json::Value& q : list->as_array()) ids.push_back(q.find("qid")->as_string());
  return ids;
}

class QuestionFunctions : public testing::QuestionLibrary {
 protected:
  void SetUp() override {
    testing::QuestionLibrary::SetUp();
    // 数学 70, 物理 40, then one each of 化学 and of no subject: subject_counts gives 数学,
    // 物理, then "" before 化学 (equal counts by subject text).
    for (int i = 1; i <= 70; ++i)
      put(id("m", i), source(id("m", i), "数学", "函数 第" + std::to_string(i)));
    for (int i = 1; i <= 40; ++i) put(id("p", i), source(id("p", i), "物理", "函数 力学"));
    put("c-1", source("c-1", "化学", "函数 反应"));
    put("n-1", source("n-1", "", "函数 孤题"));
    // Runs after the last put, so that all 112 questions (70 + 40 + 1 + 1) are on disk when the
    // library is scanned.
    scan();
  }
  // id("m", 7) is "m-7". The first letter stands for the subject, and runs() counts by it.
  static std::string id(const char* p, int i) { return std::string(p) + "-" + std::to_string(i); }

  // Grants both question permissions unless a test passes fewer, with the fixture's library as
  // lib_path.
  HostContext context(std::vector<std::string> perms = {"question.read", "question.write"}) {
    return make_host_context(dir.path() / "plugins", "a-plug", root.string(), std::move(perms));
  }
  std::vector<std::string> search_ids(const std::string& args) {
    auto r = question_search(context(), args);
    // Keeps a failed search apart from one without hits: both return an empty list, but only the
    // failure is reported here.
    EXPECT_TRUE(r) << args << ": " << r.error();
    return r ? ids_of(*r) : std::vector<std::string>{};
  }
  // How many of `ids` begin with `prefix`, and whether they come as one run.
  static std::vector<std::pair<char, int>> runs(const std::vector<std::string>& ids) {
    std::vector<std::pair<char, int>> out;
    for (const std::string& i : ids) {
      // A change of first letter opens a new pair at zero, which the next line counts up. Ids m,
      // m, p give {m,2},{p,1}, while m, p, m gives three pairs, so subjects that are mixed up show
      // as extra runs.
      if (out.empty() || out.back().first != i[0]) out.push_back({i[0], 0});
      ++out.back().second;
    }
    return out;
  }
};

TEST_F(QuestionFunctions, SearchWithoutSubjectGroupsBySubjectLargestFirstAtMostAHundred) {
  using R = std::vector<std::pair<char, int>>;
  // Without a limit 20 hits come back, all from the largest subject.
  EXPECT_EQ(runs(search_ids(R"({"query":"函数"})")), (R{{'m', 20}}));
  // 75 takes all 70 of the first subject and fills up with 5 of the second.
  EXPECT_EQ(runs(search_ids(R"({"query":"函数","limit":75})")), (R{{'m', 70}, {'p', 5}}));
  // 500 is cut to 100 hits: 70 of the first subject and 30 of the second.
  EXPECT_EQ(runs(search_ids(R"({"query":"函数","limit":500})")), (R{{'m', 70}, {'p', 30}}));
  // Null counts as absent, so the default of 20 applies, and the unknown key x does no harm.
  EXPECT_EQ(runs(search_ids(R"({"query":"函数","subject":null,"limit":null,"x":[1]})")),
            (R{{'m', 20}}));
  EXPECT_EQ(runs(search_ids(R"({"query":"函数","subject":"物理","limit":3})")), (R{{'p', 3}}));
  // A limit of zero means no hits; it must not be taken for a missing limit and become 20.
  EXPECT_EQ(search_ids(R"({"query":"函数","limit":0})"), std::vector<std::string>{});
  EXPECT_EQ(search_ids(R"({"query":"函数","subject":"物理","limit":0})"),
            std::vector<std::string>{});
  // A question without a subject is found too: the index files it under the empty subject,
  // which subject_counts lists.
  EXPECT_EQ(search_ids(R"({"query":"孤题"})"), std::vector<std::string>{"n-1"});
  // Every question holds the second word but only c-1 holds the first, so a single hit shows that
  // both words must match, in whatever order they stand.
  EXPECT_EQ(search_ids(R"({"query":"反应 函数"})"), std::vector<std::string>{"c-1"});

  auto one = question_search(context(), R"({"query":"孤题"})");
  ASSERT_TRUE(one);
  EXPECT_EQ(*one, R"({"questions":[{"qid":"n-1","raw":)" +
                      stored_json(source("n-1", "", "函数 孤题")) + "}]}");
}

TEST_F(QuestionFunctions, SearchArgumentsAreRead) {
  // The array case lists its values in field order and starts with a blank, so it is refused only
  // if the check for an opening bracket skips white space first.
  const struct {
    const char* args;
    const char* reason_start;
  } cases[] = {
      {R"({"subject":"数学"})", "missing field `query`"},
      {R"({"query":"a","limit":-1})", "invalid value: integer `-1`"},
      {R"({"query":"a","limit":2.5})", "invalid type: floating point `2.5`"},
      {R"({"query":"a","query":"b"})", "duplicate field `query`"},
      {R"({"query":"a"} x)", "trailing characters"},
      {R"({"query":1})", "invalid type: integer `1`"},
      {"not json", "expected"},
      {R"( ["函数", null, 5])", "invalid type: sequence, expected struct QuestionSearchArgs"},
  };
  // Only the start of the reason is compared, which leaves the rest of the reader's wording free
  // to change.
  for (const auto& c : cases) {
    auto r = question_search(context(), c.args);
    ASSERT_FALSE(r) << c.args;
    EXPECT_THAT(r.error(), StartsWith(std::string("E-PLUGIN-IO: question_search 参数解析失败：") +
                                      c.reason_start))
        << c.args;
  }
}

TEST_F(QuestionFunctions, CPluginGetsSearchesAndSavesThroughTheStore) {
  testing::HostCallsPlugin plugin(context());
  auto got = plugin.call("question_get", "c-1");
  ASSERT_TRUE(got.ok) << got.error;
  EXPECT_EQ(got.output, R"({"question":{"qid":"c-1","raw":)" +
                            stored_json(source("c-1", "化学", "函数 反应")) + "}}");
  // An unknown id comes back through the plug-in as a normal reply, not as a failed call.
  EXPECT_EQ(plugin.call("question_get", "nope").output, R"({"question":null})");
  EXPECT_EQ(ids_of(plugin.call("question_search", R"({"query":"孤题"})").output),
            std::vector<std::string>{"n-1"});

  // The added word occurs in no other question, so the search for it below finds c-1 only if the
  // save also updated the index.
  const std::string edited = source("c-1", "化学", "函数 反应 改");
  // The plug-in splits at the first line feed only: "c-1" becomes the id and the source keeps its
  // own line feeds.
  auto saved = plugin.call("question_save", "c-1\n" + edited);
  ASSERT_TRUE(saved.ok) << saved.error;
  // The plug-in's own text, since the host's save function returns no value.
  EXPECT_EQ(saved.output, "done");
  EXPECT_EQ(read_file(root / testing::item_path("c-1")), edited);
  EXPECT_EQ(ids_of(plugin.call("question_search", R"({"query":"改"})").output),
            std::vector<std::string>{"c-1"});
}

TEST_F(QuestionFunctions, SaveOfAnInvalidSourceReturnsTheStoresTextAndWritesNothing) {
  testing::HostCallsPlugin plugin(context());
  const std::string before = read_file(root / testing::item_path("m-1"));
  // Counts the regular files outside the .index folder, so a stray file anywhere else in the
  // library changes the result. The comparison adds 1 or 0 for each path.
  const auto tree_size = [&] {
    std::size_t n = 0;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it)
      n += it->is_regular_file() && it->path().string().find("/.index/") == std::string::npos;
    return n;
  };
  const std::size_t files_before = tree_size();
  // Four refusals in turn: a source without a subject, a META id that differs from the id to save,
  // a second question after the first, and an id the library does not hold, because a save never
  // creates a question.
  const struct {
    std::string input;
    std::string error_start;
  } cases[] = {
      // No subject: a lint error.
      {"m-1\n" + source("m-1", "", "函数 改"), "E-FILE-LINT: 保存的内容含有 lint error（"},
      {"m-1\n" + source("m-9", "数学", "函数"), "E-FILE-MISSINGID: 新内容的 META id 是 `m-9`"},
      {"m-1\n" + source("m-1", "数学", "一") + "\\begin{question}\n二\n\\end{question}\n",
       "E-FILE-MULTI-Q: "},
      {"zz-1\n" + source("zz-1", "数学", "新"), "E-CMD-IO: 题库中找不到 id zz-1"},
  };
  for (const auto& c : cases) {
    auto r = plugin.call("question_save", c.input);
    ASSERT_FALSE(r.ok) << c.input;
    EXPECT_THAT(r.error, StartsWith(c.error_start));
  }
  // Checked after all four attempts: the bytes of m-1 are unchanged, and no backup folder was made
  // for it either.
  EXPECT_EQ(read_file(root / testing::item_path("m-1")), before);
  EXPECT_FALSE(fs::exists(root / ".index" / "backup" / "m-1"));
  EXPECT_FALSE(exists(testing::item_path("zz-1")));
  EXPECT_EQ(tree_size(), files_before);
}

TEST_F(QuestionFunctions, EachFunctionNeedsItsOwnPermission) {
  // Holds the write permission alone, so the save below also shows that writing does not depend on
  // being allowed to read.
  testing::HostCallsPlugin writer(context({"question.write"}));
  auto get = writer.call("question_get", "m-1");
  ASSERT_FALSE(get.ok);
  EXPECT_EQ(get.error, "E-PLUGIN-PERM-DENIED: question_get 需要 question.read 权限");
  auto search = writer.call("question_search", R"({"query":"函数"})");
  ASSERT_FALSE(search.ok);
  EXPECT_EQ(search.error, "E-PLUGIN-PERM-DENIED: question_search 需要 question.read 权限");
  const std::string edited = source("m-1", "数学", "函数 写者");
  ASSERT_TRUE(writer.call("question_save", "m-1\n" + edited).ok);
  EXPECT_EQ(read_file(root / testing::item_path("m-1")), edited);

  testing::HostCallsPlugin reader(context({"question.read"}));
  auto save = reader.call("question_save", "m-1\n" + source("m-1", "数学", "读者"));
  ASSERT_FALSE(save.ok);
  EXPECT_EQ(save.error, "E-PLUGIN-PERM-DENIED: question_save 需要 question.write 权限");
  // Still the writer's text from above, so the refused save left the file alone.
  EXPECT_EQ(read_file(root / testing::item_path("m-1")), edited);
}

TEST_F(QuestionFunctions, AnUnopenableIndexIsReported) {
  HostContext ctx = context();
  ctx.lib_path = (dir.path() / "no-such-library" / "deeper").string();
  fs::create_directories(dir.path() / "no-such-library");
  // A regular file stands where the library folder should be. The path is absolute and so gets
  // past the root check, and the failure comes from opening the index.
  kovrin::testing::write_file(dir.path() / "no-such-library" / "deeper", "a file, not a folder");
  auto r = question_get(ctx, "m-1");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), StartsWith("E-PLUGIN-IO: 打开题库索引失败："));
}

// With no library open the window hands the plug-in an empty root: each question function
// fails with the library named as what is missing, from a back end as from a direct call, and
// nothing is made under the working folder (where an index of the empty root would go) nor in
// the library. A relative root fails the same way.
TEST_F(QuestionFunctions, WithoutALibraryEachFunctionFailsAndTouchesNoFile) {
  const fs::path cwd = dir.path() / "working-folder";
  fs::create_directories(cwd);
  const fs::path was = fs::current_path();
  // The working folder belongs to the whole process. It is set to an empty folder so that anything
  // created under a relative or empty root would show up there. The checks up to the restore below
  // are EXPECTs, because an ASSERT would return early and leave later tests in this folder.
  fs::current_path(cwd);
  const std::string none = "E-PLUGIN-IO: 当前没有打开的题库，插件无法读写题目：请先打开一个题库";
  const std::string edited = source("m-1", "数学", "函数 无库");
  for (const std::string& lib : {std::string(), std::string("lib")}) {
    HostContext ctx = context();
    ctx.lib_path = lib;
    const std::string want =
        lib.empty() ? none
                    : "E-PLUGIN-IO: 题库路径 lib 不是绝对路径，插件无法读写题目：请先打开一个题库";
    auto got = question_get(ctx, "m-1");
    // Reduces success and failure to one string, so an unexpected success fails the comparison and
    // prints its reply.
    EXPECT_EQ(got ? *got : got.error(), want) << lib;
    auto found = question_search(ctx, R"({"query":"函数"})");
    EXPECT_EQ(found ? *found : found.error(), want) << lib;
    auto saved = question_save(ctx, "m-1", edited);
    EXPECT_EQ(saved ? "saved" : saved.error(), want) << lib;
    testing::HostCallsPlugin plugin(ctx);
    // The pairs must all have the same type for the braced list to be deduced, hence the
    // std::string around the literals.
    for (const auto& [fn, arg] : {std::pair{"question_get", std::string("m-1")},
                                  std::pair{"question_search", std::string(R"({"query":"函"})")},
                                  std::pair{"question_save", "m-1\n" + edited}}) {
      auto call = plugin.call(fn, arg);
      EXPECT_FALSE(call.ok) << fn;
      EXPECT_EQ(call.error, want) << fn;
    }
  }
  // Restored before the checks below.
  fs::current_path(was);
  EXPECT_TRUE(fs::is_empty(cwd)) << "something was made under the working folder";
  // Still the text written by SetUp, so none of the refused saves reached the open library.
  EXPECT_EQ(read_file(root / testing::item_path("m-1")), source("m-1", "数学", "函数 第1"));
  EXPECT_FALSE(fs::exists(root / ".index" / "backup" / "m-1"));
}

}  // namespace
}  // namespace kovrin::app
