/*
 * Runs JSON literals through parse_mineru_content_list and compares the whole page vector or the
 * exact error, then checks the ranking done by is_better_content_list. The parser cases are
 * tables, so a new input form needs only a new row.
 */
#include "app/ocr_recognize/mineru_content_list.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kovrin::app {
namespace {

using Pages = std::vector<MineruPageText>;

// Each row compares index, text and order of the pages at once, so a page too many fails the row
// as surely as a wrong text.
TEST(ParseMineruContentList, PagesFromBothForms) {
  struct Case {
    const char* json;
    Pages want;
  };
  // The rows also pin what is skipped without an error: the number 5 in a caption array, the 7
  // among the blocks of a page and the 3 among list items. In the first row two blocks share page
  // 0, and their texts " a " and "e" come out as "a\ne".
  const Case cases[] = {
      // Flat form: pages in ascending order, missing ones not listed, bad page_idx ignored.
      {R"([{"page_idx":2,"text":"c"},{"page_idx":0,"text":" a "},{"page_idx":1.0,"text":"x"},
          {"page_idx":-1,"text":"x"},{"page_idx":"1","text":"x"},{"page_idx":0,"equation":"e"}])",
       {{0, "a\ne"}, {2, "c"}}},
      // An image block: the reference, then the trimmed caption; a blank-only block lists its page.
      {R"([{"page_idx":3,"type":"image","img_path":"images/a.jpg","image_caption":["  图 1  ",5]},
          {"page_idx":4,"text":"   "}])",
       {{3, "![](images/a.jpg)\n图 1"}, {4, ""}}},
      // Tables: a body suppresses the picture; a blank body gives the picture only.
      {R"([{"page_idx":0,"type":"table","img_path":"t.jpg","table_body":"<table/>"},
          {"page_idx":1,"type":"table","img_path":"t.jpg","table_body":"  "}])",
       {{0, "<table/>"}, {1, "![](t.jpg)"}}},
      // Paths with ")" or a control character inside give no reference; blanks around are trimmed.
      {R"([{"page_idx":0,"type":"image","img_path":"a).jpg"},
          {"page_idx":0,"type":"image","img_path":"a\nb.jpg"},
          {"page_idx":0,"type":"chart","img_path":" \nc.jpg\n "}])",
       {{0, "![](c.jpg)"}}},
      // Field order of the flat form.
      {R"([{"page_idx":0,"list_items":["l1"],"latex":"L","text":"T","content":"C",
            "code_body":"K","table_footnote":["F"],"table_caption":["P"]}])",
       {{0, "T\nC\nK\nL\nl1\nP\nF"}}},
      {R"({"content_list":[{"page_idx":0,"text":"o"}]})", {{0, "o"}}},
      // Pages form.
      {R"([[]])", {{0, ""}}},
      {R"([[{"type":"page_header","content":"h"},{"type":"page_number","content":"1"},
           {"type":"page_footer","content":"f"},{"type":"page_aside_text","content":"s"}],
          [{"type":"text","content":"  正文 "}, 7, {"type":"text","content":"  "}]])",
       {{0, ""}, {1, "正文"}}},
      {R"([[{"type":"text","content":{"paragraph_content":["x = ",
            {"type":"equation_inline","content":" a+b "}]}}]])",
       {{0, "x = $a+b$"}}},
      {R"([[{"type":"text","content":{"paragraph_content":[
            {"type":"equation_inline","content":"a"},{"type":"equation_inline","content":"b"}]}}]])",
       {{0, "$a$ $b$"}}},
      {R"([[{"type":"table","content":{"table_footnote":["注"],"html":"<t/>",
            "table_caption":[{"content":"表 1"}]}}]])",
       {{0, "表 1\n<t/>\n注"}}},
      {R"([[{"type":"table","content":{"image_source":{"path":"p.png"},"table_caption":["c"]}}]])",
       {{0, "![](p.png)\nc"}}},
      {R"([[{"type":"equation","content":{"math_content":"  E=mc^2 "}}]])", {{0, "$$E=mc^2$$"}}},
      {R"([[{"type":"list","content":{"list_items":[{"item_content":["一"]},3,
            {"item_content":"  "},{"item_content":"二"}]}}]])",
       {{0, "一\n二"}}},
  };
  // The ASSERT leaves the test before got is dereferenced without a value, and the JSON is printed
  // to tell which row failed.
  for (const auto& c : cases) {
    auto got = parse_mineru_content_list(c.json);
    ASSERT_TRUE(got) << c.json << "\n" << got.error().message;
    EXPECT_EQ(*got, c.want) << c.json;
  }
}

// Separates three outcomes: an array without a usable page_idx, a top level that holds no list,
// and text that is not JSON.
TEST(ParseMineruContentList, Failures) {
  const std::string no_idx = "MinerU content_list.json 未包含有效 page_idx";
  const std::string not_array = "MinerU content_list.json 顶层不是数组";
  struct Case {
    const char* json;
    std::string message;
  };
  // An empty array belongs to the page_idx failure, not to the top-level one. So does an array of
  // pages wrapped in content_list: the wrapped list is read as flat blocks, its inner array is not
  // an object and is skipped, and no page remains.
  const Case cases[] = {
      {"[]", no_idx},
      {R"([{"page_idx":1.5},{"page_idx":-2}])", no_idx},
      {R"({"content_list":[[{"page_idx":0}]]})", no_idx},
      {R"("text")", not_array},
      {"42", not_array},
      {R"({"other":[]})", not_array},
  };
  for (const auto& c : cases) {
    auto got = parse_mineru_content_list(c.json);
    ASSERT_FALSE(got) << c.json;
    EXPECT_EQ(got.error(), (OcrError{OcrErrorKind::Failed, c.message})) << c.json;
  }
  // Only the prefix is compared, because the rest of the message is the JSON reader's own text.
  // The second input shows that text after a complete value is an error too.
  for (const char* bad : {"{not json", "[] trailing"}) {
    auto got = parse_mineru_content_list(bad);
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().message, testing::StartsWith("解析 MinerU content_list.json 失败："));
  }
}

// Covers the three steps of the comparison in turn: page count, then bytes, then the tie.
TEST(IsBetterContentList, PagesThenBytesThenFirst) {
  // Ten copies of one page make 10 bytes here and 40 in ten_long, while eleven_empty has 0. It
  // still wins against ten_long, since 11 pages beat 10 before bytes are counted.
  const Pages ten_short(10, {0, "a"});
  const Pages ten_long(10, {0, "aaaa"});
  const Pages eleven_empty(11, {0, ""});
  EXPECT_TRUE(is_better_content_list(eleven_empty, ten_long));
  EXPECT_FALSE(is_better_content_list(ten_long, eleven_empty));
  EXPECT_TRUE(is_better_content_list(ten_long, ten_short));
  // An equal candidate must not replace the current list, so among equals the first one found is
  // kept.
  EXPECT_FALSE(is_better_content_list(ten_short, ten_short));
}

}  // namespace
}  // namespace kovrin::app
