// The web import's payload and the image records of the import's JSON forms in one translation
// unit: both headers together, one picture type, and both readers agree on a page's pictures.
#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <vector>

#include "app/import/preview_records.hpp"
#include "app/import_web/web_payload.hpp"

namespace kovrin::app {
namespace {

static_assert(std::is_same_v<decltype(WebPayload::images), std::vector<WebImage>>);

TEST(WebImageRecords, ThePayloadReadsThePicturesAsTheirOwnReaderDoes) {
  const std::string images =
      R"([{"url":"https://a/x.png","filename":"x.png"},{"filename":"图片1.jpg","url":"https://b/1"}])";
  auto records = deserialize_web_images(images);
  ASSERT_TRUE(records) << records.error().message;
  auto event = read_web_result_event(R"({"label":"import-web-1","payload":{"text":"t","images":)" +
                                     images + R"(,"title":""}})");
  ASSERT_TRUE(event) << event.error();
  const std::vector<WebImage> want = {{"https://a/x.png", "x.png"}, {"https://b/1", "图片1.jpg"}};
  EXPECT_EQ(*records, want);
  EXPECT_EQ(event->payload.images, want);
}

}  // namespace
}  // namespace kovrin::app
