/*
 * Checks the text translation by comparing whole outputs and whole error values, mostly through
 * tables of cases run by expect_markup and expect_error. Further tests call
 * read_delimited_argument and normalise_delimiters directly, build inputs exactly at the nesting
 * limit and one level past it, and compare the memoised argument scans with fresh ones on random
 * text. The tables hold string views, so a computed input needs a named string that outlives the
 * loop over its table.
 */
#include "render/translate_text.hpp"

#include <gtest/gtest.h>

#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "render/testing/print.hpp"
#include "render/translate_internal.hpp"

namespace kovrin::render {
namespace {

// One accepted input and the complete markup it must give. Surrounding text is part of the
// comparison, so a stray or lost blank fails the case.
struct Ok {
  std::string_view input;
  std::string_view markup;
};

// One refused input and the complete error value, so a case pins what the error names as well as
// its kind.
struct Err {
  std::string_view input;
  TranslateError error;
};

void expect_markup(const Ok& c, bool allow_assets = false) {
  const auto got = translate_text(c.input, allow_assets);
  // Must stay an assertion, since the next line dereferences the result. A fatal failure returns
  // from this helper alone, so the caller's loop still runs its remaining cases.
  ASSERT_TRUE(got.has_value()) << c.input << " -> " << fmt_translate_error(got.error());
  EXPECT_EQ(*got, c.markup) << c.input;
}

void expect_error(const Err& c, bool allow_assets = false) {
  const auto got = translate_text(c.input, allow_assets);
  // The failure message prints the markup that came back, which exists exactly when this assertion
  // fails.
  ASSERT_FALSE(got.has_value()) << c.input << " -> " << *got;
  EXPECT_EQ(got.error(), c.error) << c.input << " -> " << fmt_translate_error(got.error());
}

// The long row covers 14 of the 18 escaped characters, and the first two rows add "*" and "_". The
// remaining two, "$" and the backslash, open formulas and macros and so cannot appear as plain
// text. "%" and "&" come out bare because they are not in the escape set.
TEST(TranslateTextTest, PlainTextAndEscapes) {
  const Ok cases[] = {
      {"a*b", "a\\*b"},
      {"x_1", "x\\_1"},
      {"第一行\n第二行", "第一行\n第二行"},
      {"\"#'-/<>@[]`{}~", "\\\"\\#\\'\\-\\/\\<\\>\\@\\[\\]\\`\\{\\}\\~"},
      {"50\\%", "50%"},
      {"\\#\\&\\_\\{\\}", "\\#&\\_\\{\\}"},
      {"a\\\\b", "a\nb"},
      {"a\\ b", "a b"},
      {"中文，标点。", "中文，标点。"},
  };
  for (const Ok& c : cases) expect_markup(c);
}

TEST(TranslateTextTest, Delimiters) {
  const Ok cases[] = {
      {"\\(x\\)", "$x$"},
      {"\\[x\\]", "$ x $"},
      {"\\(a\\) 与 \\[b\\]", "$a$ 与 $ b $"},
      // "\\(" is a line break followed by text, not a delimiter.
      {"\\\\(x)", "\n(x)"},
  };
  for (const Ok& c : cases) expect_markup(c);
  // A delimiter without a partner survives normalisation and is then refused as an unsupported
  // macro named after the character that follows its backslash.
  const Err errors[] = {
      // The inner pair matches; the outer open is left as written.
      {"\\(\\(x\\)", unsupported_macro_error("(")},
      {"x\\)", unsupported_macro_error(")")},
      // "$$$a$$$": display math whose formula is "$a".
      {"\\[\\(a\\]\\)", unsupported_macro_error("$")},
      {"\\]", unsupported_macro_error("]")},
  };
  for (const Err& c : errors) expect_error(c);
}

// The rows also pin spacing. Source blanks vanish, and a space appears only where a letter follows
// a letter or ")", or where a command's own output holds one. In 2\pi r nothing separates 2 from
// pi, but r gets a space because pi ends in a letter. In x\in\mathbb Z the blank that ends " in "
// already serves, so no second one is written.
TEST(TranslateTextTest, Mathematics) {
  const Ok cases[] = {
      {"$ab$", "$a b$"},
      {"$2\\pi r$", "$2pi r$"},
      {"$\\sin x$", "$sin x$"},
      {"$a/b$", "$a\\/b$"},
      {"$x^2$", "$x^(2)$"},
      {"$x_{ij}$", "$x_(i j)$"},
      {"$ 5 $", "$5$"},
      {"$$\\frac{1}{2}$$", "$ frac(1,2) $"},
      {"$\\frac12$", "$frac(1,2)$"},
      {"$\\dfrac{a}{b}$", "$frac(a,b)$"},
      {"$\\mathbb{R}$", "$RR$"},
      {"$x\\in\\mathbb Z$", "$x in ZZ$"},
      {"$\\fillin*[x]$", "$?$"},
      {"$\\fillin [x] + 1$", "$?+1$"},
      {"$a\\,b$", "$a b$"},
      {"$\\{a_n\\}$", "$\\{a_(n)\\}$"},
      {"$50\\%$", "$50%$"},
      {"$\\#\\&\\_$", "$\\#\\&\\_$"},
      {"$x\\ge 0, y\\leqslant 1, z \\ne w$", "$x >= 0,y <= 1,z != w$"},
      {"$a\\gt b\\lt c$", "$a > b < c$"},
      {"$a\\times b$", "$a times b$"},
      {"$1,\\ldots,n$", "$1,dots,n$"},
      {"$90\\circ$", "$90degree$"},
      {"$\\sqrt{x+1}$", "$sqrt(x+1)$"},
      {"$\\mathrm{d}x$", "$upright(d) x$"},
      {"$a\\alpha$", "$a alpha$"},
      {"$(a)b$", "$(a) b$"},
      {"$\\sqrt{2}\\pi$", "$sqrt(2) pi$"},
      {"$x^{\\alpha}$", "$x^(alpha)$"},
      {"$x^ \\alpha$", "$x^(alpha)$"},
      {"$f'(x)=|x|?$", "$f'(x)=|x|?$"},
      {"$\\ln x + \\cos y + \\tan z$", "$ln x+cos y+tan z$"},
      {"$\\epsilon\\Lambda\\omega$", "$epsilon Lambda omega$"},
      {"$\\frac{\\sqrt{3}}{2}$", "$frac(sqrt(3),2)$"},
      {"$\\{x\\}$ 与 $a^{b^{c}}$", "$\\{x\\}$ 与 $a^(b^(c))$"},
  };
  for (const Ok& c : cases) expect_markup(c);
}

// Several rows depend on which step notices the problem. In $x\$ the last dollar sign is escaped,
// so no close is found and the formula is never translated. In \frac{1} the second argument meets
// the end of the formula, so the error names the missing atom and not frac. In \sqrt[3]{x} the
// bracket is read as the argument and refused.
TEST(TranslateTextTest, MathematicsErrors) {
  const Err cases[] = {
      {"$", unterminated_math_error()},
      {"$$x$", unterminated_math_error()},
      {"\\$", unsupported_macro_error("$")},
      {"$\\mathbb{K}$", unsupported_macro_error("mathbb")},
      {"$\\mathbb{RR}$", unsupported_macro_error("mathbb")},
      {"$[0,1]$", unsupported_macro_error("[")},
      {"$\\sqrt[3]{x}$", unsupported_macro_error("[")},
      {"$x^$", missing_argument_error("math atom")},
      {"$\\frac{1}$", missing_argument_error("math atom")},
      {"${x$", missing_argument_error("math group")},
      {"$x}$", missing_argument_error("math group")},
      {"$\\fillin$", missing_argument_error("fillin")},
      {"$x\\$", unterminated_math_error()},
      {"$a\\!b$", unsupported_macro_error("!")},
      {"$中$", unsupported_macro_error("中")},
      {"$x\\", unterminated_math_error()},
      {"$x\\to\\infty$", unsupported_macro_error("to")},
  };
  for (const Err& c : cases) expect_error(c);
}

// \textit and \emph accept blanks before the brace, whereas \paren takes only a bracket that
// follows directly. In \emph{a{b}c} the inner braces balance, so they belong to the argument and
// go out escaped. \fillin gives two ideographic spaces and an empty \paren one.
TEST(TranslateTextTest, TextMacros) {
  const Ok cases[] = {
      {"\\emph{a*b}", "#emph[a\\*b]"},
      {"\\textit {斜体}", "#emph[斜体]"},
      {"\\textbf{粗 \\emph{斜}}", "#strong[粗 #emph[斜]]"},
      {"\\emph{a{b}c}", "#emph[a\\{b\\}c]"},
      {"\\true 与 \\false", "正确 与 错误"},
      {"\\paren", "（\u3000）"},
      {"\\paren[ ]", "（\u3000）"},
      {"\\paren[B]", "（B）"},
      {"\\paren[\\false]", "（错误）"},
      {"\\paren[\\true]", "（正确）"},
      {"\\paren[untrue]", "（正确）"},
      {"\\paren[ $x$ ]", "（ $x$ ）"},
      {"\\paren [B]", "（\u3000） \\[B\\]"},
      {"\\fillin[3]", "（\u3000\u3000）"},
      {"\\fillin*[3]", "（\u3000\u3000）"},
      {"\\fillin  [答案]", "（\u3000\u3000）"},
  };
  for (const Ok& c : cases) expect_markup(c);
}

// Errors inside an argument come out unchanged: \emph{$x$ \foo} reports foo and not emph. \begin
// reports itself when its argument is missing, but the environment's name when there is one. \frac
// is known only inside formulas.
TEST(TranslateTextTest, TextMacroErrors) {
  const Err cases[] = {
      {"\\emph", missing_argument_error("emph")},
      {"\\emph{abc", missing_argument_error("emph")},
      {"\\textit[x]", missing_argument_error("textit")},
      {"\\textbf", missing_argument_error("textbf")},
      {"\\paren[B", missing_argument_error("paren")},
      {"\\fillin", missing_argument_error("fillin")},
      {"\\begin", missing_argument_error("begin")},
      {"\\begin{center}", unsupported_macro_error("center")},
      {"\\begin{ material }", unsupported_macro_error("material")},
      {"\\frac{1}{2}", unsupported_macro_error("frac")},
      {"\\item", unsupported_macro_error("item")},
      {"\\includegraphics{assets/a.png}", unsupported_macro_error("includegraphics")},
      {"\\,", unsupported_macro_error(",")},
      {"a\\", unsupported_macro_error("")},
      {"\\é", unsupported_macro_error("é")},
      {"\\emph{$x$ \\foo}", unsupported_macro_error("foo")},
      {"\\emph{$x}$", unterminated_math_error()},
      {"\\emph{$x}$}", unterminated_math_error()},  // the argument ends at the first "}"
  };
  for (const Err& c : cases) expect_error(c);
}

// The code is trimmed and put on lines of its own, so the blanks around #rect disappear and a line
// feed appears on both sides. A block of nothing but white space is refused as "empty", which
// shows that trimming comes before the check.
TEST(TranslateTextTest, RawBlocks) {
  const Ok cases[] = {
      {"前\\begin{kvqtypst}  #rect(width: 1cm)  \\end{kvqtypst}后", "前\n#rect(width: 1cm)\n后"},
      // Nothing inside a raw block is translated, not even delimiters.
      {"\\begin{kvqtypst}$x$ \\(y\\) 50% \\end{kvqtypst}", "\n$x$ \\(y\\) 50%\n"},
  };
  for (const Ok& c : cases) expect_markup(c);
  const Err errors[] = {
      {"\\begin{kvqtypst} #rect()", malformed_environment_error("kvqtypst")},
      {"\\begin{kvqtypst} \n \\end{kvqtypst}", disallowed_typst_block_error("empty")},
      {"\\begin{kvqtypst}#read(\"/etc/passwd\")\\end{kvqtypst}",
       disallowed_typst_block_error("#read")},
  };
  for (const Err& c : errors) expect_error(c);
}

// Run with images allowed. The strict rules apply in the order prefix, file name, option, width,
// and a case with two faults reports the earlier one.
TEST(TranslateTextTest, ImageReferences) {
  const Ok cases[] = {
      {"\\includegraphics{assets/fig-1.png}", "#image(\"assets/fig-1.png\")"},
      {"\\includegraphics[width=5cm]{assets/a.jpg}", "#image(\"assets/a.jpg\", width: 5cm)"},
      {"\\includegraphics[ width=12.5mm ]{ assets/a.png }",
       "#image(\"assets/a.png\", width: 12.5mm)"},
      {"\\includegraphics[]{assets/a.png}", "#image(\"assets/a.png\")"},
      {"\\includegraphics[width=12345678pt]{assets/a.png}",
       "#image(\"assets/a.png\", width: 12345678pt)"},
      {"\\includegraphics {assets/0.png}", "#image(\"assets/0.png\")"},
  };
  for (const Ok& c : cases) expect_markup(c, true);

  // The length limit counts the file name without "assets/": 60 letters plus ".png" make 64
  // characters and pass, 61 letters make 65 and fail.
  const std::string long_name = "assets/" + std::string(61, 'a') + ".png";  // 65 characters
  const std::string longest = "\\includegraphics{assets/" + std::string(60, 'a') + ".png}";
  // The temporary markup string lives until the end of this full expression, so the view to it
  // stays valid during the call.
  expect_markup({longest, "#image(\"assets/" + std::string(60, 'a') + ".png\")"}, true);

  // A named string is needed here: the table keeps a view to it, and a temporary would be gone
  // before the loop below runs.
  const std::string long_input = "\\includegraphics{" + long_name + "}";
  // An option that does not begin with "width=" gives "option"; once that prefix matches, a bad
  // value gives "width". So "width =5cm" and "width=5 cm" fail for different reasons. Eight digits
  // are accepted in the table above and nine are refused here.
  const Err errors[] = {
      {"\\includegraphics{img/a.png}", invalid_asset_reference_error("prefix")},
      {"\\includegraphics{}", invalid_asset_reference_error("prefix")},
      {"\\includegraphics{assets/A.png}", invalid_asset_reference_error("name_charset")},
      {"\\includegraphics{assets/-a.png}", invalid_asset_reference_error("name_charset")},
      {"\\includegraphics{assets/sub/a.png}", invalid_asset_reference_error("name_charset")},
      {"\\includegraphics{assets/.png}", invalid_asset_reference_error("name_charset")},
      {"\\includegraphics{assets/a.jpeg}", invalid_asset_reference_error("extension")},
      {"\\includegraphics{assets/a.PNG}", invalid_asset_reference_error("extension")},
      {"\\includegraphics{assets/a}", invalid_asset_reference_error("extension")},
      {long_input, invalid_asset_reference_error("name_too_long")},
      {"\\includegraphics[scale=2]{assets/a.png}", invalid_asset_reference_error("option")},
      {"\\includegraphics[width =5cm]{assets/a.png}", invalid_asset_reference_error("option")},
      {"\\includegraphics[width=0.5\\linewidth]{assets/a.png}",
       invalid_asset_reference_error("width")},
      {"\\includegraphics[width=50%]{assets/a.png}", invalid_asset_reference_error("width")},
      {"\\includegraphics[width=.5cm]{assets/a.png}", invalid_asset_reference_error("width")},
      {"\\includegraphics[width=5.cm]{assets/a.png}", invalid_asset_reference_error("width")},
      {"\\includegraphics[width=5 cm]{assets/a.png}", invalid_asset_reference_error("width")},
      {"\\includegraphics[width=123456789pt]{assets/a.png}",
       invalid_asset_reference_error("width")},
      {"\\includegraphics[width=cm]{assets/a.png}", invalid_asset_reference_error("width")},
      {"\\includegraphics [width=5cm]{assets/a.png}", missing_argument_error("includegraphics")},
      {"\\includegraphics[width=5cm{assets/a.png}", missing_argument_error("includegraphics")},
      {"\\includegraphics", missing_argument_error("includegraphics")},
      // The path rule is checked before the options.
      {"\\includegraphics[scale=2]{img/a.png}", invalid_asset_reference_error("prefix")},
  };
  for (const Err& c : errors) expect_error(c, true);
}

// Where the caller places pictures, every reference goes to it as written: a bare or Chinese
// name the strict rules refuse is drawn under the name it gives, and its refusal carries the
// picture. The width keeps its rules, and so does a missing argument.
TEST(TranslateTextTest, PlacedPicturesGoThroughTheResolver) {
  std::vector<std::string> asked;
  // Logs the reference before answering, so the number in the returned name is the position of the
  // call: the first picture becomes img-1 and the second img-2.
  const PictureResolver place =
      [&](std::string_view ref) -> std::expected<std::string, std::string> {
    asked.emplace_back(ref);
    if (ref == "tri.png") return std::unexpected(std::string("missing"));
    return "assets/img-" + std::to_string(asked.size()) + ".png";
  };
  // Images are not allowed by the flag, yet both references are accepted because a resolver is
  // given.
  const auto markup = translate_text(
      "如图\\includegraphics[width=3cm]{ 圆.png }，\\includegraphics{assets/A.PNG}", false, &place);
  ASSERT_TRUE(markup.has_value()) << fmt_translate_error(markup.error());
  EXPECT_EQ(*markup, "如图#image(\"assets/img-1.png\", width: 3cm)，#image(\"assets/img-2.png\")");
  // The first reference arrives without the blanks inside its braces, and the second keeps its
  // upper-case extension.
  EXPECT_EQ(asked, (std::vector<std::string>{"圆.png", "assets/A.PNG"}));

  struct Case {
    std::string_view input;
    std::string_view reason;
    std::string_view reference;
  };
  // Only the first row is refused by the resolver. In the other two it has already accepted the
  // picture when the option or width check fails, and the error must still carry the reference.
  const Case refused[] = {
      {"\\includegraphics[width=3cm]{tri.png}", "missing", "tri.png"},
      {"\\includegraphics[scale=2]{圆.png}", "option", "圆.png"},
      {"\\includegraphics[width=0.5\\linewidth]{圆.png}", "width", "圆.png"},
  };
  for (const Case& c : refused) {
    const auto got = translate_text(c.input, false, &place);
    ASSERT_FALSE(got.has_value()) << c.input;
    EXPECT_EQ(got.error().kind, TranslateErrorKind::invalid_asset_reference) << c.input;
    EXPECT_EQ(got.error().payload, c.reason) << c.input;
    EXPECT_EQ(got.error().reference, c.reference) << c.input;
    // The message is the translator's own, the picture aside.
    EXPECT_EQ(fmt_translate_error(got.error()), "图形资源引用不合法：" + std::string(c.reason));
  }
  const auto unclosed = translate_text("\\includegraphics{圆.png", false, &place);
  ASSERT_FALSE(unclosed.has_value());
  // Reading the braces fails before any path is known, so the error equals a plain
  // missing_argument with no reference set.
  EXPECT_EQ(unclosed.error(), missing_argument_error("includegraphics"));
  // Without a resolver nothing changed: the strict rules, and no picture on the refusal.
  expect_error({"\\includegraphics{圆.png}", invalid_asset_reference_error("prefix")}, true);
}

TEST(TranslateTextTest, NestingIsBoundedForTextMacros) {
  const auto nested = [](std::size_t levels) {
    std::string s;
    for (std::size_t i = 0; i < levels; ++i) s += "\\emph{";
    s += "x";
    s.append(levels, '}');
    return s;
  };
  const auto deepest = translate_text(nested(kMaxNestingDepth), false);
  ASSERT_TRUE(deepest.has_value());
  // Each level writes "#emph[" and "]", 7 bytes together, around a single "x": 200 levels give
  // 1401 bytes.
  EXPECT_EQ(deepest->size(), kMaxNestingDepth * 7 + 1);
  // With 201 levels the outermost argument holds 200 inner opening braces, one more than the scan
  // admits, so the failure comes before any inner text is translated.
  expect_error({nested(kMaxNestingDepth + 1), missing_argument_error("emph")});

  // Alternates the two bracket kinds and closes none of them. The outermost macro is \paren and
  // its scan fails first, so the error names it and not textbf.
  std::string parens;
  for (std::size_t i = 0; i <= kMaxNestingDepth; ++i) parens += "\\paren[\\textbf{";
  EXPECT_EQ(translate_text(parens, false).error(), missing_argument_error("paren"));
}

TEST(TranslateTextTest, NestingIsBoundedInFormulas) {
  // A brace in a formula costs one level and becomes a parenthesis, so the limit can be checked on
  // the exact output.
  const auto groups = [](std::size_t levels) {
    return "$" + std::string(levels, '{') + "x" + std::string(levels, '}') + "$";
  };
  const auto deepest = translate_text(groups(kMaxNestingDepth), false);
  ASSERT_TRUE(deepest.has_value());
  EXPECT_EQ(*deepest, "$" + std::string(kMaxNestingDepth, '(') + "x" +
                          std::string(kMaxNestingDepth, ')') + "$");
  expect_error({groups(kMaxNestingDepth + 1), missing_argument_error("math group")});

  // Nests fractions through their first arguments. The level taken for a first argument is given
  // back before the second is read, so the depth is the number of levels and not twice that.
  const auto fracs = [](std::size_t levels) {
    std::string s = "$";
    for (std::size_t i = 0; i < levels; ++i) s += "\\frac{";
    s += "1";
    for (std::size_t i = 0; i < levels; ++i) s += "}{2}";
    return s + "$";
  };
  ASSERT_TRUE(translate_text(fracs(kMaxNestingDepth), false).has_value());
  expect_error({fracs(kMaxNestingDepth + 1), missing_argument_error("frac")});

  // Commands nest without braces too.
  std::string roots = "$";
  for (std::size_t i = 0; i <= kMaxNestingDepth; ++i) roots += "\\sqrt ";
  expect_error({roots + "x$", missing_argument_error("sqrt")});
  // Script braces are read as groups, so the error names the math group, whereas the chain of
  // roots above names its command.
  std::string scripts = "$x";
  for (std::size_t i = 0; i <= kMaxNestingDepth; ++i) scripts += "^{";
  expect_error({scripts + "$", missing_argument_error("math group")});
}

TEST(TranslateTextTest, DelimitedArgumentBracketDepthIsBounded) {
  // One brace plus 199 more make 200 openings, closed by 200 braces: exactly the accepted depth.
  const std::string deep =
      "{" + std::string(kMaxNestingDepth - 1, '{') + std::string(kMaxNestingDepth, '}') + " rest";
  const auto ok = read_delimited_argument(deep, 0, '{', '}', "emph");
  ASSERT_TRUE(ok.has_value());
  // The argument ends just before " rest", which is 5 characters long.
  EXPECT_EQ(ok->next, deep.size() - 5);
  const std::string deeper = "{" + deep;
  // The added "}" balances the extra "{", so the 201st level is the sole reason for the failure.
  EXPECT_EQ(read_delimited_argument(deeper + "}", 0, '{', '}', "emph").error(),
            missing_argument_error("emph"));
}

TEST(TranslateTextTest, DelimitedArgumentSkipsEscapes) {
  // The bracket opens at offset 2, the escaped "]" at 5 is stepped over, and the one at 7 closes,
  // so next is 8. The returned text keeps its backslash, because removing escapes is left to the
  // translation.
  const auto arg = read_delimited_argument("  [a\\]b] tail", 0, '[', ']', "paren");
  ASSERT_TRUE(arg.has_value());
  EXPECT_EQ(arg->text, "a\\]b");
  EXPECT_EQ(arg->next, 8u);
  // Only white space may come before the opening character; a letter makes the argument count as
  // missing.
  EXPECT_EQ(read_delimited_argument("x[a]", 0, '[', ']', "paren").error(),
            missing_argument_error("paren"));
}

TEST(TranslateTextTest, NormalisingTwiceChangesNothing) {
  // Nested macro arguments are translated without normalising again; that is sound only if
  // normalised text normalises to itself, also in the pieces a macro argument can be.
  const std::string_view samples[] = {
      "\\(\\(x\\) \\) \\]",
      "\\[a\\(b\\]c\\)",
      "\\emph{\\(x} \\)",
      "\\\\(\\(\\\\)\\)",
      "\\begin{kvqtypst}\\(\\end{kvqtypst}\\)\\(",
      "\\) \\( \\[ \\] \\)",
  };
  for (std::string_view s : samples) {
    const std::string once = internal::normalise_delimiters(s);
    EXPECT_EQ(internal::normalise_delimiters(once), once) << s;
    // Where an argument cannot start: after a backslash, or inside a raw block.
    std::vector<bool> no_start(once.size() + 1, false);
    for (std::size_t b = once.find("\\begin{kvqtypst}"); b != std::string::npos;
         b = once.find("\\begin{kvqtypst}", b + 1)) {
      const std::size_t e = once.find("\\end{kvqtypst}", b);
      // The end marker is 14 characters long, so stop lies just behind it. Marking begins at b +
      // 1, since a piece may start with the block itself. An unclosed block covers the rest of the
      // text.
      const std::size_t stop = e == std::string::npos ? once.size() : e + 14;
      for (std::size_t k = b + 1; k < stop; ++k) no_start[k] = true;
    }
    // Tries each slice of the text, quadratic in its length, which the short samples keep cheap.
    for (std::size_t i = 0; i < once.size(); ++i)
      for (std::size_t j = i; j <= once.size(); ++j) {
        const std::string_view piece = std::string_view(once).substr(i, j - i);
        // A slice cut right after a backslash would change meaning: the last two characters of \\(
        // read alone as the delimiter \(, although the whole is a line break followed by a
        // parenthesis.
        if ((i > 0 && once[i - 1] == '\\') || no_start[i]) continue;
        const std::string again = internal::normalise_delimiters(piece);
        // A piece may cut a raw block or a delimiter pair, but no delimiter it still holds
        // finds a partner inside it.
        EXPECT_EQ(again, piece) << s << " [" << i << "," << j << ")";
      }
  }
}

}  // namespace
}  // namespace kovrin::render

namespace kovrin::render {
namespace {

TEST(TranslateTextTest, MemoisedScansChangeNoResult) {
  // Random texts dense in nested arguments, brackets, escapes, formulas and raw blocks: the
  // memoised argument scans must give exactly what scanning every argument afresh gives.
  const std::string_view pieces[] = {
      "\\emph{",
      "\\textbf{",
      "}",
      "{",
      "\\paren[",
      "[",
      "]",
      "\\paren",
      "true",
      "false",
      "x",
      " ",
      "$",
      "\\(",
      "\\)",
      "\\\\",
      "\\",
      "\\begin{kvqtypst}#a",
      "\\end{kvqtypst}",
      "\\fillin[",
      "\\{",
      "\\}",
      "\\]",
      "\\[",
      "\\emph {",
      "\u3000",
      "\\textit\n{",
      "$\\frac{",
      "a\\{",
      // Pieces that keep a text translatable, so that successes are compared too.
      "x",
      "y z",
      "}",
      "]",
      "}",
      "]",
      "\\emph{",
      "\\paren[",
      "$x$",
      "\\true",
      "\\(a\\)",
  };
  // The fixed seed repeats the same texts from run to run with a given standard library, so a
  // failure can be reproduced; the assertions also print the text.
  std::mt19937 rng(20260101);
  // The bounds of the distribution are inclusive, hence the - 1.
  std::uniform_int_distribution<std::size_t> pick(0, std::size(pieces) - 1);
  std::uniform_int_distribution<int> length(1, 30);
  std::size_t translated = 0;
  for (int n = 0; n < 30000; ++n) {
    std::string text;
    for (int k = length(rng); k > 0; --k) text += pieces[pick(rng)];
    // The last argument switches the cache off, so this result comes from scanning each argument
    // on its own and serves as the reference.
    const auto fresh = internal::translate_text_with(text, false, false);
    const auto memoised = internal::translate_text_with(text, false, true);
    ASSERT_EQ(fresh.has_value(), memoised.has_value()) << text;
    if (fresh) {
      ASSERT_EQ(*fresh, *memoised) << text;
      ++translated;
    } else {
      // Errors are compared too, since a cached close that lies outside a slice must be reported
      // exactly as a fresh scan reports it.
      ASSERT_EQ(fresh.error(), memoised.error()) << text;
    }
  }
  EXPECT_GT(translated, 1000u);  // the comparison covered successful translations too
}

}  // namespace
}  // namespace kovrin::render
