/*
 * Checks the sheet writer against literal JSON and the image reader against both input forms. The
 * refusal table runs each input through the text reader and the parsed-value reader, which agree
 * except where a case lists a second result.
 */
#include "app/import/preview_records.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/testing/record_cases.hpp"
#include "base/json/writer.hpp"

namespace kovrin::app {
namespace {

using testing::check_reads;
using testing::read_ok;
using testing::written;

TEST(ExcelSheetPreview, WritesItsFiveKeysCompact) {
  // Covers an empty cell, which must stay in its row to keep the columns aligned, and a tab, which
  // must come out escaped as \t.
  const ExcelSheetPreview sheet{
      "第一章", {"题干", "答案"}, {{"1+1=?", "2"}, {"", "x\ty"}}, {"stem", "answer"}, 10};
  EXPECT_EQ(written([&](json::Writer& w) { serialize_excel_sheet_preview(w, sheet); }),
            R"({"name":"第一章","headers":["题干","答案"],)"
            R"("sample_rows":[["1+1=?","2"],["","x\ty"]],"guessed":["stem","answer"],)"
            R"("row_count":10})");
  const ExcelSheetPreview header_only{"S", {"a"}, {}, {"ignore"}, 0};
  EXPECT_EQ(written([&](json::Writer& w) { serialize_excel_sheet_preview(w, header_only); }),
            R"({"name":"S","headers":["a"],"sample_rows":[],"guessed":["ignore"],"row_count":0})");
  // A default-made sheet shows that empty lists become [] and that no key is left out.
  EXPECT_EQ(written([](json::Writer& w) { serialize_excel_sheet_preview(w, {}); }),
            R"({"name":"","headers":[],"sample_rows":[],"guessed":[],"row_count":0})");
}

TEST(WebImage, ReadsObjectsAndPairs) {
  // One expected list serves both readers; its first image is given as a pair and its second as an
  // object with an unknown nested key.
  const std::vector<WebImage> want = {{"https://a/x.png", "x.png"}, {"https://b/1", "图片1.jpg"}};
  const char* text =
      R"([["https://a/x.png","x.png"],{"alt":{"t":[1]},"filename":"图片1.jpg","url":"https://b/1"}])";
  EXPECT_EQ(read_ok(deserialize_web_images(text)), want);
  EXPECT_EQ(read_ok(deserialize_web_images_value(json::parse(text).value())), want);
}

TEST(WebImage, Refusals) {
  // The third string, where present, is what the parsed-value reader gives. A repeated url is
  // refused in text but accepted from a parsed value. For ["u","f","x"] the text reader takes two
  // elements and then meets trailing characters, while the other reader can report length 3. An
  // object with both keys missing names url, the first in the table.
  check_reads<std::vector<WebImage>>(
      deserialize_web_images, deserialize_web_images_value,
      {
          {"[]", "ok"},
          {R"([{"filename":"f"}])", "missing field `url`"},
          {R"([{}])", "missing field `url`"},
          {R"([{"url":"u"}])", "missing field `filename`"},
          {R"([{"url":"u","filename":"f"},{"url":"v"}])", "missing field `filename`"},
          {R"([{"url":"u","url":"v","filename":"f"}])", "duplicate field `url`", "ok"},
          {R"([["u"]])", "invalid length 1, expected struct WebImage with 2 elements"},
          {R"([[]])", "invalid length 0, expected struct WebImage with 2 elements"},
          {R"([["u","f","x"]])", "trailing characters",
           "invalid length 3, expected fewer elements in array"},
          {R"([{"url":1,"filename":"f"}])", "invalid type: integer `1`, expected a string"},
          {R"([{"url":"u","filename":null}])", "invalid type: null, expected a string"},
          {R"(["u"])", "invalid type: string \"u\", expected struct WebImage"},
          {R"({"images":[]})", "invalid type: map, expected a sequence"},
          {"null", "invalid type: null, expected a sequence"},
      });
}

}  // namespace
}  // namespace kovrin::app
