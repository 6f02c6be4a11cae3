// Two devices of one teacher on one machine: each has its own library folder, application
// data folder (so its own sync.db) and device id, and both reach the same fake cloud.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "app/sync_commands/sync_runs.hpp"
#include "app/sync_commands/sync_status.hpp"
#include "app/sync_commands/testing/device.hpp"
#include "app/sync_media/cos_upload.hpp"
#include "app/sync_push/push.hpp"
#include "app/sync_push/registration.hpp"
#include "app/sync_push/testing/sync_fixture.hpp"
#include "base/json/writer.hpp"
#include "base/testing/network_namespace.hpp"
#include "base/testing/rerun.hpp"
#include "base/testing/temp_dir.hpp"

namespace kovrin::app {
namespace {

namespace fs = std::filesystem;
using kovrin::testing::read_file;
using kovrin::testing::write_file;
using test_support::Device;
using test_support::SyncFixture;

std::string compact(const json::Value& v) { return json::to_text(v).value(); }

class TwoDevicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    a = {f.root(), f.dir.path() / "data", "dev-A"};
    b = {f.dir.path() / "libB", f.dir.path() / "dataB", "dev-B"};
    fs::create_directories(b.root);
    fs::copy_file(f.root() / ".kovrinlib", b.root / ".kovrinlib");
  }
  SyncRunContext ctx(const Device& d) {
    return {d.host(), [this] { return f.client(); }, &pull_report_work, &media_push_report_work};
  }
  json::Value push(const Device& d) {
    auto r = run_cloud_sync_push(ctx(d), d.root.string());
    EXPECT_TRUE(r) << fmt_app_error(r.error());
    return r ? *r : json::Value();
  }
  json::Value pull(const Device& d) {
    auto r = run_cloud_sync_pull(ctx(d), d.root.string());
    EXPECT_TRUE(r) << fmt_app_error(r.error());
    return r ? *r : json::Value();
  }
  static void write(const Device& d, const std::string& id, const std::string& text) {
    write_file(d.root / "items" / (id + ".q") / "source.kvq", text);
  }
  static std::string text(const Device& d, const std::string& id) {
    return read_file(d.root / "items" / (id + ".q") / "source.kvq");
  }

 public:
  static std::string lines(const std::string& id, const std::string& first,
                           const std::string& last) {
    return "%%KOVRIN-META v=0.1\n%% id: " + id +
           "\n%% type: 解答题\n%% subject: 数学\n%%END-META\n\\begin{question}\n" + first +
           "\n第二行\n第三行\n第四行\n" + last + "\n\\end{question}\n";
  }
  SyncFixture f;
  Device a, b;
};

TEST_F(TwoDevicesTest, WhatOneDevicePushesTheOtherPullsAndEditsOnDifferentLinesMeet) {
  write(a, "q1", lines("q1", "甲", "乙"));
  write(a, "q2", lines("q2", "丙", "丁"));
  const json::Value first = push(a);
  EXPECT_EQ(first.find("push")->find("created")->as_uint(), 2u);
  const json::Value pulled = pull(b);
  EXPECT_EQ(pulled.find("pulledNew")->as_uint(), 2u);
  EXPECT_EQ(text(b, "q1"), text(a, "q1"));
  EXPECT_EQ(text(b, "q2"), text(a, "q2"));
  // Both edit q1, A its first line, B its last; each pulls before it pushes.
  write(a, "q1", lines("q1", "甲（A 改）", "乙"));
  write(b, "q1", lines("q1", "甲", "乙（B 改）"));
  push(a);
  const json::Value merged = pull(b);
  EXPECT_EQ(merged.find("mergedWritten")->as_uint(), 1u) << compact(merged);
  EXPECT_EQ(text(b, "q1"), lines("q1", "甲（A 改）", "乙（B 改）"));
  push(b);
  pull(a);
  EXPECT_EQ(text(a, "q1"), text(b, "q1"));
  EXPECT_EQ(f.cloud_questions().at("q1"), text(a, "q1"));
  // Nothing is left to send on either side.
  EXPECT_EQ(cloud_sync_status(a.host(), a.root.string())->find("pendingCount")->as_uint(), 0u);
  EXPECT_EQ(cloud_sync_status(b.host(), b.root.string())->find("pendingCount")->as_uint(), 0u);
}

TEST_F(TwoDevicesTest, AConfirmedDeletionOnOneDeviceRemovesTheQuestionOnTheOther) {
  write(a, "q1", lines("q1", "甲", "乙"));
  write(a, "q2", lines("q2", "丙", "丁"));
  push(a);
  pull(b);
  fs::remove_all(a.root / "items/q2.q");
  auto confirmed = run_cloud_sync_confirm_deletions(ctx(a), a.root.string(), {"q2"});
  ASSERT_TRUE(confirmed) << fmt_app_error(confirmed.error());
  EXPECT_EQ(confirmed->find("confirmed")->as_uint(), 1u);
  EXPECT_FALSE(f.cloud_questions().contains("q2"));
  const json::Value pulled = pull(b);
  EXPECT_EQ(pulled.find("deletedLocal")->as_uint(), 1u);
  EXPECT_FALSE(fs::exists(b.root / "items/q2.q/source.kvq"));
  EXPECT_EQ(text(b, "q1"), text(a, "q1"));
}

TEST_F(TwoDevicesTest, ARenameInTheCloudReachesTheOtherDevice) {
  write(a, "q1", lines("q1", "甲", "乙"));
  push(a);
  pull(b);
  f.cloud.edit_as_other_device(
      json::Object{{"libraryId", f.uuid}, {"localQid", "q1"}, {"rename", "q9"}});
  const json::Value pulled = pull(b);
  EXPECT_EQ(pulled.find("renamed")->as_uint(), 1u);
  EXPECT_TRUE(fs::exists(b.root / "items/q9.q/source.kvq"));
  EXPECT_FALSE(fs::exists(b.root / "items/q1.q/source.kvq"));
}

// The text of question `id` whose upload (the compact JSON a push sends) is `bytes` long.
std::string question_of_upload_size(const std::string& id, std::uint64_t bytes) {
  auto size = [&](std::size_t n) {
    const std::string t = TwoDevicesTest::lines(id, std::string(n, 'x'), "乙");
    return upload_size({id, t, meta_to_json(t)});
  };
  const std::string t = TwoDevicesTest::lines(id, std::string(bytes - size(0), 'x'), "乙");
  EXPECT_EQ(upload_size({id, t, meta_to_json(t)}), bytes);
  return t;
}

std::string padded_id(const char* prefix, int i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%s%03d", prefix, i);
  return buf;
}

// A question that no page of the change feed could carry would stop every other device's pull
// for good: the push keeps it here, names it with its size, and sends the rest.
TEST_F(TwoDevicesTest, AQuestionTooLargeForAPageStaysHereAndTheOtherDeviceStillPulls) {
  const struct {
    const char* name;
    int count;
    std::size_t body;  // characters of each question's first line
  } cases[] = {{"big", 2, 4'718'592}, {"mid", 100, 94'000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> ids;
    for (int i = 0; i < c.count; ++i) {
      ids.push_back(padded_id(c.name, i));
      write(a, ids.back(), lines(ids.back(), std::string(c.body, 'x'), "乙"));
    }
    const std::string small = std::string(c.name) + "-small";
    write(a, small, lines(small, "甲", "乙"));
    const json::Value pushed = push(a);
    const json::Value* report = pushed.find("push");
    ASSERT_NE(report, nullptr) << compact(pushed);
    EXPECT_EQ(report->find("created")->as_uint(), 1u);
    std::vector<std::string> refused;
    for (const json::Value& u : report->find("unreadable")->as_array()) {
      const std::string qid = u.find("localQid")->as_string();
      const std::string t = text(a, qid);
      EXPECT_EQ(u.find("reason")->as_string(),
                oversized_question_reason(upload_size({qid, t, meta_to_json(t)})));
      refused.push_back(qid);
    }
    EXPECT_EQ(refused, ids);
    for (const std::string& id : ids) EXPECT_FALSE(f.cloud_questions().contains(id)) << id;
    EXPECT_EQ(f.cloud_questions().at(small), text(a, small));
    // The other device pulls what went, and nothing stops its next pulls.
    const json::Value pulled = pull(b);
    ASSERT_NE(pulled.find("pulledNew"), nullptr);
    EXPECT_EQ(pulled.find("pulledNew")->as_uint(), 1u) << compact(pulled).substr(0, 300);
    EXPECT_EQ(text(b, small), text(a, small));
    EXPECT_FALSE(fs::exists(b.root / "items" / (ids[0] + ".q")));
    // Still refused next time, still named.
    const json::Value again = push(a);
    ASSERT_NE(again.find("push"), nullptr);
    EXPECT_EQ(again.find("push")->find("unreadable")->as_array().size(), ids.size());
    EXPECT_EQ(again.find("push")->find("created")->as_uint(), 0u);
    for (const std::string& id : ids) fs::remove_all(a.root / "items" / (id + ".q"));
  }
}

// The limit is what a full page can carry: a hundred questions at it arrive in one page; one
// byte more is refused.
TEST_F(TwoDevicesTest, AFullPageOfQuestionsAtTheSizeLimitArrives) {
  for (int i = 0; i < 100; ++i)
    write(a, padded_id("q", i),
          question_of_upload_size(padded_id("q", i), kMaxPushedQuestionBytes));
  write(a, "over", question_of_upload_size("over", kMaxPushedQuestionBytes + 1));
  const json::Value pushed = push(a);
  ASSERT_NE(pushed.find("push"), nullptr);
  EXPECT_EQ(pushed.find("push")->find("created")->as_uint(), 100u);
  const auto& unreadable = pushed.find("push")->find("unreadable")->as_array();
  ASSERT_EQ(unreadable.size(), 1u);
  EXPECT_EQ(unreadable[0].find("localQid")->as_string(), "over");
  EXPECT_EQ(unreadable[0].find("reason")->as_string(),
            oversized_question_reason(kMaxPushedQuestionBytes + 1));
  const json::Value pulled = pull(b);
  ASSERT_NE(pulled.find("pulledNew"), nullptr);
  EXPECT_EQ(pulled.find("pulledNew")->as_uint(), 100u);
  for (int i : {0, 57, 99}) EXPECT_EQ(text(b, padded_id("q", i)), text(a, padded_id("q", i)));
  EXPECT_EQ(f.requests_to("changes").size(), 1u);  // one page held them all
}

// What an older device pushed before the limit, the pull meets as a reply over the reading cap:
// it says so, not that the reply is bad UTF-8 or JSON, and applies nothing of it.
TEST_F(TwoDevicesTest, AChangePageOverTheReadingCapSaysSo) {
  for (const char* id : {"h1", "h2"})
    f.cloud.edit_as_other_device(json::Object{{"libraryId", f.uuid},
                                              {"localQid", id},
                                              {"sourceTex", lines(
                                                                id,
                                                                [] {
                                                                  std::string s;
                                                                  while (s.size() < 4'718'592)
                                                                    s += "题";
                                                                  return s;
                                                                }(),
                                                                "乙")}});
  auto r = run_cloud_sync_pull(ctx(b), b.root.string());
  ASSERT_FALSE(r);
  EXPECT_EQ(fmt_app_error(r.error()), "E-EXT-SYNC-HTTP: 读响应体失败：响应体超过 8 MiB 上限");
  EXPECT_FALSE(fs::exists(b.root / "items"));
}

// The media download refuses private addresses, so this one runs in a network namespace of
// its own where the fake's download addresses name a public one.
TEST(TwoDevicesMedia, BRegistersTheLibraryAndTheMediaAPushedArriveWithItsQuestions) {
  if (!kovrin::testing::in_rerun()) return kovrin::testing::rerun_in_network_namespace();
  SyncFixture f("dev-A", "0.0.0.0");
  ASSERT_TRUE(f.cloud.running());
  f.cloud.knobs({{"cosDomain", "localhost"},
                 {"cosHost", "{bucket}.cos.{region}.localhost"},
                 {"objectBase", std::string("http://") + kovrin::testing::kNamespacePublicV4 + ":" +
                                    std::to_string(f.cloud.port())}});
  set_cos_endpoint_pattern("http://{bucket}.cos.{region}.localhost:" +
                           std::to_string(f.cloud.port()));
  struct Restore {
    ~Restore() { set_cos_endpoint_pattern(std::string(kDefaultCosEndpoint)); }
  } restore;
  const Device a{f.root(), f.dir.path() / "data", "dev-A"};
  const Device b{f.dir.path() / "libB", f.dir.path() / "dataB", "dev-B"};
  fs::create_directories(b.root);
  fs::copy_file(f.root() / ".kovrinlib", b.root / ".kovrinlib");
  auto ctx = [&](const Device& d) {
    return SyncRunContext{d.host(), [&f] { return f.client(); }, &pull_report_work,
                          &media_push_report_work};
  };
  write_file(a.root / "items/q1.q/source.kvq", TwoDevicesTest::lines("q1", "甲", "乙"));
  write_file(a.root / "items/q1.q/assets/fig.png", "picture bytes");
  auto pushed = run_cloud_sync_push(ctx(a), a.root.string());
  ASSERT_TRUE(pushed) << fmt_app_error(pushed.error());
  EXPECT_EQ(compact(*pushed->find("media")),
            R"({"uploaded":1,"deduped":0,"refsRegistered":1,"failed":[],"error":null})");
  auto id = register_cloud_library(f.client(), b.host(), b.root, std::nullopt, std::nullopt);
  ASSERT_TRUE(id) << fmt_app_error(id.error());
  EXPECT_EQ(*id, f.uuid);
  auto pulled = run_cloud_sync_pull(ctx(b), b.root.string());
  ASSERT_TRUE(pulled) << fmt_app_error(pulled.error());
  EXPECT_EQ(pulled->find("pulledNew")->as_uint(), 1u);
  EXPECT_EQ(pulled->find("mediaHydrated")->as_uint(), 1u) << compact(*pulled);
  EXPECT_EQ(read_file(b.root / "items/q1.q/assets/fig.png"), "picture bytes");
  EXPECT_TRUE(cloud_sync_status(b.host(), b.root.string())->find("registered")->as_bool());
}

}  // namespace
}  // namespace kovrin::app
