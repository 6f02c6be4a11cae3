/*
 * Checks reference finding on short literal texts, mostly as tables of input and expected result.
 * Paths are read through the span collector, so pattern, comment rule and path cleaning are tested
 * together; rewriting, file names and the candidate lookup have their own tests.
 */
#include "app/import_images/image_refs.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kovrin::app {
namespace {

// The path of the single reference in `text`, or none when `text` holds none.
std::optional<std::string> only_path(const std::string& text) {
  const std::vector<ImageRefSpan> spans = collect_image_ref_spans(text, {});
  if (spans.empty()) return std::nullopt;
  // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
  // function that returns one.
  EXPECT_EQ(spans.size(), 1u) << text;
  return spans.front().path;
}

TEST(ImageRefs, NotationsAndPaths) {
  // The rows expecting none mark the pattern's limits: a blank before the options, a full-width
  // colon in the Word form, and a line break inside the path. An incomplete escape (%2.) is kept,
  // while a byte that is not valid UTF-8 (%FF) turns into U+FFFD.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {R"(\includegraphics[width=0.5\linewidth]{fig/a.png})", "fig/a.png"},
      {R"(\includegraphics*{a.png})", "a.png"},
      {R"(\includegraphics[scale=2] {a.png})", "a.png"},
      {R"(\includegraphics [scale=2]{a.png})", std::nullopt},
      {"![[pic.png|300]]", "pic.png"},
      {"![[ pic.png ]]", "pic.png"},
      {"![图1](<my pic.png>)", "my pic.png"},
      {"![](a.png \"标题\")", "a.png"},
      {"![](a%20b.png)", "a b.png"},
      {"![](a%2.png)", "a%2.png"},
      {"![](a%E4%B8%80.png)", "a一.png"},
      {"![](a%FF.png)", "a\uFFFD.png"},
      {R"(\includegraphics{fig\sub\a.png})", "fig/sub/a.png"},
      {"[图片: image1.png]", "image1.png"},
      {"[图片：image1.png]", std::nullopt},
      {"![](a\n.png)", std::nullopt},
      {"![](https://x.test/a.png)", "https://x.test/a.png"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(only_path(text), want) << text;
}

TEST(ImageRefs, CommentRuleOnlyInLatexText) {
  // Turns the comment rule on. It ends in a newline, so the search for `%` begins with the case's
  // own line.
  const std::string marker = "\\begin{document}\n";
  // In the fourth row the escaped `%` is the nearest one before the picture and decides alone, so
  // the reference counts.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"% ![](a.png)", true},
      {"\\\\% ![](a.png)", true},
      {"\\% ![](a.png)", false},
      {"% note \\% ![](a.png)", false},
      {"ok\n![](a.png) % later", false},
  };
  for (const auto& [line, commented] : cases) {
    const std::string text = marker + line;
    EXPECT_TRUE(has_latex_markers(text));
    EXPECT_EQ(collect_image_ref_spans(text, {}).empty(), commented) << line;
  }
  // Without a marker `%` is ordinary text, as in a percentage, and the picture after it must be
  // found.
  EXPECT_FALSE(has_latex_markers("50% ![](a.png)"));
  EXPECT_EQ(only_path("50% ![](a.png)"), "a.png");
}

TEST(ImageRefs, RewriteToMarkdown) {
  EXPECT_EQ(normalize_image_refs_to_markdown("[图片: a.png] and ![[b.png|x]]"),
            "![](a.png) and ![](b.png)");
  // These two notations pass through byte for byte, alt text included.
  const std::string kept = "\\includegraphics{c.png} ![alt](d.png)";
  EXPECT_EQ(normalize_image_refs_to_markdown(kept), kept);
  // A commented-out wiki embed in a LaTeX text stays as written.
  EXPECT_EQ(normalize_image_refs_to_markdown("\\begin{x}\n% ![[e.png]]\n![[f.png]]"),
            "\\begin{x}\n% ![[e.png]]\n![](f.png)");
  EXPECT_EQ(normalize_image_refs_to_markdown("无图片"), "无图片");
}

TEST(ImageRefs, SpansPointAtTheReference) {
  // The Chinese characters take several bytes each, so the substrings come out right only if
  // offsets count bytes.
  const std::string text = "题干一 ![](a.png) 与 [图片: b.png]";
  const std::vector<ImportPattern::Match> ms = image_ref_matches(text);
  ASSERT_EQ(ms.size(), 2u);
  EXPECT_EQ(text.substr(ms[0].begin(), ms[0].end() - ms[0].begin()), "![](a.png)");
  EXPECT_EQ(text.substr(ms[1].begin(), ms[1].end() - ms[1].begin()), "[图片: b.png]");

  const std::string padded = std::string(7, 'x') + "![](a.png)" + std::string(3, 'y') +
                             "![](b.png)";  // second starts at byte 20
  // The first reference starts at byte 7, inside both windows, and gets index 0 although it runs
  // to byte 17, past that window's end. The second starts at 7 + 10 + 3 = 20, which the exclusive
  // end of {5, 20} leaves out.
  const std::vector<ImageRefSpan> spans = collect_image_ref_spans(padded, {{0, 10}, {5, 20}});
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[0], (ImageRefSpan{0, "a.png"}));
  EXPECT_EQ(spans[1], (ImageRefSpan{std::nullopt, "b.png"}));
}

TEST(ImageRefs, WindowsFileName) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"media\\pic 2.jpeg", "pic 2.jpeg"},
      {"assets/x.png", "x.png"},
      {"a/b/", "b"},
      {"a/./", "a"},
      {"a/..", std::nullopt},
      {"", std::nullopt},
      {"x\\a.png", "a.png"},
  };
  for (const auto& [path, want] : cases) {
    const std::optional<std::string_view> got = windows_file_name(path);
    // Copied into a string so that both sides have the same type; the view itself points into
    // `path`.
    EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, want) << path;
  }
}

TEST(ImageRefs, CandidateReferencesAttachment) {
  // META holds bare file names, so "assets/x.png" matches through its last component. The text
  // comparison takes the path literally: "./x.png" and "x.png" are different references.
  CandidateQuestion by_meta;
  by_meta.tex = "%%KOVRIN-META v=0.1\n%% media: [x.png]\n%%END-META\n题干";
  CandidateQuestion by_text;
  by_text.tex = "题干 ![](./x.png)";
  EXPECT_TRUE(candidate_references_attachment({by_meta}, "assets/x.png"));
  EXPECT_FALSE(candidate_references_attachment({by_text}, "x.png"));
  EXPECT_TRUE(candidate_references_attachment({by_text}, "./x.png"));
  EXPECT_TRUE(candidate_references_attachment({by_text, by_meta}, "x.png"));
  EXPECT_FALSE(candidate_references_attachment({}, "x.png"));
}

}  // namespace
}  // namespace kovrin::app
