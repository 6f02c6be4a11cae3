/*
 * Checks the rewriting of one question source, given as a path and a text, against exact expected
 * texts and notes. The tests keep three results apart: an error when a rewrite would lose
 * something, an empty optional when nothing has to change, and otherwise the new text with its
 * notes. Three changes are covered: adding a META scaffold, turning an enumerate into problem
 * environments, and completing a shortened type. They interact, since the type in the scaffold is
 * inferred from the text after the enumerate rewrite. The closing tests feed results back in and
 * through the linter, so the output has to be stable as well as well formed.
 */
#include "src/migrate.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/lint.hpp"

namespace kovrin {
namespace {

// The body gets lines of its own, so a TeX comment at its end cannot swallow \end{question}.
std::string question(std::string_view body) {
  return "\\begin{question}\n" + std::string(body) + "\n\\end{question}\n";
}

// The migration of a source that must not be refused.
std::optional<SourceMigration> migrated(std::string_view path, std::string_view source) {
  auto m = migrate_question_source(path, source);
  // A refusal and "nothing to do" would both end up as an empty optional. The recorded failure
  // keeps them apart, so tests that expect no change still fail on a refusal. ADD_FAILURE is used
  // because the ASSERT macros cannot stand in a function that returns a value.
  if (!m) {
    ADD_FAILURE() << "refused: " << m.error() << "\n" << source;
    return std::nullopt;
  }
  return *m;
}

// The META lines of a migrated text, up to and including "%%END-META".
std::string meta_of(const std::string& text) {
  const std::size_t end = text.find("%%END-META\n");
  // The searched text is 11 characters long including its "\n", so the result ends with the
  // complete closing line. Without such a line it is empty, and the searches in it then fail.
  return end == std::string::npos ? std::string() : text.substr(0, end + 11);
}

TEST(MigrateQuestionSource, SourceWithMetaAndNothingToDoIsUnchanged) {
  // A META header alone decides: missing fields are the linter's business, not ours.
  const std::vector<std::string> sources = {
      "%%KOVRIN-META v=0.1\n%%END-META\n" + question("题干"),
      "%%KOVRIN-META\n%% type: 单选题\n%%END-META\n" +
          question("\\begin{enumerate}\\item a\\end{enumerate}"),
      "%%KOVRIN-META v=0.1\n%% type: 阅读理解\n%%END-META\n",
      "前言\n%%KOVRIN-META v=0.1\n",  // header found even when unclosed and not at the top
  };
  for (const std::string& s : sources) {
    // "Nothing to do" is an empty optional, not an unchanged text with an empty list of notes.
    EXPECT_FALSE(migrated("数学/a.kvq", s).has_value()) << s;
  }
}

TEST(MigrateQuestionSource, ScaffoldHasExactLayoutAndKeepsTextAfterIt) {
  // The byte order mark belongs to the old text. The scaffold goes in front of it, so it ends up
  // in the middle of the result and must not be lost or moved to the top.
  const std::string body =
      "\xEF\xBB\xBF" +
      question("已知 \\begin{choices}\n\\item* 甲\n\\item 乙\n\\item* 丙\n\\end{choices}");
  auto m = migrated("题库/数学/func-01.kvq", body);
  ASSERT_TRUE(m.has_value());
  // The fields come from different places: the id from the file name, the subject from the folder,
  // type and answer from the stars. Items 1 and 3 of 3 are starred, which gives the letters A and
  // C, and more than one star makes it 多选题.
  EXPECT_EQ(m->text,
            "%%KOVRIN-META v=0.1\n"
            "%% id: func-01\n"
            "%% type: 多选题  # TODO: 确认题型\n"
            "%% subject: 数学\n"
            "%% answer: [A, C]\n"
            "%% status: draft\n"
            "%%END-META\n"
            "\n" +
                body);
  EXPECT_EQ(m->notes,
            std::vector<std::string>{"补充 META 脚手架（type 推断「多选题」，answer 由正文推断）"});
}

TEST(MigrateQuestionSource, IdFromStemOrFromPathHash) {
  struct Case {
    std::string path;
    std::string id_line;
  };
  // A stem is kept as the id when it fits the form for ids. An inner dot, a capital, a space or a
  // character such as 函 rules it out, and so does "con", a reserved device name on Windows. The
  // replacement is a hash of the whole path, which is why the three Q1.kvq files get three
  // different ids. The values are literals, so a change to the hash or to its input shows up here.
  const std::vector<Case> cases = {
      {"func-01.kvq", "%% id: func-01\n"},
      {"lib\\数学\\a-9.kvq", "%% id: a-9\n"},
      {"lib\\数学\\a-9.v2.kvq", "%% id: q-6a9e93e8  # TODO: 改为可读 id\n"},
      {"dir/.hidden", "%% id: q-81d25421  # TODO: 改为可读 id\n"},
      {"Q1.kvq", "%% id: q-35098659  # TODO: 改为可读 id\n"},
      {"函数 1.kvq", "%% id: q-3a9ece96  # TODO: 改为可读 id\n"},
      {"con.kvq", "%% id: q-b804fc7d  # TODO: 改为可读 id\n"},
      {"a/Q1.kvq", "%% id: q-77f4975d  # TODO: 改为可读 id\n"},
      {"b/Q1.kvq", "%% id: q-e89aae9e  # TODO: 改为可读 id\n"},
      {"数学/..", "%% id: q-87af5cc1  # TODO: 改为可读 id\n"},
  };
  for (const Case& c : cases) {
    auto m = migrated(c.path, question("题干"));
    ASSERT_TRUE(m.has_value()) << c.path;
    const std::string meta = meta_of(m->text);
    // The "\n" in front makes sure that a whole line matches and not the tail of another one.
    EXPECT_NE(meta.find("\n" + c.id_line), std::string::npos) << c.path << "\n" << meta;
  }
  // Same path, same id.
  EXPECT_EQ(migrated("x/Q1.kvq", "题")->text, migrated("x/Q1.kvq", "题")->text);
}

TEST(MigrateQuestionSource, TypeAndAnswerInferredFromBody) {
  struct Case {
    std::string source;
    std::string type;
    std::string answer_line;  // empty: no answer line at all
    bool inferred;
  };
  // The order of the tests matters where features overlap: a material or problem environment makes
  // a 材料题 even if choices or \paren are inside, and without a question environment the result is
  // 解答题 whatever the text holds. With choices, one star or none gives 单选题 and two give 多选题.
  const std::vector<Case> cases = {
      {question("\\begin{choices}\\item* A\\item B\\item* C\\end{choices}"), "多选题",
       "%% answer: [A, C]\n", true},
      {question("\\begin{choices}\\item A\\item* B\\end{choices}"), "单选题", "%% answer: [B]\n",
       true},
      {question("\\begin{choices}\\item A\\item B\\end{choices}"), "单选题",
       "%% answer: TODO  # 见正文\n", false},
      // A star inside a comment is not an answer.
      {question("\\begin{choices}\n\\item A % \\item* B\n\\item C\n\\end{choices}"), "单选题",
       "%% answer: TODO  # 见正文\n", false},
      {question("地球是圆的 \\paren[\\true]"), "判断题", "%% answer: true\n", true},
      {question("太阳绕地球 \\paren[\\false]"), "判断题", "%% answer: false\n", true},
      {question("\\fillin[甲] 与 \\fillin*[乙]"), "填空题", "%% answer: [\"甲\", \"乙\"]\n", true},
      {question("\\fillin[a\"b] \\fillin[c\\d]"), "填空题", "%% answer: [\"a\\\"b\", \"c\\\\d\"]\n",
       true},
      {question("\\fillin[甲] 与 \\fillin"), "填空题", "%% answer: TODO  # 见正文\n", false},
      {question("阅读\\begin{material}文\\end{material}\\begin{choices}\\item* A\\end{choices}"),
       "材料题", "", false},
      {question("\\begin{problem}\\paren[\\true]\\end{problem}"), "材料题", "", false},
      {"没有题目环境 \\paren[\\true]\n", "解答题", "", false},
      {question("证明 1+1=2"), "解答题", "", false},
  };
  for (const Case& c : cases) {
    auto m = migrated("x.kvq", c.source);
    ASSERT_TRUE(m.has_value()) << c.source;
    const std::string meta = meta_of(m->text);
    EXPECT_NE(meta.find("%% type: " + c.type + "  # TODO: 确认题型\n"), std::string::npos)
        << c.source << "\n"
        << meta;
    if (c.answer_line.empty()) {
      EXPECT_EQ(meta.find("%% answer:"), std::string::npos) << meta;
    } else {
      EXPECT_NE(meta.find("\n" + c.answer_line), std::string::npos) << meta;
    }
    std::string note = "补充 META 脚手架（type 推断「" + c.type + "」";
    if (c.inferred) note += "，answer 由正文推断";
    EXPECT_EQ(m->notes, std::vector<std::string>{note + "）"}) << c.source;
  }
}

TEST(MigrateQuestionSource, SubjectLineFromPath) {
  EXPECT_NE(migrated("题库/高一/物理/x.kvq", "t")->text.find("\n%% subject: 物理\n"),
            std::string::npos);
  EXPECT_NE(migrated("物理题/x.kvq", "t")->text.find("\n%% subject: TODO\n"), std::string::npos);
}

TEST(InferSubjectFromPath, FirstExactComponentWins) {
  struct Case {
    std::string path;
    std::optional<std::string> subject;
  };
  // Both kinds of slash separate components. The last component takes part too: "道法" matches,
  // whereas "数学.kvq" does not because of its extension. With two subjects in the path, the one
  // nearer the root is taken.
  const std::vector<Case> cases = {
      {"题库/高一/数学/函数/001.kvq", "数学"},
      {"数学题/001.kvq", std::nullopt},
      {"C:\\题库\\化学\\a.kvq", "化学"},
      {"英语/数学/a.kvq", "英语"},
      {"/abs/道法", "道法"},
      {"", std::nullopt},
      {"数学.kvq", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(infer_subject_from_path(c.path), c.subject) << c.path;
}

// With this header no scaffold is added, and there is no type line to complete. Whatever changes
// in a text that starts with it must come from the enumerate rewrite.
constexpr std::string_view kMeta = "%%KOVRIN-META v=0.1\n%% id: a\n%%END-META\n";

TEST(MigrateQuestionSource, EnumerateBecomesProblems) {
  // The list has four items: text, nothing, text with a nested list, and only blanks at the end.
  const std::string src = std::string(kMeta) +
                          "\\begin{question}\n材料\n"
                          "\\begin{enumerate}[(1)]\n"
                          "  \\item 甲 \\paren % 注释留着\n"
                          "  \\item\n"
                          "  \\item 乙\n"
                          "    \\begin{enumerate}\\item 内层\\end{enumerate}\n"
                          "  \\item   \n"
                          "\\end{enumerate}\n"
                          "\\end{question}\n";
  auto m = migrated("a.kvq", src);
  ASSERT_TRUE(m.has_value());
  // The argument [(1)] disappears with the list. \end{problem} starts on a new line, as the
  // comment after \paren would otherwise swallow it. The nested list stays whole and its \item is
  // no cut. The empty item in the middle becomes an empty problem, but the blank one at the end is
  // dropped, so the note counts 3.
  EXPECT_EQ(m->text, std::string(kMeta) +
                         "\\begin{question}\n材料\n"
                         "\\begin{problem}\n甲 \\paren % 注释留着\n\\end{problem}\n"
                         "\n"
                         "\\begin{problem}\n\n\\end{problem}\n"
                         "\n"
                         "\\begin{problem}\n乙\n"
                         "    \\begin{enumerate}\\item 内层\\end{enumerate}\n\\end{problem}\n"
                         "\n"
                         "\\end{question}\n");
  EXPECT_EQ(m->notes, std::vector<std::string>{"改写 enumerate→problem（3 个小问）"});
}

TEST(MigrateQuestionSource, EnumerateKeepsTextBeforeTheFirstItemAndItsComments) {
  struct Case {
    // `replacement` is what must stand in the exact place of `list`, and `items` is the number of
    // problems named in the note.
    std::string list, replacement;
    std::size_t items;
  } cases[] = {
      // Text and a comment before the first item stay in front of the problems; a
      // commented-out item stays a comment of the item it stands in.
      {"\\begin{enumerate}[label=(\\arabic*)]\n  请判断下列说法：% 共两问\n"
       "  \\item 甲 \\paren\n  % \\item 丙 \\paren（暂不用）\n  \\item 乙\n\\end{enumerate}",
       "请判断下列说法：% 共两问\n\n"
       "\\begin{problem}\n甲 \\paren\n  % \\item 丙 \\paren（暂不用）\n\\end{problem}\n\n"
       "\\begin{problem}\n乙\n\\end{problem}\n",
       2},
      // A commented-out first item is not a problem.
      {"\\begin{enumerate}\n% \\item 旧的第一问 \\paren\n\\item 甲 \\paren\n\\end{enumerate}",
       "% \\item 旧的第一问 \\paren\n\n\\begin{problem}\n甲 \\paren\n\\end{problem}\n", 1},
      // Commands whose names only begin with "item" are text, not items.
      {"\\begin{enumerate}\\setlength{\\itemsep}{0pt}\n\\item 甲 \\paren\n\\item 乙\n"
       "\\end{enumerate}",
       "\\setlength{\\itemsep}{0pt}\n\n\\begin{problem}\n甲 \\paren\n\\end{problem}\n\n"
       "\\begin{problem}\n乙\n\\end{problem}\n",
       2},
      // The optional argument may follow a comment; only the argument goes.
      {"\\begin{enumerate} % 列表\n[(1)]\n\\item 甲 \\paren\n\\end{enumerate}",
       "% 列表\n\n\\begin{problem}\n甲 \\paren\n\\end{problem}\n", 1},
      // A line break before "item" is not an item.
      {"\\begin{enumerate}\\item 甲 \\\\item 乙 \\paren\\end{enumerate}",
       "\\begin{problem}\n甲 \\\\item 乙 \\paren\n\\end{problem}\n", 1},
      // A bracket that does not close is text, kept.
      {"\\begin{enumerate}[(1)\n\\item 甲 \\paren\\end{enumerate}",
       "[(1)\n\n\\begin{problem}\n甲 \\paren\n\\end{problem}\n", 1},
  };
  for (const Case& c : cases) {
    const std::string src =
        std::string(kMeta) + "\\begin{question}\n材料\n" + c.list + "\n\\end{question}\n";
    auto m = migrated("a.kvq", src);
    ASSERT_TRUE(m.has_value()) << c.list;
    // The text around the list must be unchanged. Where a replacement ends in "\n", the newline
    // that followed the list adds an empty line before \end{question}.
    EXPECT_EQ(m->text, std::string(kMeta) + "\\begin{question}\n材料\n" + c.replacement +
                           "\n\\end{question}\n")
        << c.list;
    EXPECT_EQ(m->notes,
              std::vector<std::string>{fmt::format("改写 enumerate→problem（{} 个小问）", c.items)})
        << c.list;
  }
}

TEST(MigrateQuestionSource, ListThatCannotBeCutWithoutLossIsRefusedAndNothingChanges) {
  // In each case a cut at \item would tear a group or an environment apart. In the first,
  // \begin{problem} would open inside the braces and its end would lie elsewhere.
  struct Case {
    std::string list, reason;
  } cases[] = {
      {"{\\bfseries \\item 甲 \\paren \\item 乙}", "\\item 位于花括号组内"},
      {"\\item 甲 \\paren \\end{center} \\item 乙", "\\end 多于 \\begin，环境不配对"},
      {"\\item 甲 \\paren \\begin{center} \\item 乙", "\\begin 多于 \\end，环境不配对"},
  };
  for (const Case& c : cases) {
    // Without META and with an abbreviated type line: neither is changed either.
    for (const std::string& head : {std::string(), std::string("%% type: 单选\n")}) {
      const std::string src =
          head + question("材料\n\\begin{enumerate}" + c.list + "\\end{enumerate}");
      // Called directly because migrated() would count the expected refusal as a failure.
      auto m = migrate_question_source("a.kvq", src);
      ASSERT_FALSE(m.has_value()) << src;
      // The whole call fails, so a caller never gets a text with the other changes made and the
      // list left as it was.
      EXPECT_EQ(m.error(), "enumerate 无法无损改写为 problem（" + c.reason + "）");
    }
  }
  // The same list without the answer bracket is no sub-question list and is not examined.
  EXPECT_FALSE(
      migrated("a.kvq", std::string(kMeta) + question("\\begin{enumerate}{\\item 甲 \\item 乙}"
                                                      "\\end{enumerate}"))
          .has_value());
}

TEST(MigrateQuestionSource, EnumerateLeftAloneUnlessItQualifies) {
  const std::vector<std::string> sources = {
      // No \paren, choices or solution inside.
      std::string(kMeta) + question("\\begin{enumerate}\\item 甲\\item 乙\\end{enumerate}"),
      // Outside the question.
      std::string(kMeta) + question("题") + "\\begin{enumerate}\\item 甲 \\paren\\end{enumerate}\n",
      // An enumerate inside a TeX comment is not seen.
      std::string(kMeta) + question("% \\begin{enumerate}\\item \\paren\\end{enumerate}\n题"),
      // No items at all.
      std::string(kMeta) + question("\\begin{enumerate} \\paren \\end{enumerate}"),
      // The answer bracket is commented out.
      std::string(kMeta) + question("\\begin{enumerate}\\item 甲 % \\paren\n\\item 乙"
                                    "\\end{enumerate}"),
  };
  for (const std::string& s : sources) {
    // These lists are passed over, not refused: migrated() would report an error as a failure of
    // its own.
    EXPECT_FALSE(migrated("a.kvq", s).has_value()) << s;
  }
}

TEST(MigrateQuestionSource, OnlyFirstEnumerateOfFirstQuestionPerCall) {
  const std::string src =
      std::string(kMeta) + question(
                               "\\begin{enumerate}\\item a \\paren\\end{enumerate}\n"
                               "\\begin{enumerate}\\item b \\paren\\end{enumerate}");
  auto first = migrated("a.kvq", src);
  ASSERT_TRUE(first.has_value());
  EXPECT_NE(first->text.find("\\begin{enumerate}\\item b"), std::string::npos);
  // Several lists take several calls. Here the first call converts list a, the second converts
  // list b, and the third finds nothing to do.
  auto second = migrated("a.kvq", first->text);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->text.find("enumerate"), std::string::npos);
  EXPECT_FALSE(migrated("a.kvq", second->text).has_value());

  // A first enumerate that does not qualify shields the later ones.
  const std::string blocked =
      std::string(kMeta) + question(
                               "\\begin{enumerate}\\item a\\end{enumerate}\n"
                               "\\begin{enumerate}\\item b \\paren\\end{enumerate}");
  // Repeating the call would not help, because the first list never changes and the second is
  // therefore never reached.
  EXPECT_FALSE(migrated("a.kvq", blocked).has_value());
}

TEST(MigrateQuestionSource, RewrittenEnumerateMakesAMaterialQuestion) {
  // Before the rewrite \paren[\true] would point to 判断题 with the answer true. Afterwards there are
  // problem environments, so the scaffold must say 材料题 and leave the answer out. Inferring the
  // type first would give the wrong result.
  auto m = migrated("a.kvq",
                    question("\\begin{enumerate}\\item a \\paren[\\true]\\item b\\end{enumerate}"));
  ASSERT_TRUE(m.has_value());
  // The notes follow the order of the changes, rewrite first and scaffold second.
  EXPECT_EQ(m->notes, (std::vector<std::string>{"改写 enumerate→problem（2 个小问）",
                                                "补充 META 脚手架（type 推断「材料题」）"}));
  EXPECT_EQ(meta_of(m->text).find("%% answer:"), std::string::npos);
}

TEST(MigrateQuestionSource, AbbreviatedTypeCompleted) {
  struct Case {
    std::string line;
    std::string completed;  // empty: left alone
  };
  // Only 题 is added, directly after the value, so indentation, trailing blanks and "\r" stay in
  // place. A quoted value or one followed by a comment is left alone, as is one that is already
  // complete or has no known completion.
  const std::vector<Case> cases = {
      {"%% type: 单选", "%% type: 单选题"},
      {"   %% type:判断  ", "   %% type:判断题  "},
      {"%% type: 单选\r", "%% type: 单选题\r"},
      {"%% type: 阅读理解", ""},
      {"%% type: 单选 # 注释", ""},
      {"%% type: \"单选\"", ""},
      {"%% type: '单选'", ""},
      {"%% type: 连线题", ""},
      {"%% type: 奇怪", ""},
      {"%% type:", ""},
  };
  for (const Case& c : cases) {
    const std::string src = "%%KOVRIN-META v=0.1\n" + c.line + "\n%%END-META\n" + question("x");
    auto m = migrated("a.kvq", src);
    if (c.completed.empty()) {
      EXPECT_FALSE(m.has_value()) << c.line;
      continue;
    }
    ASSERT_TRUE(m.has_value()) << c.line;
    EXPECT_EQ(m->text, "%%KOVRIN-META v=0.1\n" + c.completed + "\n%%END-META\n" + question("x"));
    // The note quotes both lines without "\r", while the text keeps it. Blanks at either end do
    // appear in the note.
    auto trim_cr = [](std::string s) {
      if (!s.empty() && s.back() == '\r') s.pop_back();
      return s;
    };
    EXPECT_EQ(m->notes, std::vector<std::string>{"type 拼写归一化：" + trim_cr(c.line) + " → " +
                                                 trim_cr(c.completed)});
  }
}

TEST(MigrateQuestionSource, TypeCompletionTouchesOnlyTheMatchedLine) {
  // The same line text again later (here in the body and as a second META line) stays.
  const std::string src =
      "%%KOVRIN-META v=0.1\n%% type: 判断\n%% type: 判断\n%%END-META\n"
      "\\begin{question}\n示例：\n%% type: 判断\n\\end{question}\n";
  auto m = migrated("a.kvq", src);
  ASSERT_TRUE(m.has_value());
  // The first META line is completed and its twin below is not. Replacing by text search instead
  // of by position could have hit the wrong line or more than one.
  EXPECT_EQ(m->text,
            "%%KOVRIN-META v=0.1\n%% type: 判断题\n%% type: 判断\n%%END-META\n"
            "\\begin{question}\n示例：\n%% type: 判断\n\\end{question}\n");
  // One line per call: the next call takes the next line.
  auto again = migrated("a.kvq", m->text);
  ASSERT_TRUE(again.has_value());
  // Now the second META line is done. The same words in the question body stay short, because only
  // the META block is looked at.
  EXPECT_EQ(again->text,
            "%%KOVRIN-META v=0.1\n%% type: 判断题\n%% type: 判断题\n%%END-META\n"
            "\\begin{question}\n示例：\n%% type: 判断\n\\end{question}\n");
}

TEST(MigrateQuestionSource, OwnOutputNeedsNoFurtherChange) {
  const std::vector<std::string> sources = {
      question("\\begin{choices}\\item* A\\item B\\end{choices}"),
      question("\\begin{enumerate}\\item a \\paren\\item b\\end{enumerate}"),
      question("\\fillin[1]"),
      "随便一段文字\r\n",
      "",
  };
  for (const std::string& s : sources) {
    auto m = migrated("数学/q.kvq", s);
    // Even the empty source yields a result, namely the scaffold alone.
    ASSERT_TRUE(m.has_value()) << s;
    // One call must be enough for these sources. In the list example it makes both the rewrite and
    // the scaffold, so nothing is left for the second call.
    EXPECT_FALSE(migrated("数学/q.kvq", m->text).has_value()) << m->text;
  }
}

TEST(MigrateQuestionSource, MigratedOldSourcesLintWithoutMetaError) {
  // Several sources try to break the scaffold from inside: answers with quotes, backslashes, "#"
  // or the closing line itself have to be written so that they neither end the value nor close the
  // block early. Others put a byte order mark or a stray closing line right behind the scaffold.
  const std::vector<std::string> sources = {
      "",
      "只有一句话\n",
      question("\\begin{choices}\\item* A\\item B\\item* C\\end{choices}"),
      question("\\begin{choices}\\item A\\item B\\end{choices}"),
      question("\\paren[\\false]"),
      question("\\fillin[\"引号\" 与 \\\\ 与 # 号] \\fillin*[%%END-META]"),
      question("\\begin{enumerate}[(1)]\\item 甲 \\paren\\item 乙\\end{enumerate}"),
      "\xEF\xBB\xBF" + question("带 BOM"),
      "\\begin{question}\r\nCRLF 行尾 \\fillin[x]\r\n\\end{question}\r\n",
      "%%END-META\n" + question("游离的闭合行"),
      "%%KOVRIN-META v=0.1\n%% id: a\n%% type: 单选\n%% subject: 数学\n%%END-META\n" +
          question("\\begin{choices}\\item* A\\end{choices}"),
  };
  for (const std::string& s : sources) {
    // The paths give one usable stem, one that is unusable and has backslashes, and one reserved
    // name, so both ways of forming an id meet the linter.
    for (const char* path : {"数学/函数/f-1.kvq", "C:\\题库\\Q 1.kvq", "con.kvq"}) {
      auto m = migrated(path, s);
      // A change is due for each source, even the last one: it has a header, but its type 单选 is
      // short.
      ASSERT_TRUE(m.has_value()) << s;
      // Only the rules on META, its fields and the id are checked. Issues under other rules are
      // allowed, since an old body may have faults that migration does not touch.
      for (const LintIssue& issue : lint_question_snippet(m->text)) {
        EXPECT_NE(issue.rule, "V-META") << issue.message << "\n" << m->text;
        EXPECT_NE(issue.rule, "V-SCHEMA") << issue.message << "\n" << m->text;
        EXPECT_NE(issue.rule, "V-ID") << issue.message << "\n" << m->text;
      }
    }
  }
}

}  // namespace
}  // namespace kovrin
