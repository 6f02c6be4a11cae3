/*
 * Checks the relay from callback to emitted event, using an app handle that records events instead
 * of delivering them.
 */
#include "app/import_pipeline/batch_progress.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "base/json/writer.hpp"

namespace kovrin::app {
namespace {

class BatchEvents final : public AppHandle {
 public:
  // The recipient is ignored, so the test says nothing about who gets the event.
  std::expected<void, std::string> emit_to(std::string_view, std::string_view event,
                                           const json::Value& payload) override {
    json::Value copy = payload;
    // The nonce is overwritten with "n" so that the whole payload can be compared as fixed text.
    if (json::Value* nonce = copy.find("__nonce")) *nonce = json::Value("n");
    sent.push_back(std::string(event) + " " + json::to_text(copy).value());
    return {};
  }
  std::vector<std::string> sent;
};

TEST(RelayBatchFileProgress, EachStageReachesTheInterfaceAsProcessing) {
  auto app = std::make_shared<BatchEvents>();
  auto relay = relay_batch_file_progress(app, "b-1", 3, 1, "/scans/二.pdf");
  relay("recognizing");
  relay("structuring");
  // A fatal check, because the lines below index both entries.
  ASSERT_EQ(app->sent.size(), 2u);
  EXPECT_EQ(app->sent[0],
            "import://batch-progress "
            R"({"batchId":"b-1","fileIndex":1,"filePath":"/scans/二.pdf",)"
            R"("stage":"recognizing","status":"processing","totalFiles":3,"__nonce":"n"})");
  EXPECT_NE(app->sent[1].find(R"("stage":"structuring")"), std::string::npos);
}

}  // namespace
}  // namespace kovrin::app
