#include "app/search/question_raws.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "app/search/testing/search_test_util.hpp"
#include "base/json/writer.hpp"

namespace kovrin::app {
namespace {

using searchtest::SearchFixture;
using searchtest::StatementTrace;
using testutil::exec;
using testutil::question;

std::string command_detail(const AppError& e) {
  const auto* c = std::get_if<AppError::Command>(&e.value);
  return c ? c->code + " " + c->message_key + " " + c->detail : "<not a command error>";
}

class RawLibrary : public SearchFixture {
 protected:
  void SetUp() override {
    SearchFixture::SetUp();
    add("a", {"subject: 数学"}, "\\begin{question}\n甲\n\\end{question}\n");
    add("b", {"subject: 数学"}, "\\begin{question}\n乙\t\"引号\" \\\\ 反斜杠\n\\end{question}\n");
    add("gone", {"subject: 数学"}, "\\begin{question}\n丙\n\\end{question}\n");
    tombstone({"gone"});
  }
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
  auto r = load_question_raws(*index, std::vector<std::string>{"b", "a", "b", "x", "gone", "A"});
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r,
            (std::vector<QuestionRaw>{{"b", raw_of("b")}, {"a", raw_of("a")}, {"b", raw_of("b")}}));
  EXPECT_EQ(raw_of("a"),
            question({"id: a", "subject: 数学"}, "\\begin{question}\n甲\n\\end{question}"));
}

TEST_F(RawLibrary, EmptyRequestRunsNoStatement) {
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

TEST_F(RawLibrary, CommandRepliesWithCompactJson) {
  SearchState state(std::move(index));
  auto reply = get_questions_command(state, {"b", "x", "a"});
  ASSERT_TRUE(reply.has_value());
  const std::string b_raw =
      "%%KOVRIN-META v=0.1\n%% id: b\n%% subject: 数学\n%%END-META\n\\begin{question}\n乙\t"
      "\"引号\" \\\\ 反斜杠\n\\end{question}";
  std::string expected = "[{\"qid\":\"b\",\"raw\":";
  json::append_quoted(expected, b_raw);
  expected += "},{\"qid\":\"a\",\"raw\":";
  json::append_quoted(expected,
                      "%%KOVRIN-META v=0.1\n%% id: a\n%% subject: 数学\n%%END-META\n"
                      "\\begin{question}\n甲\n\\end{question}");
  expected += "}]";
  EXPECT_EQ(json::to_text(*reply).value_or(""), expected);
  EXPECT_NE(expected.find("乙\\t\\\"引号\\\" \\\\\\\\ 反斜杠"), std::string::npos);

  auto none = get_questions_command(state, {});
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(json::to_text(*none).value_or(""), "[]");
}

TEST_F(RawLibrary, DatabaseFailureIsACommandError) {
  exec(conn(), "DROP TABLE files");
  SearchState state(std::move(index));
  auto reply = get_questions_command(state, {"a"});
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(command_detail(reply.error()), "E-CMD-IO errors.cmd.io no such table: files");
}

TEST(QuestionRawCommand, NoIndexFailsEvenForNoIds) {
  SearchState state;
  auto reply = get_questions_command(state, {});
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(command_detail(reply.error()), "E-CMD-IO errors.cmd.io 题库尚未加载");
}

TEST(QuestionRawCommand, SerializedRecord) {
  EXPECT_EQ(json::to_text(serialize_question_raw({"q-1", "题\n"})).value_or(""),
            R"({"qid":"q-1","raw":"题\n"})");
}

}  // namespace
}  // namespace kovrin::app
