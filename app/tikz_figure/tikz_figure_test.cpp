/*
 * Checks the reply parsing and the repair prompt with fixed strings; no TeX runs here. The parsing
 * tests walk tables of replies, each paired with the text or the exact error message wanted, so a
 * reworded message fails them as surely as a changed rule. Picture cases pass through figure_json,
 * so the parser meets properly escaped JSON.
 */
#include "app/tikz_figure/tikz_figure.hpp"

#include <gtest/gtest.h>

#include "base/json/writer.hpp"

namespace kovrin::app {
namespace {

const std::string kPicture = "\\begin{tikzpicture}\\draw (0,0) -- (1,1);\\end{tikzpicture}";

// {"<key>": "<code>"} as a model would answer it.
std::string figure_json(const std::string& key, const std::string& code) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key(key);
  // TeX code brings backslashes and newlines, which a JSON string holds only in escaped form; the
  // parser must give them back unchanged.
  w.string(code);
  w.end_object();
  return out;
}

TEST(TikzReplies, TheJsonObjectIsCutOutOfTheReply) {
  struct Case {
    const char* reply;
    std::expected<std::string, std::string> expected;
  };
  // The fenced reply ends in a stray "}" that would be the last brace if the fence did not bound
  // the search. In "} 然后 {" the last "}" comes before the first "{", which leaves an empty object.
  const Case cases[] = {
      {"好的 {\"a\":1} 以上", "{\"a\":1}"},
      {"```json\n{\"a\":{\"b\":2}}\n```\n后记 }", "{\"a\":{\"b\":2}}"},
      {"```JSON {\"a\":1}```", "{\"a\":1}"},
      {"```json\n{\"a\":1}", std::unexpected("TikZ JSON 代码块未闭合")},
      {"没有对象", std::unexpected("TikZ 响应缺少 JSON 对象")},
      {"{ 没有结束", std::unexpected("TikZ 响应缺少 JSON 结束符")},
      {"} 然后 {", std::unexpected("TikZ JSON 对象为空")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    EXPECT_EQ(extract_tikz_json(c.reply), c.expected);
  }
}

TEST(TikzReplies, ATikzCandidateIsExactlyOnePicture) {
  // The two environment tags take 19 + 17 = 36 characters, so 11964 of filler lands exactly on the
  // limit.
  const std::string body =
      "\\begin{tikzpicture}" + std::string(12000 - 36, 'x') + "\\end{tikzpicture}";
  ASSERT_EQ(body.size(), 12000u - 36 + 36);
  struct Case {
    std::string reply;
    std::expected<std::string, std::string> expected;
  };
  const std::string two = kPicture + kPicture;
  // The body with "y" added breaks two rules, 12001 characters and text after the environment; the
  // length message must win.
  const Case cases[] = {
      {figure_json("tikz", "  " + kPicture + "\n"), kPicture},
      {figure_json("tikz", body), body},
      {figure_json("tikz", body + "y"), std::unexpected("TikZ 代码超过 12000 个字符上限")},
      {figure_json("tikz", two), std::unexpected("TikZ 必须且只能包含一个 tikzpicture 环境")},
      {figure_json("tikz", "\\begin{tikzpicture}\\end{tikzpicture}"),
       std::unexpected("TikZ 只能是完整的 tikzpicture 环境，不能包含外层文档内容")},
      {figure_json("tikz", "\\documentclass{article}\n" + kPicture),
       std::unexpected("TikZ 只能是完整的 tikzpicture 环境，不能包含外层文档内容")},
      {figure_json("tikz", kPicture + " tail"),
       std::unexpected("TikZ 只能是完整的 tikzpicture 环境，不能包含外层文档内容")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply.substr(0, 80));
    auto got = parse_tikz_candidate(c.reply);
    if (c.expected) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(got->tikz, *c.expected);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), c.expected.error());
    }
  }
  // This is well-formed JSON whose field has the wrong type. Only the start of the message is
  // compared.
  auto not_json = parse_tikz_candidate("{\"tikz\": 3}");
  ASSERT_FALSE(not_json);
  EXPECT_TRUE(not_json.error().starts_with("TikZ 响应不是合法 JSON：invalid type"));
}

TEST(TikzReplies, TheRepairPromptCarriesCodeAndCutDiagnosis) {
  EXPECT_EQ(build_tikz_repair_prompt("画一个圆", "C", "D"),
            "画一个圆\n\n上一次候选图形代码：\nC\n\n编译诊断：\nD\n请只返回修复后的 JSON。");
  std::string long_diag;
  for (int i = 0; i < 5000; ++i) long_diag += "错";
  EXPECT_EQ(build_tikz_repair_prompt("P", "C", long_diag),
            "P\n\n上一次候选图形代码：\nC\n\n编译诊断：\n" + first_chars(long_diag, 4000) +
                "\n请只返回修复后的 JSON。");
  // Each "错" is three bytes in UTF-8, so 4000 characters make 12000 bytes: the cut counts
  // characters and splits none.
  EXPECT_EQ(first_chars(long_diag, 4000).size(), 12000u);
}

}  // namespace
}  // namespace kovrin::app
