/*
 * Follows a crash report from panic to HTTP request. The first tests check how a report is built,
 * stored and parsed again, the next one parses the event JSON and looks at its members, and the
 * last posts to a fake store and inspects what arrived. The expected values pin redaction, key
 * order and the header text exactly, so a change of format shows up here.
 */
#include "app/panic/crash_report.hpp"

#include <gtest/gtest.h>

#include "app/panic/testing/fake_crash_store.hpp"
#include "base/json/reader.hpp"
#include "base/text.hpp"

namespace kovrin::app {
namespace {

// Builds a panic whose line is fixed at 42, which is why the expected locations below end in
// ":42". With text false it stands for a payload that is not text.
PanicInfo info(std::string msg, std::string file, std::string bt, bool text = true) {
  return {.text_payload = text,
          .message = std::move(msg),
          .location = {std::move(file), 42},
          .backtrace = std::move(bt)};
}

TEST(CrashReportFromPanic, MessageLocationAndLines) {
  // The backtrace holds a Windows path, a line of spaces, an empty line and a Unix path. Both
  // blank lines must vanish, while the leading spaces of the others stay.
  auto r = crash_report_from_panic(
      info("open /home/alice/lib/a.kvq failed", "/work/src/app/x.cpp",
           " 0# f() at C:\\Users\\bob\\src\\a.cpp:3, inlined\n   \n\n 1# g() at /home/a/b.cpp:9\n"),
      "kovrin-local@1.0", 1700000000123);
  EXPECT_EQ(r.message, "open [REDACTED] failed");
  EXPECT_EQ(r.location, "x.cpp:42");
  // Redaction takes the line number along with the path but stops at the comma, so ", inlined"
  // remains.
  EXPECT_EQ(r.backtrace_lines,
            (std::vector<std::string>{" 0# f() at [REDACTED], inlined", " 1# g() at [REDACTED]"}));
  EXPECT_EQ(r.app_version, "kovrin-local@1.0");
  EXPECT_EQ(r.timestamp_ms, 1700000000123u);

  EXPECT_EQ(crash_report_from_panic(info("", "a.cpp", "", false), "v", -5).message,
            "unknown panic");
  EXPECT_EQ(crash_report_from_panic(info("", "a.cpp", "", false), "v", -5).timestamp_ms, 0u);
  // An empty path and one ending in ".." have no usable file name, so the redaction mark takes its
  // place and the line number is still given.
  EXPECT_EQ(crash_report_from_panic(info("m", "", ""), "v", 0).location, "[REDACTED]:42");
  EXPECT_EQ(crash_report_from_panic(info("m", "/a/..", ""), "v", 0).location, "[REDACTED]:42");
  // Backslashes separate folders even when the test runs on a system that uses slashes.
  EXPECT_EQ(crash_report_from_panic(info("m", "C:\\src\\b.rs", ""), "v", 0).location, "b.rs:42");

  // Each of these characters takes three bytes in UTF-8, so 500 kept characters make 1500 bytes. A
  // limit in bytes would fail both checks.
  std::string long_msg;
  for (int i = 0; i < 600; ++i) long_msg += "崩";
  auto cut = crash_report_from_panic(info(long_msg, "a.cpp", ""), "v", 0).message;
  EXPECT_EQ(utf8_char_count(cut), 500u);
  EXPECT_EQ(cut.size(), 1500u);
}

TEST(PendingCrashFile, RoundTripAndReadingRules) {
  PendingCrashReport r{"boom", "a.cpp:3", {"l1", "l2"}, "kovrin-local@1", 7};
  const std::string text = serialize_pending_crash(r);
  EXPECT_EQ(
      text,
      R"({"message":"boom","location":"a.cpp:3","backtraceLines":["l1","l2"],"appVersion":"kovrin-local@1","timestampMs":7})");
  EXPECT_EQ(parse_pending_crash(text).value(), r);
  // An unknown member is skipped and the missing location reads as absent.
  auto extra = parse_pending_crash(
      R"({"errorCountsByCode":{},"message":"m","backtraceLines":[],"appVersion":"v","timestampMs":1})");
  ASSERT_TRUE(extra);
  EXPECT_EQ(extra->location, std::nullopt);
  // Refused because appVersion is missing.
  EXPECT_FALSE(parse_pending_crash(
      R"({"message":"m","location":null,"backtraceLines":[],"timestampMs":1})"));
  // Refused because message occurs twice; neither value wins.
  EXPECT_FALSE(parse_pending_crash(
      R"({"message":"m","message":"n","backtraceLines":[],"appVersion":"v","timestampMs":1})"));
  EXPECT_FALSE(parse_pending_crash("not json"));
}

TEST(CrashEvent, MembersInByteOrderAndOneFramePerLine) {
  PendingCrashReport r{"boom", std::nullopt, {"a", "b", "c"}, "kovrin-local@1.2", 9};
  auto v = json::parse(crash_event_json(r, "0123456789abcdef0123456789abcdef"));
  ASSERT_TRUE(v);
  std::vector<std::string> keys;
  // Collects the keys in the order the parsed document gives them, to compare with the sorted
  // list.
  for (const auto& m : v->as_object()) keys.push_back(m.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"contexts", "culprit", "event_id", "exception", "extra",
                                            "level", "message", "platform", "release", "tags"}));
  const auto& ex = v->find("exception")->find("values")->as_array().at(0);
  const auto& frames = ex.find("stacktrace")->find("frames")->as_array();
  ASSERT_EQ(frames.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(frames[i].find("lineno")->as_uint(), i + 1);
    EXPECT_EQ(frames[i].find("function")->as_string(), r.backtrace_lines[i]);
    EXPECT_EQ(frames[i].find("filename")->as_string(), "[REDACTED]");
    EXPECT_FALSE(frames[i].find("in_app")->as_bool());
  }
  EXPECT_EQ(ex.find("value")->as_string(), "boom");
  EXPECT_EQ(ex.find("mechanism")->find("handled")->as_bool(), false);
  EXPECT_EQ(v->find("message")->find("formatted")->as_string(), "panic: boom");
  // A report without a location still has the member, with null as its value.
  EXPECT_TRUE(v->find("extra")->find("location")->is_null());
  // This and the arch check below hold for a Linux x86_64 build only, since both values come from
  // the build constants.
  EXPECT_EQ(v->find("contexts")->find("os")->find("name")->as_string(), "linux");
  EXPECT_EQ(v->find("contexts")->find("device")->find("arch")->as_string(), "x86_64");
  EXPECT_EQ(v->find("tags")->find("panic")->as_string(), "true");
  EXPECT_EQ(v->find("release")->as_string(), "kovrin-local@1.2");
  EXPECT_EQ(v->find("level")->as_string(), "fatal");
  // The report's own timestamp must not leak into the event.
  EXPECT_EQ(v->find("timestampMs"), nullptr);
}

TEST(SendPendingCrashReport, PostsTheStoreRequest) {
  testing::FakeCrashStore store;
  PendingCrashReport r{"boom", "a.cpp:1", {"x"}, "kovrin-local@0.7.0-594", 1};
  EXPECT_TRUE(send_pending_crash_report(r, store.endpoint(), testing::loopback_send()));
  ASSERT_EQ(store.seen.size(), 1u);
  const auto& req = store.seen[0];
  EXPECT_EQ(req.path, "/api/42/store/");
  // The name appears twice because app_version already begins with "kovrin-local@" and is put
  // after "kovrin-local/".
  EXPECT_EQ(req.get_header_value("X-Sentry-Auth"),
            "Sentry sentry_version=7, sentry_client=kovrin-local/kovrin-local@0.7.0-594, "
            "sentry_key=0123456789abcdef0123456789abcdef");
  EXPECT_EQ(req.get_header_value("Content-Type"), "application/json");
  // A line break and two spaces before the first key show that the body is sent in the pretty
  // layout.
  EXPECT_NE(req.body.find("\n  \"contexts\": {"), std::string::npos) << req.body;
  auto body = json::parse(req.body);
  ASSERT_TRUE(body);
  const std::string id = body->find("event_id")->as_string();
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The version digit of a UUID follows its first 8 and 4 hex digits, so without hyphens it is at
  // index 12.
  EXPECT_EQ(id[12], '4');
  EXPECT_EQ(body->find("extra")->find("location")->as_string(), "a.cpp:1");

  // Three ways to get false: a refusing status, an endpoint with no base URL, and a port where the
  // connection is expected to fail.
  store.status = 401;
  EXPECT_FALSE(send_pending_crash_report(r, store.endpoint(), testing::loopback_send()));
  EXPECT_FALSE(send_pending_crash_report(r, {}, testing::loopback_send()));
  CrashEndpoint closed = store.endpoint();
  closed.base_url = "http://127.0.0.1:1";
  EXPECT_FALSE(send_pending_crash_report(r, closed, testing::loopback_send()));
}

}  // namespace
}  // namespace kovrin::app
