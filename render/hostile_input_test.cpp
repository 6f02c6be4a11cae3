// Sources shaped to exhaust the stack or the time of a naive translator: each must come back
// as a translation or an error, never a crash. (How long they take is measured by the
// translator benchmark, not here.)
#include <gtest/gtest.h>

#include <string>

#include "render/testing/print.hpp"
#include "render/testing/text.hpp"
#include "render/translate_text.hpp"
#include "render/translator.hpp"

namespace kovrin::render {
namespace {

using testing::question;
using testing::repeat;

// A translator that recursed once per level without a limit would need 100000 nested calls for
// these sources.
constexpr std::size_t kHuge = 100000;

// One refused source: `what` labels a failure message, and `error` is compared whole, so the
// construct it names must match too.
struct Hostile {
  std::string_view what;
  std::string source;
  TranslateError error;
};

TEST(HostileInputTest, DeepNestingEndsWithAnErrorNamingTheConstruct) {
  // Several shapes come both open and closed. The closed ones are balanced, so a missing brace
  // cannot explain their refusal; the nesting itself must. The answer box is balanced as well: its
  // own bracket plus 100000 more are met by 100001 closing ones. Fractions in running text and
  // nested problems are expected to fail as unsupported macros instead.
  const Hostile cases[] = {
      {"open groups in a formula", question("$" + std::string(kHuge, '{') + "$"),
       missing_argument_error("math group")},
      {"closed groups in a formula",
       question("$" + std::string(kHuge, '{') + "x" + std::string(kHuge, '}') + "$"),
       missing_argument_error("math group")},
      {"fractions in a formula", question("$" + repeat("\\frac{", kHuge) + "$"),
       missing_argument_error("frac")},
      {"closed fractions in a formula",
       question("$" + repeat("\\frac{", kHuge) + "1" + repeat("}{2}", kHuge) + "$"),
       missing_argument_error("frac")},
      {"scripts in a formula", question("$x" + repeat("^{", kHuge) + "$"),
       missing_argument_error("math group")},
      {"roots without braces", question("$" + repeat("\\sqrt ", kHuge) + "x$"),
       missing_argument_error("sqrt")},
      {"fractions in text", question(repeat("\\frac{", kHuge)), unsupported_macro_error("frac")},
      {"closed emphasis", question(repeat("\\emph{", kHuge) + "x" + std::string(kHuge, '}')),
       missing_argument_error("emph")},
      {"open emphasis", question(repeat("\\textbf{", kHuge)), missing_argument_error("textbf")},
      {"brackets of an answer box",
       question("\\paren[" + std::string(kHuge, '[') + std::string(kHuge + 1, ']')),
       missing_argument_error("paren")},
      {"nested problems",
       "\\begin{question}材料" + repeat("\\begin{problem}", kHuge) +
           repeat("\\end{problem}", kHuge) + "\\end{question}",
       unsupported_macro_error("problem")},
  };
  for (const Hostile& c : cases) {
    const auto got = translate_question_to_typst(c.source, false);
    // This must hold before error() is read below, as a successful result has no error to read.
    ASSERT_FALSE(got.has_value()) << c.what;
    EXPECT_EQ(got.error(), c.error) << c.what;
  }
}

TEST(HostileInputTest, FlatHugeInputsTranslate) {
  // Braces in running text are only characters.
  const auto braces = translate_question_to_typst(question(std::string(kHuge, '{')), false);
  // Stops here on a failure, since the next line reads the translation.
  ASSERT_TRUE(braces.has_value());
  // Each brace comes out escaped, with nothing lost or merged over the 100000 repeats.
  EXPECT_EQ(braces->typst, "#block[\n#strong[题目：] " + repeat("\\{", kHuge) + "\n]");

  // A 10 MB source on one line, of every kind of text a stem holds.
  const std::string piece =
      "已知 $x^2+\\frac{1}{2}\\ge \\sqrt{y}$，\\emph{求} \\textbf{a*b} \\paren[B] \\fillin[1] "
      "\\(z_{ij}\\) 50\\% ";
  // The division rounds down, so one more piece is added to reach the size. With a 100-byte piece,
  // 10485760 / 100 gives 104857, and 104858 pieces make 10485800 bytes.
  const std::string line = repeat(piece, 10 * 1024 * 1024 / piece.size() + 1);
  ASSERT_GE(line.size(), 10u * 1024 * 1024);
  // Guards the premise that the source is a single line, should the piece be edited.
  ASSERT_EQ(line.find('\n'), std::string::npos);
  const auto flat =
      translate_question_to_typst("\\begin{question}" + line + "\\end{question}", false);
  ASSERT_TRUE(flat.has_value()) << fmt_translate_error(flat.error());
  // The piece holds both a \paren and a \fillin, and the blank decides the kind.
  EXPECT_EQ(flat->kind, "fill");
  // The expected text runs on into the first word of the next piece, so it also covers the seam
  // between two repeats. It shows the star of a*b escaped and the blank as two ideographic spaces.
  EXPECT_NE(flat->typst.find("$x^(2)+frac(1,2) >= sqrt(y)$，#emph[求] #strong[a\\*b] （B） "
                             "（\u3000\u3000） $z_(i j)$ 50% 已知"),
            std::string::npos);
}

TEST(HostileInputTest, HugeUnclosedConstructsFail) {
  // The openers here lack their closers, so a search for the end may run through the whole source.
  // The first two are about 10 MiB each: 5 * 1024 * 1024 repeats of a two-byte delimiter in the
  // second. The third is built without question(), and its single end tag faces 100000 begins.
  const Hostile cases[] = {
      {"one dollar", question("$" + std::string(10 * 1024 * 1024, 'x')), unterminated_math_error()},
      {"unpaired delimiters", question(repeat("\\(", 5 * 1024 * 1024)),
       unsupported_macro_error("(")},
      {"questions inside questions", repeat("\\begin{question}", kHuge) + "\\end{question}",
       missing_question_error()},
      {"raw block without end", question("\\begin{kvqtypst}" + std::string(kHuge, '[')),
       malformed_environment_error("kvqtypst")},
  };
  for (const Hostile& c : cases) {
    const auto got = translate_question_to_typst(c.source, false);
    ASSERT_FALSE(got.has_value()) << c.what;
    // Comparing the whole error tells these causes apart; a check for mere failure would accept a
    // wrong one.
    EXPECT_EQ(got.error(), c.error) << c.what;
  }
}

}  // namespace
}  // namespace kovrin::render
