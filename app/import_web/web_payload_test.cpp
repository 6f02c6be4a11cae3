/*
 * Tests both directions of the exchange with the extraction view: reading its result event and
 * building the script sent to it. Accepted events are compared field by field or as a whole
 * payload, while refused ones run through a table that pairs each text with a fragment of the
 * expected reason. The script test compares the complete output.
 */
#include "app/import_web/web_payload.hpp"

#include <gtest/gtest.h>

namespace kovrin::app {
namespace {

TEST(WebResultEvent, ReadsTheEventAndIgnoresUnknownKeys) {
  auto e = read_web_result_event(
      R"({"label":"import-web-065wzsb800c1s","extra":1,"payload":{"text":"题 [图片: p1.jpg]",)"
      R"("images":[{"url":"https://e.example/img/p1.jpg?x=1","filename":"p1.jpg","w":3}],)"
      R"("title":"标题","more":[1]}})");
  ASSERT_TRUE(e) << e.error();
  EXPECT_EQ(e->label, "import-web-065wzsb800c1s");
  EXPECT_EQ(
      e->payload,
      (WebPayload{"题 [图片: p1.jpg]", {{"https://e.example/img/p1.jpg?x=1", "p1.jpg"}}, "标题"}));
  // Required means present, not filled: empty strings pass, and the missing images and title equal
  // the defaults.
  auto bare = read_web_result_event(R"({"label":"","payload":{"text":""}})");
  ASSERT_TRUE(bare) << bare.error();
  EXPECT_EQ(bare->payload, WebPayload{});
}

TEST(WebResultEvent, RefusesRepeatedKeysMissingFieldsAndWrongTypes) {
  struct Case {
    std::string text;
    std::string reason;  // a part of the reason
  };
  // The first three rows repeat a key at different depths: in the payload, at the top and inside
  // an image. The last row is cut-off JSON with an empty reason, which find matches at 0, so it
  // checks failure alone.
  const std::vector<Case> table = {
      {R"({"label":"a","payload":{"text":"x","text":"y"}})", "duplicate field `text`"},
      {R"({"label":"a","label":"b","payload":{"text":"x"}})", "duplicate field `label`"},
      {R"({"label":"a","payload":{"text":"x","images":[{"url":"u","url":"v","filename":"f"}]}})",
       "duplicate field `url`"},
      {R"({"payload":{"text":"x"}})", "`label`"},
      {R"({"label":"a"})", "`payload`"},
      {R"({"label":"a","payload":{"title":"t"}})", "`text`"},
      {R"({"label":"a","payload":{"text":5}})", "`text`"},
      {R"({"label":"a","payload":"{\"text\":\"x\"}"})", "`payload`"},
      {R"({"label":"a","payload":{"text":"x","images":{}}})", "`images`"},
      {R"({"label":"a","payload":{"text":"x","images":[{"url":"u"}]}})", "`filename`"},
      {R"({"label":"a","payload":{"text":"x","images":["u"]}})", "图片条目"},
      {R"({"label":"a","payload":{"text":"x","title":null}})", "`title`"},
      {R"([1])", "不是对象"},
      {R"({"label":)", ""},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(c.text);
    auto e = read_web_result_event(c.text);
    // Must be an ASSERT, since error() below may not be read when e holds a value.
    ASSERT_FALSE(e);
    EXPECT_NE(e.error().find(c.reason), std::string::npos) << e.error();
  }
}

TEST(WebExtractScript, CarriesTheFinalAddressAsAJsonStringAheadOfTheScript) {
  // The address holds quotes and a backslash, so the expected text shows each of them escaped
  // inside the literal.
  auto s = build_web_extract_script("https://e.example/a?q=\"x\"\\", "run();");
  ASSERT_TRUE(s) << coded_error_text(s.error());
  EXPECT_EQ(*s,
            "globalThis.__KOVRIN_IMPORT_SOURCE_URL__ = \"https://e.example/a?q=\\\"x\\\"\\\\\";\n"
            "run();");
}

}  // namespace
}  // namespace kovrin::app
