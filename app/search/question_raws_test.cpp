/*
 * Checks the exact JSON text and error text of the get_questions command. The fixture tests fill a
 * small library, then move its index into a SearchState, which the command reads through. The
 * other two need no library: one uses a state without an index, the other serializes a record
 * directly.
 */
#include "app/search/question_raws.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "app/search/testing/search_test_util.hpp"
#include "base/json/writer.hpp"

namespace kovrin::app {
namespace {

using searchtest::SearchFixture;
using testutil::exec;

// Joins code, message key and detail so that one comparison covers all three; another kind of
// error gives a fixed text that matches no expectation.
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
};

TEST_F(RawLibrary, CommandRepliesWithCompactJson) {
  SearchState state(std::move(index));
  // The ids are out of insertion order and "x" was never added: the reply follows the request and
  // leaves "x" out.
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
  // The expected text comes from append_quoted itself, so this pins the escapes by hand: the tab
  // becomes \t, and two backslashes become four.
  EXPECT_NE(expected.find("乙\\t\\\"引号\\\" \\\\\\\\ 反斜杠"), std::string::npos);

  auto none = get_questions_command(state, {});
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(json::to_text(*none).value_or(""), "[]");
}

TEST_F(RawLibrary, DatabaseFailureIsACommandError) {
  // Must precede the move below, which hands the fixture's index to the state.
  exec(conn(), "DROP TABLE files");
  SearchState state(std::move(index));
  auto reply = get_questions_command(state, {"a"});
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(command_detail(reply.error()), "E-CMD-IO errors.cmd.io no such table: files");
}

TEST(QuestionRawCommand, NoIndexFailsEvenForNoIds) {
  SearchState state;
  // With an open index an empty list gives [], so this error comes from the missing index alone.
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
