/*
 * Checks the facet counts at three levels: the count functions on an open index, the two commands
 * that wrap them as JSON, and the sorting and SQL clause helpers alone. Most index tests share one
 * library of seven small questions, so each expected number can be traced to the questions set up
 * there. The command tests move the fixture's index into a SearchState, so whatever they need from
 * the fixture's connection has to be done first. A changed or added question shifts the expected
 * figures of several tests at once.
 */
#include "app/search/facets.hpp"

#include <gtest/gtest.h>

#include "app/search/testing/search_test_util.hpp"
#include "base/json/writer.hpp"

namespace kovrin::app {
namespace {

using searchtest::SearchFixture;
using testutil::exec;

const std::string kBody = "\\begin{question}\n题干\n\\end{question}\n";

// Joins code, message key and detail so that one comparison checks all three; an error of another
// kind yields a marker text that matches no expectation.
std::string command_detail(const AppError& e) {
  const auto* c = std::get_if<AppError::Command>(&e.value);
  return c ? c->code + " " + c->message_key + " " + c->detail : "<not a command error>";
}

std::string text_of(const json::Value& v) { return json::to_text(v).value_or("<unwritable>"); }

// f1..f6 live, f7 (数学) in a deleted file. Tags B, A and C occur 3, 3 and 5 times in 数学.
class FacetLibrary : public SearchFixture {
 protected:
  void SetUp() override {
    SearchFixture::SetUp();
    // The spaces around this source are dropped in counting, so f1 and f2 together give 期中 a count
    // of 2.
    add("f1",
        {"subject: 数学", "chapter: 函数", "tags: [B, A, C]", "source: \" 期中 \"",
         "points: [导数, 极值]"},
        kBody);
    add("f2",
        {"subject: 数学", "chapter: 函数", "tags: [B, A, C]", "source: 期中", "points: [导数]"},
        kBody);
    // Repeated tags count per occurrence: C gets 1 + 1 + 3 = 5 over f1 to f3, though only three
    // questions carry it.
    add("f3",
        {"subject: 数学", "chapter: 数列", "tags: [B, A, C, C, C]", "source: 月考",
         "points: [数列]"},
        kBody);
    // Without chapter and tags, f4 alone supplies the unchaptered and untagged totals; its source
    // is only white space and adds no entry.
    add("f4", {"subject: 数学", "source: \"\u3000 \""}, kBody);
    // No subject line puts f5 under the empty subject. Its tag keeps the leading space, so it is
    // listed apart from A.
    add("f5", {"chapter: 杂项", "tags: [\" A\"]"}, kBody);
    add("f6", {"subject: 物理", "chapter: 力学", "tags: [A]", "source: 期中", "points: [力]"},
        kBody);
    add("f7", {"subject: 数学", "chapter: 函数", "tags: [A]", "source: 期中", "points: [导数]"},
        kBody);
    tombstone({"f7"});
  }

  FacetsResult facets(std::optional<std::string> subject, std::vector<std::string> ids) {
    auto r = compute_facets(*index, subject, ids);
    // The streamed r.error() is evaluated only when the check fails, so it is not read from a
    // result that holds a value.
    EXPECT_TRUE(r.has_value()) << r.error();
    return r.value_or(FacetsResult{});
  }
};

TEST_F(FacetLibrary, SubjectCounts) {
  auto r = subject_counts(*index);
  ASSERT_TRUE(r.has_value()) << r.error();
  // The empty name precedes 物理 because both count 1 and the empty string sorts first.
  EXPECT_EQ(*r, (std::vector<NameCount>{{"数学", 4}, {"", 1}, {"物理", 1}}));
}

TEST_F(FacetLibrary, OneSubject) {
  FacetsResult e;
  e.chapters = {{"函数", 2}, {"数列", 1}};
  e.tags = {{"C", 5}, {"A", 3}, {"B", 3}};
  e.sources = {{"期中", 2}, {"月考", 1}};
  e.points = {{"导数", 2}, {"数列", 1}, {"极值", 1}};
  e.counts = {4, 1, 1, 0};
  EXPECT_EQ(facets("数学", {}), e);
}

TEST_F(FacetLibrary, ExcludedIdsLeaveTheListsAndCountInTrash) {
  FacetsResult e;
  e.chapters = {{"函数", 1}, {"数列", 1}};
  e.tags = {{"C", 4}, {"A", 2}, {"B", 2}};
  e.sources = {{"月考", 1}, {"期中", 1}};
  // 极值 occurs only in f1, so excluding f1 removes the entry instead of leaving it at zero.
  e.points = {{"导数", 1}, {"数列", 1}};
  // f4 has no tags and counts in trash only; f6 is of another subject, nope is not indexed,
  // f7's file is deleted, and f1 listed twice counts once.
  e.counts = {2, 0, 0, 2};
  EXPECT_EQ(facets("数学", {"f4", "f1", "f6", "nope", "f7", "f1"}), e);
}

TEST_F(FacetLibrary, EverySubject) {
  FacetsResult e;
  // Chapters follow byte order and not count, so 力学 with 1 stands between the others regardless of
  // size.
  e.chapters = {{"函数", 2}, {"力学", 1}, {"数列", 1}, {"杂项", 1}};
  e.tags = {{"C", 5}, {"A", 4}, {"B", 3}, {" A", 1}};
  e.sources = {{"期中", 3}, {"月考", 1}};
  e.points = {{"导数", 2}, {"力", 1}, {"数列", 1}, {"极值", 1}};
  e.counts = {6, 1, 1, 0};
  EXPECT_EQ(facets(std::nullopt, {}), e);
}

TEST_F(FacetLibrary, EmptySubjectIsAValue) {
  FacetsResult e;
  e.chapters = {{"杂项", 1}};
  e.tags = {{" A", 1}};
  e.counts = {1, 0, 0, 0};
  // An empty string selects the questions without a subject, while nullopt selects every subject.
  EXPECT_EQ(facets("", {}), e);
  EXPECT_EQ(facets("化学", {"f1"}), FacetsResult{});
}

TEST_F(FacetLibrary, ExclusionListIsBoundNotSpliced) {
  FacetsResult r = facets("数学", {"f1') OR 1=1 --", "f2"});
  // The quoted text equals no id, so only f2 is excluded: f1, f3 and f4 remain, and trash is 1.
  EXPECT_EQ(r.counts, (FolderCounts{3, 1, 1, 1}));
}

TEST_F(FacetLibrary, CommandsReplyWithJson) {
  SearchState state(std::move(index));
  auto subjects = subjects_command(state);
  ASSERT_TRUE(subjects.has_value());
  EXPECT_EQ(text_of(*subjects),
            R"([{"name":"数学","count":4},{"name":"","count":1},{"name":"物理","count":1}])");
  auto f = facets_command(state, std::string("物理"), {});
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(text_of(*f),
            R"({"chapters":[{"path":"力学","count":1}],"tags":[{"name":"A","count":1}],)"
            R"("sources":[{"name":"期中","count":1}],"points":[{"name":"力","count":1}],)"
            R"("counts":{"all":1,"unchaptered":0,"untagged":0,"trash":0}})");
}

using EmptyLibrary = SearchFixture;

TEST_F(EmptyLibrary, EmptyIndexGivesEmptyListsAndZeros) {
  SearchState state(std::move(index));
  auto subjects = subjects_command(state);
  ASSERT_TRUE(subjects.has_value());
  EXPECT_EQ(text_of(*subjects), "[]");
  auto f = facets_command(state, std::nullopt, {"x"});
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(text_of(*f), R"({"chapters":[],"tags":[],"sources":[],"points":[],)"
                         R"("counts":{"all":0,"unchaptered":0,"untagged":0,"trash":0}})");
}

TEST_F(EmptyLibrary, DatabaseFailureIsACommandError) {
  // The table is dropped while the fixture still holds the index, before the move into the state.
  exec(conn(), "DROP TABLE docs");
  SearchState state(std::move(index));
  auto f = facets_command(state, std::nullopt, {});
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(command_detail(f.error()), "E-CMD-IO errors.cmd.io no such table: docs");
  // The subject list does not read docs.
  EXPECT_TRUE(subjects_command(state).has_value());
}

TEST(FacetCommands, NoIndexYet) {
  SearchState state;
  auto s = subjects_command(state);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(command_detail(s.error()), "E-CMD-IO errors.cmd.io 题库尚未加载");
  auto f = facets_command(state, std::nullopt, {});
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(command_detail(f.error()), "E-CMD-IO errors.cmd.io 题库尚未加载");
}

TEST(FacetPieces, SortedNameCounts) {
  const std::map<std::string, std::int64_t> m = {{"函数", 2}, {"三角函数", 2}, {"z", 2},
                                                 {"a", 1},    {"ab", 1},       {"b", 7}};
  // Among the three entries counting 2, z starts with byte 7A, 三 with E4 and 函 with E5; a precedes
  // ab as its prefix.
  EXPECT_EQ(sorted_name_counts(m),
            (std::vector<NameCount>{
                {"b", 7}, {"z", 2}, {"三角函数", 2}, {"函数", 2}, {"a", 1}, {"ab", 1}}));
}

TEST(FacetPieces, ClauseHelpers) {
  std::string sql = "x";
  std::vector<SqlParam> params;
  // An empty list must append nothing, leaving the statement and its parameters untouched.
  push_exclude_ids_clause(sql, params, std::vector<std::string>{});
  EXPECT_EQ(sql, "x");
  push_exclude_ids_clause(sql, params, std::vector<std::string>{"a", "b"});
  EXPECT_EQ(sql, "x AND qid NOT IN (?,?)");
  EXPECT_EQ(params, (std::vector<SqlParam>{std::string("a"), std::string("b")}));
  push_not_tombstoned_clause(sql);
  EXPECT_EQ(sql,
            "x AND qid NOT IN (?,?) AND src_file NOT IN (SELECT path FROM files WHERE "
            "tombstoned=1)");
}

}  // namespace
}  // namespace kovrin::app
