// A library, its sync state database and the fake cloud for the push tests: one device's
// library folder with a uuid the fake knows, questions written by id, the sync database of a
// named device, and a client that signs in through the fake's token endpoint.
//
//   SyncFixture f;
//   f.write_question("q1", "x");
//   auto db = f.db();
//   auto report = build_push_bundle(f.client(), f.uuid, f.device, f.root(), db);
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "app/cloud_sync/sync_db.hpp"
#include "app/library/descriptor.hpp"
#include "app/sync_client/frame.hpp"
#include "app/sync_client/testing/fake_cloud.hpp"
#include "app/sync_client/token.hpp"
#include "base/testing/fake_credential_store.hpp"
#include "base/testing/temp_dir.hpp"

namespace kovrin::app::test_support {

class SyncFixture {
 public:
  explicit SyncFixture(std::string device_id = "dev-A",
                       const std::string& listen_host = "127.0.0.1")
      : device(std::move(device_id)), cloud(listen_host) {
    clear_sync_token_cache();
    cloud.seed_user("t1", "rt-1");
    cloud.seed_user("t2", "rt-2");
    cloud.seed_library(uuid, "t1");
    store.put("kovrin.test", "refresh", "rt-1");
    LibraryMeta meta;
    meta.schema = "0.2";
    meta.id = "lib_test";
    meta.name = "高一数学";
    meta.subject = "数学";
    meta.stage = "高中";
    meta.created_at = "2026-01-01T00:00:00Z";
    meta.uuid = uuid;
    std::filesystem::create_directories(root());
    EXPECT_TRUE(write_library_meta(root(), meta));
  }
  ~SyncFixture() { clear_sync_token_cache(); }

  std::filesystem::path root() const { return dir.path() / "lib"; }
  SyncDbHost host() const {
    return {[this]() -> std::expected<std::filesystem::path, std::string> {
              return dir.path() / "data";
            },
            [this]() -> std::expected<std::string, AppError> { return device; }};
  }
  Connection db() const {
    auto c = open_sync_db(host(), uuid);
    EXPECT_TRUE(c) << (c ? "" : fmt_app_error(c.error()));
    return std::move(*c);
  }
  std::filesystem::path db_file() const { return dir.path() / "data" / "sync" / uuid / "sync.db"; }
  SyncApiClient client() {
    return {cloud.base(), [this]() {
              return get_sync_access_token(
                  session,
                  oauth_client_config_from(
                      {cloud.base(), "c", "https://api.test", "https://sync.test"}),
                  "https://sync.test");
            }};
  }
  void write_question(std::string_view id, std::string_view text) const {
    kovrin::testing::write_file(root() / "items" / (std::string(id) + ".q") / "source.kvq",
                                std::string(text));
  }
  static std::string question_text(std::string_view id, std::string_view body) {
    return "%%KOVRIN-META v=0.1\n%% id: " + std::string(id) + "\n%%END-META\n\\begin{question}\n" +
           std::string(body) + "\n\\end{question}\n";
  }
  // The fake's requests to one operation of the library ("push", "bundle", "delete", …).
  std::vector<json::Value> requests_to(std::string_view op) const {
    std::vector<json::Value> out;
    const std::string prefix = "/api/sync/" + uuid + "/" + std::string(op);
    const json::Value all = cloud.requests();
    for (const json::Value& r : all.as_array()) {
      const json::Value* t = r.find("target");
      if (t != nullptr && t->is_string() && t->as_string().starts_with(prefix)) out.push_back(r);
    }
    return out;
  }
  // The fake's live questions of the library, localQid -> sourceTex.
  std::map<std::string, std::string> cloud_questions() const {
    std::map<std::string, std::string> out;
    const json::Value s = cloud.state();
    const json::Value* libs = s.find("libraries");
    const json::Value* lib = libs ? libs->find(uuid) : nullptr;
    const json::Value* qs = lib ? lib->find("questions") : nullptr;
    if (qs == nullptr || !qs->is_object()) return out;
    for (const json::Member& m : qs->as_object()) {
      const json::Value* del = m.value.find("deleted");
      if (del != nullptr && del->kind() == json::ValueKind::boolean && del->as_bool()) continue;
      out[m.value.find("localQid")->as_string()] = m.value.find("sourceTex")->as_string();
    }
    return out;
  }

  std::string device;
  std::string uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
  kovrin::testing::TempDir dir;
  FakeCloud cloud;
  kovrin::testing::FakeCredentialStore store;
  LoginSessionStore session{store, "kovrin.test", &clear_sync_token_cache, false};
};

}  // namespace kovrin::app::test_support
