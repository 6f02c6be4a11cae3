/*
 * Checks the exact JSON text of both library events, key order included, by emitting them into a
 * RecordingApp and reading back what it stored. The migration test first checks the warning limit
 * on the typed event, then the three statuses as sent.
 */
#include "app/scan/scan_events.hpp"

#include <gtest/gtest.h>

#include "app/event_auth/testing/recording_app.hpp"
#include "base/json/writer.hpp"

namespace kovrin::app {
namespace {

using test_support::RecordingApp;

// value() throws when the writer reports a failure, so an unwritable payload fails the test
// instead of comparing as empty text.
std::string text(const json::Value& v) { return json::to_text(v).value(); }

TEST(LibraryEvents, ScanResults) {
  RecordingApp app;
  emit_scan_result(app, {ScanResultEvent::Success{7, {120, 3, 1, {"a.kvq", "b/c.kvq"}}}});
  emit_scan_result(app, {ScanResultEvent::Error{8, app_error_from_str("E-BG-INDEX: 索引失败")}});
  ASSERT_EQ(app.sent.size(), 2u);
  EXPECT_EQ(app.sent[0].name, "library://scan-result");
  // The nonce is the payload's last member, so this tail also holds the outer closing brace, and
  // the expected texts below stop just before it.
  const std::string nonce = R"(,"__nonce":")" + EVENT_NONCE() + R"("})";
  EXPECT_EQ(text(app.sent[0].payload),
            R"({"status":"success","requestId":7,"report":{"count":120,"skipped":3,)"
            R"("duplicateId":1,"invalidUtf8Files":["a.kvq","b/c.kvq"]})" +
                nonce);
  EXPECT_EQ(text(app.sent[1].payload),
            R"({"status":"error","requestId":8,"error":{"kind":"backgroundTask","task":"index",)"
            R"("attempt":1,"code":"E-BG-INDEX","messageKey":"errors.legacy.bg_index",)"
            R"("retryable":false,"detail":"索引失败"})" +
                nonce);
}

TEST(LibraryEvents, MigrateProgress) {
  std::vector<std::string> many;
  // Gives w0 to w249: the first 100 end at w99, and 250 - 100 = 150 are only counted.
  for (int i = 0; i < 250; ++i) many.push_back("w" + std::to_string(i));
  auto big = migrate_completed_event("/old", "/new", 42, many);
  const auto& c = std::get<MigrateProgressEvent::Completed>(big.value);
  ASSERT_EQ(c.warnings.size(), 100u);
  EXPECT_EQ(c.warnings.front(), "w0");
  EXPECT_EQ(c.warnings.back(), "w99");
  EXPECT_EQ(c.warnings_truncated, 150u);
  // Below the limit nothing is cut, so 40 warnings stay 40 and the count is 0.
  auto small = migrate_completed_event("/o", "/n", 1, std::vector<std::string>(40, "w"));
  EXPECT_EQ(std::get<MigrateProgressEvent::Completed>(small.value).warnings.size(), 40u);
  EXPECT_EQ(std::get<MigrateProgressEvent::Completed>(small.value).warnings_truncated, 0u);

  RecordingApp app;
  emit_migrate_progress(app, {MigrateProgressEvent::Started{"/lib"}});
  emit_migrate_progress(app, {MigrateProgressEvent::Failed{"/lib", "磁盘已满"}});
  emit_migrate_progress(app, migrate_completed_event("/lib", "/lib2", 2, {"注意"}));
  ASSERT_EQ(app.sent.size(), 3u);
  for (auto& s : app.sent) {
    EXPECT_EQ(s.name, "library://migrate-progress");
    // Removing the last member works because the nonce is appended after the event's own keys.
    s.payload.as_object().pop_back();  // the nonce, checked elsewhere
  }
  EXPECT_EQ(text(app.sent[0].payload), R"({"status":"started","path":"/lib"})");
  EXPECT_EQ(text(app.sent[1].payload), R"({"status":"failed","path":"/lib","error":"磁盘已满"})");
  EXPECT_EQ(text(app.sent[2].payload),
            R"({"status":"completed","oldPath":"/lib","newPath":"/lib2","questionsMigrated":2,)"
            R"("warnings":["注意"],"warningsTruncated":0})");
}

}  // namespace
}  // namespace kovrin::app
