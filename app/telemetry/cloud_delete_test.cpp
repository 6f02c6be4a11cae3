/*
 * Runs the erasure end to end against a FakePeer that plays the deletion service, then checks what
 * is left in the credential store, the queue, the history and the pending file. A typical test
 * prepares the fixture's state, sets the peer's reply, calls request_cloud_telemetry_deletion and
 * compares the result with the requests the peer saw. Confirmed ids leave the pending file;
 * unconfirmed ones stay, the current id first. An erasure also deletes the salt, so a test that
 * needs the old id or salt for comparison reads it before the call. The last test covers loading
 * and saving the pending file alone.
 */
#include "app/telemetry/cloud_delete.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "app/telemetry/identity.hpp"
#include "app/telemetry/testing/telemetry_fixture.hpp"
#include "base/json/reader.hpp"
#include "base/testing/log_capture.hpp"

namespace kovrin::app {
namespace {

namespace fs = std::filesystem;
using testing::FakePeer;
using testing::TelemetryFixture;

constexpr const char* kBase = "https://delete.test";
constexpr const char* kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
constexpr std::string_view kService = kTelemetryCredentialService;

// Filled by position: the third member is delete_api_base and the fourth the deletion token. The
// first two play no part in these tests and stay empty.
const TelemetrySettings kSettings{"", "", kBase, kToken};

// Routes the state's HTTP calls for kBase to a peer owned by the fixture. Tests set `peer.reply`
// before the erasure and read `peer.seen()` after it.
struct DeleteFixture : TelemetryFixture {
  FakePeer peer;
  DeleteFixture() { state->services.http = peer.sender(kBase); }
  fs::path pending() const { return dir.path() / "telemetry-pending-delete.v1.json"; }
  // The ids asked for, in the order the requests arrived, so tests can check order as well as
  // content. Each body must be a JSON object with a text `distinct_id`; nothing here handles
  // another shape.
  std::vector<std::string> sent_ids() {
    std::vector<std::string> out;
    for (const auto& r : peer.seen())
      out.push_back(json::parse(r.body)->find("distinct_id")->as_string());
    return out;
  }
};

TEST(CloudDeletion, ConfirmedDeletionClearsEverythingAndTakesANewIdentity) {
  DeleteFixture fx;
  fx.store.put(kService, "telemetry_consent", "true");
  fx.consent_with_id();
  fx.record("a");
  set_cached_distinct_id(*fx.state, std::nullopt);  // computed afresh by the deletion
  // Id and salt are taken now because the erasure deletes the salt, after which the old id can no
  // longer be computed.
  const std::string id = telemetry_distinct_id(*fx.state);
  const auto old_salt = fx.store.get(kService, "telemetry_distinct_id_salt");
  // An id left over from an earlier run. It has to be sent after the current id and, once
  // confirmed, disappear together with the file.
  kovrin::testing::write_file(fx.pending(), "[\"aaaaaaaaaaaaaaaa\"]\n");
  fx.peer.reply = [](const testing::SeenRequest&) {
    return FakePeer::Reply{
        200,
        R"({"events_queued_for_deletion":true,"recordings_queued_for_deletion":true,"persons_deleted":1})"};
  };

  auto r = request_cloud_telemetry_deletion(*fx.state, kSettings);
  EXPECT_EQ(r, (TelemetryClearResult{true, true, true, std::nullopt}));
  EXPECT_EQ(fx.sent_ids(), (std::vector<std::string>{id, "aaaaaaaaaaaaaaaa"}));
  const auto seen = fx.peer.seen();
  EXPECT_EQ(seen[0].path, "/delete");
  EXPECT_EQ(seen[0].authorization, std::string("Bearer ") + kToken);
  EXPECT_EQ(seen[0].content_type, "application/json");
  EXPECT_EQ(seen[0].body, R"({"distinct_id":")" + id + "\"}");
  EXPECT_FALSE(fs::exists(fx.pending()));
  EXPECT_EQ(fx.store.get(kService, "telemetry_consent"), "false");
  EXPECT_EQ(fx.state->consent.load(), kConsentOff);
  EXPECT_EQ(fx.queued(), 0);
  EXPECT_TRUE(fx.history().empty());
  // This and the cache check below must come before the next telemetry_distinct_id call, which
  // stores a new salt.
  EXPECT_FALSE(fx.store.get(kService, "telemetry_distinct_id_salt"));
  // The first star takes the guard out of the lock result, the second reaches the cached optional,
  // which must be empty.
  EXPECT_FALSE(**fx.state->distinct_id.lock());
  // The next id comes from a new salt.
  EXPECT_NE(telemetry_distinct_id(*fx.state), id);
  EXPECT_NE(fx.store.get(kService, "telemetry_distinct_id_salt"), old_salt);
  EXPECT_EQ(telemetry_clear_result_value(r), json::Value(json::Object{{"cloud_deleted", true},
                                                                      {"cloud_async", true},
                                                                      {"local_cleared", true},
                                                                      {"cloud_error", nullptr}}));
}

// The status is judged before the body: 401 and 500 fail although their bodies are valid JSON.
// With 200, missing fields, unknown keys and an array of the values by position all count as
// confirmation. A body that is not JSON fails with the "读取" text, while JSON of the wrong type or
// range fails with the "解析" text. The count has to fit 32 unsigned bits: 4294967296 is one above
// the largest value, 4294967295, and is refused, as is -1.
TEST(CloudDeletion, ReplyShapesDecideWhetherTheIdStaysPending) {
  struct Case {
    int status;
    std::string body;
    std::string error_head;  // empty: success
  } cases[] = {
      {200, "{}", ""},
      {200, R"({"persons_deleted":0,"other":[1]})", ""},
      {200, R"([true,false,3])", ""},
      {401, R"({"error":"unauthorized"})", "Worker delete 请求失败：HTTP 状态 401"},
      {500, "{}", "Worker delete 请求失败：HTTP 状态 500"},
      {200, "<html><body>ok</body></html>", "读取 Worker 响应失败："},
      {200, R"({"persons_deleted":-1})", "解析 Worker 响应失败："},
      {200, R"({"events_queued_for_deletion":"yes"})", "解析 Worker 响应失败："},
      {200, R"({"persons_deleted":4294967296})", "解析 Worker 响应失败："},
  };
  for (const auto& c : cases) {
    // A new fixture for each case, since an erasure changes the salt, the consent and the pending
    // file that the next case would start from.
    DeleteFixture fx;
    // Each reply is labelled text/html, so the successful cases also show that the content type
    // does not decide the outcome.
    fx.peer.reply = [&](const testing::SeenRequest&) {
      return FakePeer::Reply{c.status, c.body, "text/html"};
    };
    const std::string id = telemetry_distinct_id(*fx.state);
    auto r = request_cloud_telemetry_deletion(*fx.state, kSettings);
    if (c.error_head.empty()) {
      EXPECT_TRUE(r.cloud_deleted) << c.body;
      EXPECT_EQ(r.cloud_error, std::nullopt) << c.body;
      EXPECT_FALSE(fs::exists(fx.pending()));
    } else {
      EXPECT_FALSE(r.cloud_deleted);
      ASSERT_TRUE(r.cloud_error) << c.body;
      // rfind with position 0 can only match at the start, so a result of 0 means the error begins
      // with this text.
      EXPECT_EQ(r.cloud_error->rfind(c.error_head, 0), 0u) << *r.cloud_error;
      EXPECT_EQ(kovrin::testing::read_file(fx.pending()), "[\"" + id + "\"]\n");
    }
  }
}

// The service may quote the token it was sent back; the reader quotes what it did not expect.
TEST(CloudDeletion, ATokenTheServiceQuotesBackIsNotInTheError) {
  DeleteFixture fx;
  // Puts the received token where a number is expected. The reader's type error quotes the
  // offending string, which would carry the token into the error text unless it is redacted.
  fx.peer.reply = [](const testing::SeenRequest& r) {
    const std::string token = r.authorization.substr(std::string_view("Bearer ").size());
    return FakePeer::Reply{200, R"({"persons_deleted":")" + token + R"("})"};
  };
  // Has to exist before the erasure runs, or the records it writes would not be captured.
  kovrin::testing::LogCapture logs;
  auto r = request_cloud_telemetry_deletion(*fx.state, kSettings);
  // Shows that the token really was sent and echoed; without this the absence checks below could
  // pass for the wrong reason.
  ASSERT_EQ(fx.peer.seen().size(), 1u);
  EXPECT_EQ(fx.peer.seen()[0].authorization, std::string("Bearer ") + kToken);
  ASSERT_TRUE(r.cloud_error);
  EXPECT_TRUE(
      r.cloud_error->starts_with("解析 Worker 响应失败：invalid type: string \"[REDACTED]\""))
      << *r.cloud_error;
  EXPECT_EQ(r.cloud_error->find(kToken), std::string::npos);
  for (const auto& rec : logs.records()) EXPECT_EQ(rec.message.find(kToken), std::string::npos);
  for (const auto& line : fx.printed()) EXPECT_EQ(line.find(kToken), std::string::npos);
}

TEST(CloudDeletion, UnreachableServiceKeepsEveryIdInOrderWithTheFirstError) {
  TelemetryFixture fx;
  {
    // The peer is destroyed at the closing brace while the state keeps its sender, so later
    // requests find nobody answering.
    FakePeer gone;
    fx.state->services.http = gone.sender(kBase);
  }
  kovrin::testing::write_file(fx.dir.path() / "telemetry-pending-delete.v1.json",
                              R"(["1111111111111111","2222222222222222"])");
  // The current id goes in front of the two stored ones, giving three failed ids but a single
  // error text.
  const std::string id = telemetry_distinct_id(*fx.state);
  auto r = request_cloud_telemetry_deletion(*fx.state, kSettings);
  EXPECT_FALSE(r.cloud_deleted);
  ASSERT_TRUE(r.cloud_error);
  EXPECT_EQ(r.cloud_error->rfind("Worker delete 请求失败：", 0), 0u);
  EXPECT_EQ(r.cloud_error->find("；"), std::string::npos);  // the first failure only
  EXPECT_EQ(kovrin::testing::read_file(fx.dir.path() / "telemetry-pending-delete.v1.json"),
            "[\"" + id + "\",\"1111111111111111\",\"2222222222222222\"]\n");
}

// The first run leaves its id in the file and deletes the salt, so the second run computes a
// different id and puts it in front: [first] becomes [second, first]. The missing base is reported
// before the missing token, which is why the second run supplies the base to reach the token's
// message.
TEST(CloudDeletion, TwoOfflineRunsLeaveBothIdsPendingNewestFirst) {
  TelemetryFixture fx;
  TelemetrySettings offline{"", "", "", ""};
  auto first = request_cloud_telemetry_deletion(*fx.state, offline);
  EXPECT_EQ(first.cloud_error, "未配置云端清除 API（KOVRIN_TELEMETRY_DELETE_API_BASE 缺失）");
  const auto path = fx.dir.path() / "telemetry-pending-delete.v1.json";
  auto one = load_pending_delete_ids(fx.dir.path());
  ASSERT_EQ(one.size(), 1u);
  offline.delete_api_base = kBase;  // the token is still missing
  auto second = request_cloud_telemetry_deletion(*fx.state, offline);
  EXPECT_EQ(second.cloud_error, "未配置云端清除 token（KOVRIN_TELEMETRY_DELETE_TOKEN 缺失）");
  auto two = load_pending_delete_ids(fx.dir.path());
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[1], one[0]);
  EXPECT_NE(two[0], one[0]);
  EXPECT_EQ(kovrin::testing::read_file(path), "[\"" + two[0] + "\",\"" + two[1] + "\"]\n");
}

// A base with a path, query, fragment, user info or plain http is treated as if none were set, and
// no request is made. Surrounding blanks and trailing slashes are only trimmed: the last row
// passes the base check and fails on its blank token instead.
TEST(CloudDeletion, UnusableSettingsCountAsMissing) {
  struct Case {
    const char* base;
    const char* token;
    const char* error;
  } cases[] = {
      {"https://delete.test/api", kToken,
       "未配置云端清除 API（KOVRIN_TELEMETRY_DELETE_API_BASE 缺失）"},
      {"http://delete.test", kToken, "未配置云端清除 API（KOVRIN_TELEMETRY_DELETE_API_BASE 缺失）"},
      {"https://delete.test/?x=1", kToken,
       "未配置云端清除 API（KOVRIN_TELEMETRY_DELETE_API_BASE 缺失）"},
      {"https://delete.test#f", kToken,
       "未配置云端清除 API（KOVRIN_TELEMETRY_DELETE_API_BASE 缺失）"},
      {"https://u:p@delete.test", kToken,
       "未配置云端清除 API（KOVRIN_TELEMETRY_DELETE_API_BASE 缺失）"},
      {"", "", "未配置云端清除 API（KOVRIN_TELEMETRY_DELETE_API_BASE 缺失）"},
      {" https://delete.test/// ", " \t",
       "未配置云端清除 token（KOVRIN_TELEMETRY_DELETE_TOKEN 缺失）"},
  };
  for (const auto& c : cases) {
    DeleteFixture fx;
    auto r = request_cloud_telemetry_deletion(*fx.state, {"", "", c.base, c.token});
    EXPECT_EQ(r.cloud_error, c.error) << c.base;
    EXPECT_TRUE(fx.peer.seen().empty());
  }
  EXPECT_EQ(usable_delete_api_base(" https://delete.test/// "), "https://delete.test");
  EXPECT_EQ(usable_delete_api_base("https://delete.test/"), "https://delete.test");
  EXPECT_EQ(usable_delete_token(" t "), "t");
}

// Without a directory the erasure finds no id to send. The settings are usable on purpose, since a
// settings error would otherwise be reported in place of this one.
TEST(CloudDeletion, NoIdAtAllIsReportedWithUsableSettings) {
  TelemetryFixture fx(/*with_dir=*/false);
  FakePeer peer;
  fx.state->services.http = peer.sender(kBase);
  auto r = request_cloud_telemetry_deletion(*fx.state, kSettings);
  EXPECT_FALSE(r.cloud_deleted);
  EXPECT_EQ(r.cloud_error, "distinct_id 为空，无法定位云端数据");
  EXPECT_TRUE(peer.seen().empty());
}

TEST(CloudDeletion, FallbackIdWithoutSaltIsSentAndKeptWhenTheServiceFails) {
  DeleteFixture fx;
  // With writes refused no new salt can be stored, yet the erasure must go on and send an id.
  fx.store.fail_writes = "read-only";
  fx.peer.reply = [](const testing::SeenRequest&) { return FakePeer::Reply{503, "{}"}; };
  auto r = request_cloud_telemetry_deletion(*fx.state, kSettings);
  ASSERT_EQ(fx.sent_ids().size(), 1u);
  // Compared with what the peer received, because without a stored salt the id is not recomputed
  // here for comparison.
  EXPECT_EQ(load_pending_delete_ids(fx.dir.path()), fx.sent_ids());
  EXPECT_FALSE(r.cloud_deleted);
}

TEST(CloudDeletion, PendingFileThatCannotBeSavedIsAddedToTheError) {
  DeleteFixture fx;
  fx.peer.reply = [](const testing::SeenRequest&) { return FakePeer::Reply{401, "{}"}; };
  // A folder in the file's place cannot be replaced by the atomic write.
  fs::create_directories(fx.pending() / "x");
  // Two things fail in this run: the service answers 401, and the unconfirmed id cannot be
  // written. The folder is not empty, so it cannot simply be removed either.
  auto r = request_cloud_telemetry_deletion(*fx.state, kSettings);
  ASSERT_TRUE(r.cloud_error);
  const std::string& e = *r.cloud_error;
  EXPECT_EQ(e.rfind("Worker delete 请求失败：HTTP 状态 401", 0), 0u) << e;
  // The service's error stays first and the saving error is appended after "；", so neither hides
  // the other.
  const auto sep = e.find("；待删除标识落盘失败（");
  ASSERT_NE(sep, std::string::npos) << e;
  EXPECT_TRUE(e.ends_with("），旧云端数据的删除线索可能丢失")) << e;
}

TEST(PendingDeleteFile, LoadsValidIdsOnceAndSavesOrRemoves) {
  TelemetryFixture fx;
  const auto path = fx.dir.path() / "telemetry-pending-delete.v1.json";
  EXPECT_TRUE(load_pending_delete_ids(fx.dir.path()).empty());
  // Only the first entry survives: the second repeats it, 7 and null are not texts, "abc" is too
  // short, and the last has 16 characters but ends in g, which is not a hexadecimal digit. Upper
  // case is kept as written.
  kovrin::testing::write_file(
      path, R"(["ABCDEF0123456789","ABCDEF0123456789",7,"abc",null,"abcdef012345678g"])");
  EXPECT_EQ(load_pending_delete_ids(fx.dir.path()), std::vector<std::string>{"ABCDEF0123456789"});
  // Valid JSON that is not an array gives no ids, even with a valid id inside it.
  kovrin::testing::write_file(path, R"({"ids":["ABCDEF0123456789"]})");
  EXPECT_TRUE(load_pending_delete_ids(fx.dir.path()).empty());

  std::vector<std::string> printed;
  kovrin::testing::write_file(path, "not json");
  EXPECT_TRUE(load_pending_delete_ids(fx.dir.path(), [&](std::string_view l) {
                printed.emplace_back(l);
              }).empty());
  ASSERT_EQ(printed.size(), 1u);
  EXPECT_EQ(printed[0].rfind("[telemetry] 待删除标识文件损坏（忽略，按无待重试处理）：expected", 0),
            0u)
      << printed[0];
  EXPECT_TRUE(fs::exists(path));  // left for the next save

  // Saving applies the same filter as loading: "short" and the second run of b are dropped, and
  // the rest keep their order without being sorted.
  ASSERT_TRUE(save_pending_delete_ids(
      fx.dir.path(), {"bbbbbbbbbbbbbbbb", "short", "AAAAAAAAAAAAAAAA", "bbbbbbbbbbbbbbbb"}));
  EXPECT_EQ(kovrin::testing::read_file(path), "[\"bbbbbbbbbbbbbbbb\",\"AAAAAAAAAAAAAAAA\"]\n");
  // No valid id is left after filtering, so the file is removed rather than written as an empty
  // array.
  ASSERT_TRUE(save_pending_delete_ids(fx.dir.path(), {"short"}));
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(save_pending_delete_ids(fx.dir.path(), {}));  // already gone: no error
}

}  // namespace
}  // namespace kovrin::app
