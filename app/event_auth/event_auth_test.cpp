#include "app/event_auth/event_auth.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>
#include <thread>

#include "base/json/writer.hpp"
#include "base/testing/log_capture.hpp"
#include "base/testing/rerun.hpp"
#include "base/testing/temp_dir.hpp"

namespace kovrin::app {
namespace {

struct Sent {
  std::string window, name;
  json::Value payload;
};

class RecordingApp : public AppHandle {
 public:
  std::vector<Sent> sent;
  bool refuse = false;
  std::expected<void, std::string> emit_to(std::string_view window, std::string_view name,
                                           const json::Value& payload) override {
    sent.push_back({std::string(window), std::string(name), payload});
    if (refuse) return std::unexpected(std::string("window gone"));
    return {};
  }
};

std::string text(const json::Value& v) { return json::to_text(v).value(); }

bool is_nonce(const std::string& s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

TEST(EventNonce, SixtyFourHexDigitsStableInAProcessNewInTheNext) {
  const char* out = std::getenv("KOVRIN_NONCE_OUT");
  if (testing::in_rerun()) {
    std::ofstream(out) << EVENT_NONCE();
    SUCCEED();
    return;
  }
  const std::string& nonce = EVENT_NONCE();
  EXPECT_TRUE(is_nonce(nonce)) << nonce;
  std::vector<std::string> seen(8);
  std::vector<std::thread> threads;
  for (auto& s : seen) threads.emplace_back([&s] { s = EVENT_NONCE(); });
  for (auto& t : threads) t.join();
  for (const auto& s : seen) EXPECT_EQ(s, nonce);

  testing::TempDir dir;
  const auto file = dir.path() / "nonce";
  auto r = testing::rerun_current_test({"env"}, {{"KOVRIN_NONCE_OUT", file.string()}});
  ASSERT_TRUE(r.passed()) << r.output;
  std::stringstream other;
  other << std::ifstream(file).rdbuf();
  EXPECT_TRUE(is_nonce(other.str())) << other.str();
  EXPECT_NE(other.str(), nonce);
}

TEST(EventNonce, HexOfTheSourceBytesOrTheFatalMessage) {
  auto fixed = [](std::size_t n) -> std::expected<std::string, std::error_code> {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s.push_back(static_cast<char>(i * 8 + 0x0f));
    return s;
  };
  auto nonce = internal::make_event_nonce(fixed);
  ASSERT_TRUE(nonce);
  EXPECT_EQ(nonce->substr(0, 8), "0f171f27");
  EXPECT_EQ(nonce->size(), 64u);

  auto broken = [](std::size_t) -> std::expected<std::string, std::error_code> {
    return std::unexpected(std::make_error_code(std::errc::function_not_supported));
  };
  auto failed = internal::make_event_nonce(broken);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(),
            "OS CSPRNG 不可用，无法生成事件认证 nonce——继续运行会静默关闭事件伪造防线");
}

TEST(EventNonceCommand, RepliesWithTheNonceThatEventsCarry) {
  // In a fresh process, so the command is the nonce's first use.
  if (!testing::in_rerun()) {
    auto r = testing::rerun_current_test({"env"}, {});
    EXPECT_TRUE(r.passed()) << r.output;
    return;
  }
  const json::Value reply = event_nonce();
  ASSERT_TRUE(reply.is_string());
  EXPECT_TRUE(is_nonce(reply.as_string())) << reply.as_string();
  RecordingApp app;
  emit_app_event(app, "import://progress", json::Object{{"done", 1}});
  ASSERT_EQ(app.sent.size(), 1u);
  EXPECT_EQ(*app.sent[0].payload.find("__nonce"), reply);
  EXPECT_EQ(event_nonce(), reply);
}

TEST(EmitAppEvent, StampsNonceAndSendsToMainOnly) {
  RecordingApp app;
  emit_app_event(app, "import://progress",
                 json::Object{{"__nonce", "forged"}, {"done", 3}, {"total", 9}});
  emit_app_event(app, "auth://login-result", json::Object{{"ok", true}});
  ASSERT_EQ(app.sent.size(), 2u);
  EXPECT_EQ(app.sent[0].window, "main");
  EXPECT_EQ(app.sent[0].name, "import://progress");
  EXPECT_EQ(text(app.sent[0].payload),
            R"({"__nonce":")" + EVENT_NONCE() + R"(","done":3,"total":9})");
  EXPECT_EQ(app.sent[1].payload.find("__nonce")->as_string(), EVENT_NONCE());
}

TEST(EmitAppEvent, EveryForgedNonceMemberIsReplaced) {
  // A payload built with the member twice must not keep a forged copy that a reader taking
  // the last member would see.
  RecordingApp app;
  emit_app_event(app, "import://progress",
                 json::Object{{"__nonce", "forged-1"}, {"done", 3}, {"__nonce", "forged-2"}});
  ASSERT_EQ(app.sent.size(), 1u);
  EXPECT_EQ(text(app.sent[0].payload), R"({"__nonce":")" + EVENT_NONCE() + R"(","done":3})");
}

TEST(EmitAppEvent, PayloadsThatCannotCarryTheNonceAreDropped) {
  struct Case {
    json::Value payload;
    std::string warning;
  } cases[] = {
      {json::Array{1, 2},
       "[event_auth] 事件 x://e 的 payload 不是 JSON 对象，无处注入 nonce，不投递"},
      {json::Value("text"),
       "[event_auth] 事件 x://e 的 payload 不是 JSON 对象，无处注入 nonce，不投递"},
      {json::Object{{"ratio", std::numeric_limits<double>::infinity()}},
       "[event_auth] 事件 x://e payload 序列化失败，不投递"},
  };
  for (const Case& c : cases) {
    RecordingApp app;
    testing::LogCapture logs;
    emit_app_event(app, "x://e", c.payload);
    EXPECT_TRUE(app.sent.empty());
    auto records = logs.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, LogLevel::Warn);
    EXPECT_EQ(records[0].target, "kovrin_local_lib::event_auth");
    EXPECT_EQ(records[0].message, c.warning);
  }
}

TEST(EmitAppEvent, ShellRefusalIsSilent) {
  RecordingApp app;
  app.refuse = true;
  testing::LogCapture logs;
  emit_app_event(app, "x://e", json::Object{});
  EXPECT_EQ(app.sent.size(), 1u);
  EXPECT_TRUE(logs.records().empty());
}

TEST(LibraryEvents, ScanResults) {
  RecordingApp app;
  emit_scan_result(app, {ScanResultEvent::Success{7, {120, 3, 1, {"a.kvq", "b/c.kvq"}}}});
  emit_scan_result(app, {ScanResultEvent::Error{8, app_error_from_str("E-BG-INDEX: 索引失败")}});
  ASSERT_EQ(app.sent.size(), 2u);
  EXPECT_EQ(app.sent[0].name, "library://scan-result");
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
  for (int i = 0; i < 250; ++i) many.push_back("w" + std::to_string(i));
  auto big = migrate_completed_event("/old", "/new", 42, many);
  const auto& c = std::get<MigrateProgressEvent::Completed>(big.value);
  ASSERT_EQ(c.warnings.size(), 100u);
  EXPECT_EQ(c.warnings.front(), "w0");
  EXPECT_EQ(c.warnings.back(), "w99");
  EXPECT_EQ(c.warnings_truncated, 150u);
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
