/*
 * Checks the parser's text readers against small LaTeX snippets, comparing exact results down to
 * byte offsets. The tests go from the lower layers to the upper ones: comment blanking,
 * environment lookup, items and bracketed arguments, then answers, question kinds and analysis
 * markers. Tables pair an input with its wanted result, and the streamed input names the failing
 * row. "reading" folds an argument or its fault into one string so both fit one column, and "q"
 * wraps a body as a whole question. No test depends on another having run.
 */
#include "src/parser.hpp"

#include <gtest/gtest.h>

#include <random>
#include <thread>

namespace kovrin {
namespace {

// Blanking puts one space for each byte instead of cutting, so an offset in the blanked text is
// valid in the source too: "%注" is four bytes and gives four spaces. The CR before a line feed is
// blanked with the comment, the line feed stays. A percent sign starts a comment only after an
// even number of backslashes: after two it does, after one or three it is text.
TEST(BlankComments, KeepsLengthAndLineFeeds) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"a%b\nc", "a  \nc"},   {"50\\% off", "50\\% off"},
      {"x\\\\%y", "x\\\\  "}, {"x\\\\\\%y", "x\\\\\\%y"},
      {"%注\n", "    \n"},    {"a % b\r\nc%", "a     \nc "},
      {"%%%\n%", "   \n "},   {"", ""},
  };
  for (const auto& c : cases) {
    std::string got = blank_tex_comments(c.in);
    EXPECT_EQ(got, c.want) << c.in;
    EXPECT_EQ(got.size(), c.in.size());
  }
}

// Offsets are bytes. The body starts right after the begin marker, 1 + 15 here since
// "\begin{choices}" is 15 long, and ends where the matching end marker starts. The inner end must
// not close the outer environment, and an unclosed environment gives nothing rather than a partial
// span.
TEST(FindEnvironment, NestingAndAbsence) {
  const std::string t = "x\\begin{choices}a\\begin{choices}b\\end{choices}c\\end{choices}y";
  auto span = find_environment(t, "choices");
  ASSERT_TRUE(span);
  EXPECT_EQ(span->begin, 1u);
  EXPECT_EQ(span->body_start, 1u + 15u);
  EXPECT_EQ(span->body_end, t.rfind("\\end{choices}"));

  EXPECT_FALSE(find_environment("\\begin{question} never closed", "question"));
  EXPECT_FALSE(find_environment("\\begin{q}\\begin{q}\\end{q}", "q"));
  EXPECT_FALSE(find_environment("plain", "question"));
  EXPECT_FALSE(find_environment("\\end{question}", "question"));

  // Two siblings: the first one is returned.
  const std::string s = "\\begin{p}1\\end{p}\\begin{p}2\\end{p}";
  auto first = find_environment(s, "p");
  ASSERT_TRUE(first);
  EXPECT_EQ(s.substr(first->body_start, first->body_end - first->body_start), "1");
  // A name that is a prefix of another does not match it.
  EXPECT_FALSE(find_environment("\\begin{questions}x\\end{questions}", "question"));

  // Siblings inside the outer one, and deep nesting, close where they should.
  const std::string m = "\\begin{p}a\\begin{p}b\\end{p}\\begin{p}c\\end{p}d\\end{p}e\\end{p}";
  auto outer = find_environment(m, "p");
  ASSERT_TRUE(outer);
  EXPECT_EQ(m.substr(outer->body_start, outer->body_end - outer->body_start),
            "a\\begin{p}b\\end{p}\\begin{p}c\\end{p}d");
  std::string deep;
  for (int i = 0; i < 1000; ++i) deep += "\\begin{p}";
  for (int i = 0; i < 1000; ++i) deep += "\\end{p}";
  // The surplus end marker must be ignored: the 1000th "\end{p}" already closes the first begin,
  // and it starts 7 bytes before the end of deep. Without that marker, 999 ends face 1000 begins
  // and there is no span.
  auto deepest = find_environment(deep + "\\end{p}", "p");
  ASSERT_TRUE(deepest);
  EXPECT_EQ(deepest->body_end, deep.size() - 7);
  EXPECT_FALSE(find_environment(deep.substr(0, deep.size() - 7), "p"));
}

// An entry holds the name, its number of begins, its number of ends, and the byte position of the
// marker without a partner, if there is one.
TEST(EnvironmentMarkers, TheMarkerLeftAloneOfEachName) {
  using Found = std::vector<EnvironmentMarkers>;
  const std::string unclosed =
      "\\begin{question}\n\\begin{problem}a\\end{problem}\n"
      "\\begin{problem}b\n\\end{question}\n";
  EXPECT_EQ(environment_markers(unclosed),
            (Found{{"question", 1, 1, std::nullopt},
                   {"problem", 2, 1, unclosed.rfind("\\begin{problem}")}}));
  // Of two nested ones left open, the outer.
  EXPECT_EQ(environment_markers("\\begin{p}\\begin{p}\\end{p}"), (Found{{"p", 2, 1, 0}}));
  // An end with nothing open settles the name, whatever follows.
  const std::string stray = "\\begin{c}\\end{c}\\end{c}\\begin{c}";
  // Equal counts do not prove balance: c has two begins and two ends, yet the second end, at byte
  // 16, closes nothing. Searching from 10 steps over the first end marker at 9.
  EXPECT_EQ(environment_markers(stray), (Found{{"c", 2, 2, stray.find("\\end{c}", 10)}}));
  // Names in the order they first appear; a marker cut short is none.
  EXPECT_EQ(environment_markers("\\end{b}\\begin{a}\\end{a}\\begin{b"),
            (Found{{"b", 0, 1, 0}, {"a", 1, 1, std::nullopt}}));
  EXPECT_EQ(environment_markers("no markers"), Found{});
}

TEST(ChoiceItems, CountsAndStarredLetters) {
  ChoiceScan s = scan_choice_items("\\item A \\item* B \\item C \\item* D");
  EXPECT_EQ(s.item_count, 4u);
  EXPECT_EQ(s.starred_letters, (std::vector<std::string>{"B", "D"}));

  // Letters start over after Z: the starred item is the 27th, index 26, and reads "A" again. In a
  // list this long a letter alone does not identify an item.
  std::string many;
  for (int i = 0; i < 26; ++i) many += "\\item x ";
  many += "\\item* y";
  s = scan_choice_items(many);
  EXPECT_EQ(s.item_count, 27u);
  EXPECT_EQ(s.starred_letters, (std::vector<std::string>{"A"}));

  // The count goes by the text "\item" whatever follows it, so "\itemsep" takes the letter A and
  // the starred item becomes B.
  s = scan_choice_items("\\itemsep \\item*");
  EXPECT_EQ(s.item_count, 2u);
  EXPECT_EQ(s.starred_letters, (std::vector<std::string>{"B"}));
  EXPECT_EQ(scan_choice_items("").item_count, 0u);
}

// One leading bracketed option and blanks, the ideographic space U+3000 included, do not count as
// text. A bracket that never closes does, and without any item there is no "before", so the answer
// is false. The option is read with nesting, so the "]" of "\sqrt[3]" does not end it early.
TEST(ChoiceItems, TextBeforeFirstItem) {
  struct Case {
    std::string body;
    bool want;
  } cases[] = {
      {"[2] \\item x", false},   {"甲 \\item x", true},      {" \\item x", false},
      {"no items", false},       {"[2]甲\\item x", true},    {"[2 \\item x", true},
      {"\u3000\\item x", false}, {"[2]\u3000\\item", false}, {"[$\\sqrt[3]{2}$] \\item x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(has_text_before_first_item(c.body), c.want) << c.body;
}

// The first "\paren" alone decides: "[x]" gives no answer even though a later one says true. In
// "[$[0,1)$] \paren[\true]" the argument must stop at the first "]", or the second "\paren" would
// be swallowed and its "\true" taken as the answer. With both words inside, the first wins.
TEST(ParenAnswer, Cases) {
  struct Case {
    std::string body;
    std::optional<bool> want;
  } cases[] = {
      {"\\paren[\\true]", true},        {"\\paren[ \\false ]", false},
      {"\\paren[]", std::nullopt},      {"\\paren{\\true}", std::nullopt},
      {"\\paren[\\true", std::nullopt}, {"\\paren[x] \\paren[\\true]", std::nullopt},
      {"\\paren[\\true\\false]", true}, {"\\paren[$[0,1)$] \\paren[\\true]", std::nullopt},
      {"\\paren[{]}\\true]", true},
  };
  for (const auto& c : cases) EXPECT_EQ(find_paren_answer(c.body), c.want) << c.body;
}

// What the argument reader takes, as "inner" text, or "!" and the fault's letter (M missing,
// U unclosed, S stray brace) and position.
std::string reading(const std::expected<BracketedArgument, ArgumentError>& r,
                    std::string_view text) {
  if (r) return std::string(text.substr(r->inner_start, r->inner_end - r->inner_start));
  // Whatever is neither Missing nor Unclosed prints as S, so a new kind of fault would show up
  // here as a stray brace.
  const char* fault = r.error().fault == ArgumentFault::Missing    ? "M"
                      : r.error().fault == ArgumentFault::Unclosed ? "U"
                                                                   : "S";
  return "!" + std::string(fault) + std::to_string(r.error().position);
}

// The wanted values follow one rule: count nesting, and if the count never returns to zero, end at
// the first "]" outside braces. In "[$[0,1)$] 和 [$[1,2)$]" the depth runs 1, 2, 1, 2, 3, 2, so the
// first "]" ends it. A closing brace is a fault only when no "]" came before it: "[a}]" fails at
// 2, while the argument inside "\text{...}" still reads.
TEST(TexArgument, BracketsNestAndANeverClosedOneEndsWhereTeXEndsIt) {
  struct Case {
    std::string text;
    std::size_t pos;
    std::string want;
  } cases[] = {
      // Intervals open on either side: "[0,+\infty)" opens a bracket that never closes, so the
      // argument ends at its first "]"; "(0,1]" closes it early, as it does for TeX.
      {"[$[0,+\\infty)$]。", 0, "$[0,+\\infty)$"},
      {"[$[0,1)$] 和 [$[1,2)$]", 0, "$[0,1)$"},
      {"[$(0,1]$]", 0, "$(0,1"},
      // Nesting takes an optional argument inside whole.
      {"[$\\sqrt[3]{8}=2$]", 0, "$\\sqrt[3]{8}=2$"},
      {"[$\\sqrt[n]{a^n}$] 后文", 0, "$\\sqrt[n]{a^n}$"},
      // Braces hide brackets; a brace group holding the argument ends it.
      {"[{$(0,1]$}]", 0, "{$(0,1]$}"},
      {"\\text{\\fillin[$[0,1)$]} 后文]", 13, "$[0,1)$"},
      {"[x{]}[y]\\]]", 0, "x{]}[y]\\]"},
      // A later "]" closes what the nesting count left open.
      {"[$[0,1)$] 在 $(1,2]$ 上", 0, "$[0,1)$] 在 $(1,2"},
      {" \t\n[a]", 0, "a"},
      {"[a}]", 0, "!S2"},
      {"[[a}]", 0, "!S3"},
      {"[never", 0, "!U0"},
      {"x[a]", 0, "!M0"},
      {"", 0, "!M0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(reading(read_tex_argument(c.text, c.pos, '[', ']'), c.text), c.want) << c.text;
    // Both readers share the table, so they must agree on the fault and its position as well as on
    // the text.
    EXPECT_EQ(reading(BracketReader(c.text).read(c.pos), c.text), c.want) << c.text;
  }
  // Braces count only braces.
  EXPECT_EQ(reading(read_tex_argument("  {a{b}\\}c}d", 0, '{', '}'), "  {a{b}\\}c}d"), "a{b}\\}c");
  EXPECT_EQ(reading(read_tex_argument("{a[}", 0, '{', '}'), "{a[}"), "a[");
  EXPECT_EQ(reading(read_tex_argument("{abc", 0, '{', '}'), "{abc"), "!U0");
  // A "[" that a control word ends, read from the start, is read on its own.
  EXPECT_EQ(reading(BracketReader("\\[a]").read(1), "\\[a]"), "a");
}

// Compares the two readers on random mixes of the characters that matter to them. The fixed seed,
// with plain remainders instead of a library distribution, gives the same texts on every platform,
// so a failure can be repeated.
TEST(TexArgument, TheOnePassReaderReadsAsTheSingleRead) {
  const std::string pieces[] = {"[", "]", "{", "}", "\\", "\\]", "\\{", "$", "a", " ", "题"};
  std::mt19937 rng(20261231);
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    const int n = static_cast<int>(rng() % 30);
    for (int k = 0; k < n; ++k) text += pieces[rng() % std::size(pieces)];
    const BracketReader reader(text);
    // Runs to text.size() inclusive and also lands inside the three-byte 题, so reads at the very
    // end and from the middle of a character are compared too.
    for (std::size_t pos = 0; pos <= text.size(); ++pos)
      ASSERT_EQ(reading(reader.read(pos), text),
                reading(read_tex_argument(text, pos, '[', ']'), text))
          << pos << " in " << text;
  }
}

// The result has one entry for each blank, in order, so a blank with no argument or an unreadable
// one gives "" instead of being left out; dropping it would shift later answers. Answers are
// trimmed, and a CRLF turns into one space, as a lone CR or LF does.
TEST(Fillin, CollectsOnePerBlank) {
  EXPECT_EQ(collect_fillin_answers("a \\fillin[1] b \\fillin c \\fillin*[ x\r\ny ] d"),
            (std::vector<std::string>{"1", "", "x y"}));
  // The outer argument ends at the first "]" and takes the second "\fillin" in as text. Scanning
  // goes on after it, so there is one answer, not two.
  EXPECT_EQ(collect_fillin_answers("\\fillin[open \\fillin[2]"),
            (std::vector<std::string>{"open \\fillin[2"}));
  EXPECT_EQ(collect_fillin_answers("\\fillin[never closed"), (std::vector<std::string>{""}));
  EXPECT_EQ(collect_fillin_answers("\\fillin[a\rb\nc]"), (std::vector<std::string>{"a b c"}));
  // Read as the answer projection reads it: intervals, optional arguments inside, blanks
  // before the bracket.
  EXPECT_EQ(collect_fillin_answers(
                "\\fillin[$[0,+\\infty)$] \\fillin [2] \\fillin* [$\\sqrt[3]{8}$] \\fillin[a}]"),
            (std::vector<std::string>{"$[0,+\\infty)$", "2", "$\\sqrt[3]{8}$", ""}));
  EXPECT_TRUE(collect_fillin_answers("none").empty());
}

// The body lands inside the question environment and "after" behind its end marker. That
// difference decides whether a solution counts in the kind tests below.
std::string q(const std::string& body, const std::string& after = "") {
  return "%%KOVRIN-META v=0.1\n%%END-META\n\\begin{question}\n" + body + "\n\\end{question}\n" +
         after;
}

// The rows fix the precedence: a problem inside makes it Material even beside starred choices, and
// choices without an item give way to "\paren". A solution makes a question Solve only when it
// stands after the question, not in its body. The mode is empty when no item is starred and for
// kinds other than Choice. Commented markers count for nothing.
TEST(QuestionKind, DetectionAndChoiceMode) {
  const std::string sol = "\\begin{solution}s\\end{solution}\n";
  struct Case {
    std::string text;
    QuestionKind kind;
    std::optional<ChoiceMode> mode;
  } cases[] = {
      {q("\\begin{choices}\\item* a \\item b\\end{choices}"), QuestionKind::Choice,
       ChoiceMode::Single},
      {q("\\begin{choices}\\item* a \\item* b\\end{choices}"), QuestionKind::Choice,
       ChoiceMode::Multi},
      {q("\\begin{choices}\\item a \\item b\\end{choices}"), QuestionKind::Choice, std::nullopt},
      {q("\\begin{choices} \\end{choices} \\paren[\\true]"), QuestionKind::Judge, std::nullopt},
      {q("\\begin{problem}x\\end{problem}\\begin{choices}\\item* a\\end{choices}"),
       QuestionKind::Material, std::nullopt},
      {q("判断 \\paren[\\false]"), QuestionKind::Judge, std::nullopt},
      {q("填 \\fillin[3]"), QuestionKind::Fill, std::nullopt},
      {q("填 \\fillin*"), QuestionKind::Fill, std::nullopt},
      {q("解答", sol), QuestionKind::Solve, std::nullopt},
      {q("解答" + sol), QuestionKind::Unknown, std::nullopt},
      {q("plain"), QuestionKind::Unknown, std::nullopt},
      {"no question " + sol, QuestionKind::Unknown, std::nullopt},
      {"% \\begin{question}\\fillin\\end{question}\n", QuestionKind::Unknown, std::nullopt},
      {q("% \\paren[\\true]\n\\fillin"), QuestionKind::Fill, std::nullopt},
      {q("x", "% " + sol), QuestionKind::Unknown, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detect_question_kind(c.text), c.kind) << c.text;
    EXPECT_EQ(infer_choice_mode(c.text), c.mode) << c.text;
  }
}

TEST(QuestionKind, Names) {
  EXPECT_EQ(question_kind_name(QuestionKind::Material), "material");
  EXPECT_EQ(question_kind_name(QuestionKind::Choice), "choice");
  EXPECT_EQ(question_kind_name(QuestionKind::Judge), "judge");
  EXPECT_EQ(question_kind_name(QuestionKind::Fill), "fill");
  EXPECT_EQ(question_kind_name(QuestionKind::Solve), "solve");
  EXPECT_EQ(question_kind_name(QuestionKind::Unknown), "unknown");
  EXPECT_EQ(choice_mode_name(ChoiceMode::Single), "single");
  EXPECT_EQ(choice_mode_name(ChoiceMode::Multi), "multi");
}

TEST(MultipleQuestions, CountsUncommentedOnly) {
  const std::string one = "\\begin{question}a\\end{question}\n";
  EXPECT_FALSE(has_multiple_questions(one));
  EXPECT_TRUE(has_multiple_questions(one + one));
  // The sample sits on one line, so the single "% " hides the whole second question.
  EXPECT_FALSE(has_multiple_questions(one + "% " + one));
  EXPECT_FALSE(has_multiple_questions(""));
}

TEST(AnalysisBlocks, MarkersKindsLabelsLines) {
  const std::string t =
      "line1\n"
      "%%ANALYSIS:video:讲解1 rest\n"
      "x %%ANALYSIS:audio\tmore\n"
      "%%ANALYSIS: text\n"
      "%%ANALYSIS:textual\n"
      "%%ANALYSIS:text:\n"
      "%%ANALYSIS:Text\n"
      "%%ANALYSIS:text:a:b\u3000tail\n"
      "%%ANALYSIS:text";
  std::vector<AnalysisBlock> want = {
      {"video", "讲解1", 2}, {"audio", std::nullopt, 3}, {"text", std::nullopt, 6},
      {"text", "a:b", 8},    {"text", std::nullopt, 9},
  };
  EXPECT_EQ(parse_analysis_blocks(t), want);
  // Read with comments intact: the marker is itself a comment to TeX.
  EXPECT_EQ(parse_analysis_blocks("%%ANALYSIS:text:x\n%%ANALYSIS:text:x").size(), 2u);
}

// Order is checked as well as size: swapping one word for another keeps 28 entries, but can move
// those at the tested indexes.
TEST(Keywords, TableOfTwentyEightWords) {
  const auto& words = question_type_keywords();
  ASSERT_EQ(words.size(), 28u);
  EXPECT_EQ(words.front(), "单选题");
  EXPECT_EQ(words.back(), "连线题");
  EXPECT_EQ(words[3], "判断题");
  EXPECT_EQ(words[5], "解答题");
  EXPECT_EQ(words[22], "材料题");
  for (const auto& w : words) {
    EXPECT_NE(w.front(), '#');
    EXPECT_EQ(w.find_first_of("\r\n "), std::string::npos) << w;
  }
}

TEST(Keywords, SharedAcrossThreads) {
  const std::vector<std::string>* seen[4] = {};
  std::vector<std::thread> threads;
  // Each thread writes only its own slot, and the joins come before the slots are read, so the
  // test itself has no data race. Equal addresses show that callers share one table rather than
  // copies.
  for (auto& p : seen) threads.emplace_back([&p] { p = &question_type_keywords(); });
  for (auto& t : threads) t.join();
  for (auto* p : seen) EXPECT_EQ(p, &question_type_keywords());
}

}  // namespace
}  // namespace kovrin
