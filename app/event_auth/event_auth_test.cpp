/*
 * Checks the nonce's form and lifetime, and which events reach the window with what payload. The
 * nonce is fixed for the life of a process, so tests that need a second nonce or a first use run
 * themselves again in a child process and branch on in_rerun(). The sending tests use a recording
 * window in place of a real one and a log capture for warnings, and compare payloads as JSON text,
 * so member order counts.
 */
#include "app/event_auth/event_auth.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>
#include <thread>

#include "app/event_auth/testing/recording_app.hpp"
#include "base/json/writer.hpp"
#include "base/testing/log_capture.hpp"
#include "base/testing/rerun.hpp"
#include "base/testing/temp_dir.hpp"

namespace kovrin::app {
namespace {

using test_support::RecordingApp;

// value() throws when the value has no JSON text form, so such a value fails the test instead of
// comparing as an empty string.
std::string text(const json::Value& v) { return json::to_text(v).value(); }

bool is_nonce(const std::string& s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

TEST(EventNonce, SixtyFourHexDigitsStableInAProcessNewInTheNext) {
  const char* out = std::getenv("KOVRIN_NONCE_OUT");
  // Only the child takes this branch: it writes its own nonce to the file named by the variable
  // and returns before the parent's checks, which would otherwise start yet another child.
  if (testing::in_rerun()) {
    std::ofstream(out) << EVENT_NONCE();
    SUCCEED();
    return;
  }
  const std::string& nonce = EVENT_NONCE();
  EXPECT_TRUE(is_nonce(nonce)) << nonce;
  // The vector has its full size before any thread starts, so each thread's reference stays valid
  // and each writes its own element without a lock. The nonce already exists here, so later
  // callers must all get that same text.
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
    // The first four bytes are 0x0f, 0x17, 0x1f and 0x27, which gives "0f171f27" and shows that a
    // leading zero is kept. For 32 bytes the last step is 31 * 8 + 15 = 263, which wraps to 0x07.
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
    // The parent only checks that the child passed; the assertions below this block run in the
    // child.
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
  // This payload has no "__nonce" of its own, so it covers adding the member, while the first one
  // covers replacing it in place at the front.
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
  // The array and the string have a JSON text form but no members to hold a nonce, so the object
  // check drops them. JSON has no number for infinity, so the third case already fails the
  // serialization check, which runs first and has its own message.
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
    // A fresh window and log capture for each case keep the expected counts at zero events and one
    // warning.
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
  // The recorder stores the event before it refuses, so a count of one proves that the send was
  // tried and that an empty object is a valid payload.
  EXPECT_EQ(app.sent.size(), 1u);
  EXPECT_TRUE(logs.records().empty());
}

}  // namespace
}  // namespace kovrin::app
