/*
 * Checks the loading of sources by id on an index that each test gets afresh, with a and b live
 * and gone marked deleted. Expected texts come straight from the docs table, and a statement trace
 * shows how many queries a call runs and how many ids each carries.
 */
#include "app/questions/question_raws.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <unordered_set>

#include "app/index/queries.hpp"
#include "app/index/testing/index_test_util.hpp"
#include "app/index/testing/statement_trace.hpp"

namespace kovrin::app {
namespace {

using testutil::question;
using testutil::StatementTrace;

std::string key_of(std::string_view id) { return "items/" + std::string(id) + ".q/source.kvq"; }

class RawLibrary : public testutil::IndexFixture {
 protected:
  void SetUp() override {
    IndexFixture::SetUp();
    add("a", "\\begin{question}\n甲\n\\end{question}\n");
    add("b", "\\begin{question}\n乙\t\"引号\" \\\\ 反斜杠\n\\end{question}\n");
    add("gone", "\\begin{question}\n丙\n\\end{question}\n");
    // The deletion mark a scan that no longer sees the file gives it.
    const std::vector<std::string> seen{key_of("a"), key_of("b")};
    auto r = tombstone_files(*index, seen, std::unordered_set<std::string>{key_of("gone")});
    ASSERT_TRUE(r.has_value()) << r.error();
  }
  void add(std::string_view id, std::string_view body) {
    auto r = put(key_of(id), question({"id: " + std::string(id), "subject: 数学"}, body));
    ASSERT_TRUE(r.has_value()) << r.error();
  }
  // Reads the row without the loader under test; the id is pasted into the SQL, so it must hold no
  // quote.
  std::string raw_of(std::string_view id) {
    return testutil::value(conn(), "SELECT raw FROM docs WHERE qid='" + std::string(id) + "'");
  }
  std::vector<std::string> ids_of(const std::vector<QuestionRaw>& raws) {
    std::vector<std::string> out;
    for (const auto& r : raws) out.push_back(r.qid);
    return out;
  }
};

TEST_F(RawLibrary, RequestOrderRepeatsKeptMissingAndDeletedLeftOut) {
  // x was never added, gone is marked deleted and A differs from a only in case, so all three must
  // drop out.
  auto r = load_question_raws(*index, std::vector<std::string>{"b", "a", "b", "x", "gone", "A"});
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r,
            (std::vector<QuestionRaw>{{"b", raw_of("b")}, {"a", raw_of("a")}, {"b", raw_of("b")}}));
  // The check above compares the loader with the table; this one pins the table's text itself,
  // which ends without the newline the body was added with.
  EXPECT_EQ(raw_of("a"),
            question({"id: a", "subject: 数学"}, "\\begin{question}\n甲\n\\end{question}"));
}

TEST_F(RawLibrary, EmptyRequestRunsNoStatement) {
  // Traced only from here, so the statements that filled the index do not count.
  StatementTrace trace(conn());
  auto r = load_question_raws(*index, {});
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->empty());
  EXPECT_TRUE(trace.statements.empty());
}

TEST_F(RawLibrary, IdsGoInStatementsOfAtMost500) {
  std::vector<std::string> ids;
  for (int i = 0; i < 499; ++i) ids.push_back("missing-" + std::to_string(i));
  ids.push_back("a");  // 500th
  ids.push_back("b");  // 501st: the second statement
  // Shifts the others by one and makes 502 ids: this b and the 499 missing ones fill the first
  // statement, a and the last b go in the second.
  ids.insert(ids.begin(), "b");
  StatementTrace trace(conn());
  auto r = load_question_raws(*index, ids);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(ids_of(*r), (std::vector<std::string>{"b", "a", "b"}));
  std::vector<std::size_t> placeholders;
  for (const auto& s : trace.statements)
    if (s.starts_with("SELECT qid, raw FROM docs WHERE qid IN ("))
      placeholders.push_back(static_cast<std::size_t>(std::count(s.begin(), s.end(), '?')));
  EXPECT_EQ(placeholders, (std::vector<std::size_t>{500, 2}));
}

}  // namespace
}  // namespace kovrin::app
