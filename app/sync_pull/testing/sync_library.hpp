// Test helpers of the pull's tests: a library made by the library commands with its sync state
// database in a private application data folder, questions recorded as synchronised, cloud
// changes, and a client of the fake cloud signed in with a token the fake issued.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>

#include "app/cloud_sync/sync_db.hpp"
#include "app/cloud_sync/sync_state_store.hpp"
#include "app/library/descriptor.hpp"
#include "app/questions/testing/question_library.hpp"
#include "app/sync_client/frame.hpp"
#include "app/sync_pull/cloud_update.hpp"
#include "base/json/reader.hpp"

namespace kovrin::app::testing {

class SyncLibrary : public QuestionLibrary {
 protected:
  void SetUp() override {
    QuestionLibrary::SetUp();
    if (HasFatalFailure()) return;
    auto meta = library::read_library(root);
    ASSERT_TRUE(meta && meta->uuid);
    uuid = *canonical_library_uuid(*meta->uuid);
    auto opened = open_sync_db(host(), uuid);
    ASSERT_TRUE(opened) << fmt_app_error(opened.error());
    db.emplace(std::move(*opened));
  }

  SyncDbHost host() {
    return {[this]() -> std::expected<std::filesystem::path, std::string> {
              return dir.path() / "appdata";
            },
            []() -> std::expected<std::string, AppError> { return std::string("dev-test"); }};
  }

  // The question file holds `text`, recorded as last exchanged under `cloud_id` at `rev`.
  void put_synced(std::string_view qid, std::string_view cloud_id, const std::string& text,
                  std::int64_t rev = 1) {
    put(qid, text);
    record_synced(qid, cloud_id, text, rev);
  }
  void record_synced(std::string_view qid, std::string_view cloud_id, const std::string& text,
                     std::int64_t rev = 1) {
    ASSERT_TRUE(sync_state_upsert(*db, {std::string(cloud_id), std::string(qid), item_path(qid),
                                        sync_text_hash(text), rev, 100}));
    ASSERT_TRUE(upsert_sync_base(*db, cloud_id, text));
  }

  std::optional<SyncStateRow> row(std::string_view cloud_id) {
    auto r = sync_state_by_cloud_uuid(*db, cloud_id);
    EXPECT_TRUE(r);
    return r ? *r : std::nullopt;
  }
  std::optional<std::string> base_text(std::string_view cloud_id) {
    auto b = read_sync_base(*db, cloud_id);
    EXPECT_TRUE(b);
    return b ? *b : std::nullopt;
  }
  std::string file_text(std::string_view qid) {
    return kovrin::testing::read_file(root / item_path(qid));
  }

  std::string uuid;
  std::optional<Connection> db;
};

inline void PrintTo(const PullReport& r, std::ostream* os) {
  *os << "{new " << r.pulled_new << ", updated " << r.pulled_updated << ", hydrated "
      << r.media_hydrated << ", media failed " << r.media_failed << ", deleted " << r.deleted_local
      << ", merged " << r.merged_written << ", conflicts " << r.conflicts_written << ", skipped "
      << r.skipped_conflict << ", renamed " << r.renamed << ", unreadable";
  for (const QidReason& q : r.unreadable) *os << " [" << q.local_qid << ": " << q.reason << "]";
  *os << "}";
}

// A cloud change carrying a text, with the cloud's hash of it.
inline ChangeEntry cloud_change(std::string_view cloud_id, std::string_view qid,
                                const std::string& text, std::int64_t rev = 2) {
  ChangeEntry c;
  c.question_id = cloud_id;
  c.local_qid = qid;
  c.source_tex = text;
  c.source_hash = sync_text_hash(text);
  c.rev = rev;
  return c;
}

// A question source with `lines` as its body lines, one per entry, so that tests can edit one
// line on each side.
inline std::string lined_question(std::string_view id, std::initializer_list<std::string> lines) {
  std::string body;
  for (const std::string& l : lines) body += l + "\n";
  if (!body.empty()) body.pop_back();
  return question_source(id, body);
}

// The client of the fake cloud at `base`, with an access token the fake issued for the
// refresh token `refresh` (seeded for its user beforehand).
inline SyncApiClient fake_cloud_client(const std::string& base, int port,
                                       const std::string& refresh) {
  httplib::Client c("127.0.0.1", port);
  auto r = c.Post("/oidc/token",
                  "grant_type=refresh_token&refresh_token=" + refresh +
                      "&resource=https%3A%2F%2Fsync.test&client_id=c",
                  "application/x-www-form-urlencoded");
  std::string token;
  if (r && r->status == 200)
    if (auto v = json::parse(r->body); v && v->find("access_token") != nullptr)
      token = v->find("access_token")->as_string();
  return SyncApiClient{
      base, [token]() -> std::expected<std::string, AppError> { return "Bearer " + token; }};
}

}  // namespace kovrin::app::testing
