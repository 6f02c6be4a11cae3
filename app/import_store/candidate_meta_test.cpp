/*
 * Pins down the exact text of the META block, the reading of the import key, and the results of
 * the answer, note, pattern and display helpers. The block tests compare whole strings, so a
 * change of field order, spacing or quoting shows up at once.
 */
#include "app/import_store/candidate_meta.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/testing/temp_dir.hpp"

namespace kovrin::app {
namespace {

TEST(RenderCandidateMetaBlock, FixedOrderAndOptionalLines) {
  CandidateMetaFields f;
  f.id = "q1";
  f.type = "单选题";
  f.subject = "数学";
  EXPECT_EQ(render_candidate_meta_block(f),
            "%%KOVRIN-META v=0.1\n%% id: q1\n%% type: 单选题\n%% subject: 数学\n%%END-META\n");
  // The repeated tag must survive, as tags are not made unique, and only the item with a comma
  // gets quotes.
  f.tags = {"a,b", "x y", "x y"};
  f.media = {"p.png"};
  // Empty and zero are still present values: both lines must appear, the source one ending in a
  // space after its colon.
  f.source = "";
  f.difficulty = 0;
  f.answer = "[A, C]";
  EXPECT_EQ(render_candidate_meta_block(f),
            "%%KOVRIN-META v=0.1\n%% id: q1\n%% type: 单选题\n%% subject: 数学\n"
            "%% answer: [A, C]\n%% difficulty: 0\n%% source: \n"
            "%% tags: [\"a,b\", x y, x y]\n%% media: [p.png]\n%%END-META\n");
}

TEST(RenderCandidateMetaBlock, LineBreaksInValuesCannotOpenNewFields) {
  // An AI's type or a workbook's subject with a line break would otherwise end the field and
  // smuggle in a line of its own.
  CandidateMetaFields f;
  f.id = "q1";
  f.type = "单选题\n%% id: evil";
  // CR and LF are replaced one by one, so two spaces are expected between the characters.
  f.subject = "数\r\n学";
  f.answer = "A\nB";
  f.source = "s\r";
  f.tags = {"t\n%%END-META"};
  const std::string block = render_candidate_meta_block(f);
  EXPECT_EQ(block,
            "%%KOVRIN-META v=0.1\n%% id: q1\n%% type: 单选题 %% id: evil\n%% subject: 数  学\n"
            "%% answer: A B\n%% source: s \n%% tags: [t %%END-META]\n%%END-META\n");
  // Reading the block back shows what the flattening is for: the text after the type's line break
  // has not become a second `id`, and the tag holding an end marker has not closed the block
  // early.
  const ParsedMeta meta = parse_meta_block(block + "body");
  EXPECT_TRUE(meta.closed);
  EXPECT_EQ(meta_scalar_text(meta.fields.at("id")), "q1");
}

TEST(OcrImportKey, FromTextAndFile) {
  // This block has no end line, and its key must be found all the same.
  EXPECT_EQ(meta_ocr_import_key("%%KOVRIN-META\n%% ocr_import_key: j:1:2\n"), "j:1:2");
  EXPECT_EQ(meta_ocr_import_key("%%KOVRIN-META\n%% ocr_import_key: [a]\n%%END-META\n"),
            std::nullopt);
  EXPECT_EQ(meta_ocr_import_key("%%KOVRIN-META\n%%END-META\n"), std::nullopt);
  kovrin::testing::TempDir lib;
  kovrin::testing::write_file(lib.path() / "items/q.q/source.kvq",
                              "%%KOVRIN-META\n%% ocr_import_key: j:0:1\n%%END-META\n");
  EXPECT_EQ(read_question_import_key(lib.path(), "items/q.q/source.kvq"), "j:0:1");
  EXPECT_EQ(read_question_import_key(lib.path(), "items/none.kvq"), std::nullopt);
}

TEST(NormalizeChoiceAnswer, Table) {
  // "（C）" loses only its closing bracket, since just the end of the answer is cut, and a blank
  // answer becomes an empty one.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"b.", "B"}, {" a、) ", "A"}, {"ab）。", "AB"}, {"（C）", "（C"},
      {"", ""},    {" \t", ""},     {"ä.", "ä"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(normalize_choice_answer(in), want) << in;
}

TEST(AppendCandidateNote, SetsOrAppends) {
  CandidateQuestion c;
  append_candidate_note(c, "一");
  EXPECT_EQ(c.note, "一");
  append_candidate_note(c, "二");
  EXPECT_EQ(c.note, "一\n二");
  // A note of spaces counts as absent, so the new text replaces it without a leading line feed.
  c.note = "  ";
  append_candidate_note(c, "三");
  EXPECT_EQ(c.note, "三");
}

TEST(FixedPatterns, MarkdownImageAndBlank) {
  const std::string text = "见 ![图](assets/a.png) 与 ![](b.jpg)";
  auto m = markdown_image_regex().find(text);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->group(text, 1), "assets/a.png");
  // Searching on from the end of the first match finds the second image, whose empty alt text is
  // allowed.
  auto second = markdown_image_regex().find(text, m->end());
  ASSERT_TRUE(second);
  EXPECT_EQ(second->group(text, 1), "b.jpg");
  for (std::string blank : {"\\_\\_", "___", "x____y"})
    EXPECT_TRUE(blank_underscore_regex().find(blank)) << blank;
  // One below each limit: a single escaped underscore where two are needed, and two plain ones
  // where three are needed.
  for (std::string none : {"\\_", "__", "a_b"})
    EXPECT_FALSE(blank_underscore_regex().find(none)) << none;
}

TEST(MetaValueText, ListsAndScalars) {
  EXPECT_EQ(meta_value_text(MetaScalar{std::vector<std::string>{"a", "b"}}), "[a, b]");
  EXPECT_EQ(meta_value_text(MetaScalar{std::vector<std::string>{}}), "[]");
  EXPECT_EQ(meta_value_text(MetaScalar{std::int64_t{3}}), "3");
  // The scalar comes out trimmed, unlike list items, which are joined as they are.
  EXPECT_EQ(meta_value_text(MetaScalar{std::string(" x ")}), "x");
}

}  // namespace
}  // namespace kovrin::app
