/*
 * Checks registration against a fake cloud from both sides: the bodies the service received and
 * the values left in sync.db. The explicit command runs through reg(), and the check made by a
 * push through ensure_library_registered on an open connection. Refusals matter as much as
 * successes here: each one must leave the binding, the signature or the missing database file as
 * it was. Registrations are counted over the whole test, so an unchanged count shows that no
 * request went out.
 */
#include "app/sync_push/registration.hpp"

#include <gtest/gtest.h>

#include "app/cloud_sync/sync_state_store.hpp"
#include "app/library/descriptor.hpp"
#include "app/sync_push/testing/sync_fixture.hpp"

namespace kovrin::app {
namespace {

using test_support::SyncFixture;

class RegistrationTest : public ::testing::Test {
 protected:
  std::expected<std::string, AppError> reg(std::optional<std::string> org,
                                           std::optional<std::string> subject) {
    return register_cloud_library(f.client(), f.host(), f.root(), org, subject);
  }
  // Gives the body of the latest request to that path, or a default json::Value if there was none.
  json::Value last_body(std::string_view path = "/api/sync/libraries") {
    json::Value last;
    // The log is kept in a named variable because as_array() is iterated by reference; looping
    // over a temporary could leave that reference dangling.
    const json::Value all = f.cloud.requests();
    for (const json::Value& r : all.as_array())
      if (r.find("target")->as_string() == path) last = *json::parse(r.find("body")->as_string());
    return last;
  }
  std::size_t registrations() {
    std::size_t n = 0;
    const json::Value all = f.cloud.requests();
    for (const json::Value& r : all.as_array())
      if (r.find("target")->as_string() == "/api/sync/libraries") ++n;
    return n;
  }
  // Read from disk at each call, so a test can change its copy without touching the library.
  LibraryMeta meta() { return library::read_library(f.root()).value(); }
  SyncFixture f;
};

TEST_F(RegistrationTest, OneOfTheTwoBindingIdsAloneIsRefusedBeforeAnythingIsRead) {
  for (auto [org, subject] :
       {std::pair<std::optional<std::string>, std::optional<std::string>>{"o1", std::nullopt},
        {std::nullopt, "s1"}}) {
    // The path leads to no library, so reading it first would give an E-CMD-IO error; getting the
    // input error shows that the pair is checked earlier.
    auto r = register_cloud_library(f.client(), f.host(), f.root() / "missing", org, subject);
    ASSERT_FALSE(r);
    EXPECT_EQ(fmt_app_error(r.error()),
              "E-CMD-SYNC-INVALID-INPUT: organizationId 与 subjectId 必须同时提交");
  }
  EXPECT_EQ(registrations(), 0u);
}

TEST_F(RegistrationTest, RegistrationRecordsTheServiceIdAndFixesTheBinding) {
  auto id = reg("o1", "s1");
  ASSERT_TRUE(id) << fmt_app_error(id.error());
  EXPECT_EQ(*id, f.uuid);
  auto db = f.db();
  // Read through a newly opened connection, so the value must have reached the database file.
  EXPECT_EQ(sync_meta_get(db, kLibraryUuidKey).value(), f.uuid);
  EXPECT_EQ(graph_binding_get(db).value(), (GraphBinding{"o1", "s1", 0}));
  const json::Value body = last_body();
  EXPECT_EQ(body.find("deviceId")->as_string(), f.device);
  EXPECT_EQ(body.find("subject")->as_string(), "数学");
  // The service accepts this second request; the refusal comes from the binding already in
  // sync.db, which the last check finds unchanged.
  auto other = reg("o2", "s1");
  ASSERT_FALSE(other);
  EXPECT_EQ(fmt_app_error(other.error()),
            "E-CMD-SYNC-SCOPE-CONFLICT: 既有同步库已绑定其它组织或学科，请先解除同步");
  EXPECT_EQ(graph_binding_get(db).value(), (GraphBinding{"o1", "s1", 0}));
}

TEST_F(RegistrationTest, ALibraryOfAnotherAccountIsTakenAndNothingIsWrittenLocally) {
  // The library belongs to t2 before the call, while the fixture's client acts for another
  // account.
  f.cloud.seed_library(f.uuid, "t2");
  auto r = reg(std::nullopt, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_TRUE(fmt_app_error(r.error()).starts_with("E-EXT-SYNC-LIBRARY-TAKEN"))
      << fmt_app_error(r.error());
  // The database is opened after the service's reply, so a refusal must not even create the file.
  EXPECT_FALSE(std::filesystem::exists(f.db_file()));
}

TEST_F(RegistrationTest, APushRegistersAgainOnlyWhenNameSubjectOrStageChanged) {
  auto db = f.db();
  // Bound beforehand because a re-registration takes the organisation and subject ids from the
  // database, not from its caller.
  ASSERT_TRUE(bind_knowledge_graph(db, "o1", "s1"));
  LibraryMeta m = meta();
  // The blanks must be missing both from the body and from the signature checked below.
  m.subject = "  数学 ";
  ASSERT_TRUE(ensure_library_registered(f.client(), m, db));
  EXPECT_EQ(registrations(), 1u);
  const json::Value body = last_body();
  EXPECT_EQ(body.find("subject")->as_string(), "数学");
  EXPECT_EQ(body.find("organizationId")->as_string(), "o1");
  EXPECT_EQ(body.find("deviceId")->as_string(), f.device);
  // Name, subject and stage joined by "|", with the subject already trimmed.
  EXPECT_EQ(sync_meta_get(db, kLibMetaSigKey).value(), sync_text_hash("高一数学|数学|高中"));
  m.subject = "数学";  // the same after trimming
  ASSERT_TRUE(ensure_library_registered(f.client(), m, db));
  EXPECT_EQ(registrations(), 1u);
  // The name alone changes, which is enough for a second request.
  m.name = "高一数学（新）";
  ASSERT_TRUE(ensure_library_registered(f.client(), m, db));
  EXPECT_EQ(registrations(), 2u);
  EXPECT_EQ(last_body().find("name")->as_string(), "高一数学（新）");
  // library_uuid is the register command's alone.
  EXPECT_EQ(sync_meta_get(db, kLibraryUuidKey).value(), std::nullopt);
}

TEST_F(RegistrationTest, AFailedReRegistrationKeepsTheOldSignatureSoTheNextPushTriesAgain) {
  auto db = f.db();
  f.cloud.seed_library(f.uuid, "t2");
  ASSERT_FALSE(ensure_library_registered(f.client(), meta(), db));
  // No signature was stored before, so the old state is absence. Had the new one been written
  // despite the refusal, the next push would take the library for registered and send nothing.
  EXPECT_EQ(sync_meta_get(db, kLibMetaSigKey).value(), std::nullopt);
}

TEST_F(RegistrationTest, OrganisationsComeBackInTheServicesOrder) {
  // o2 is seeded before o1, so a reply sorted by id would fail the comparison.
  f.cloud.seed_user(
      "t1", "rt-1",
      json::Array{json::Object{
                      {"organizationId", "o2"},
                      {"name", "二中"},
                      {"isPersonal", false},
                      {"role", "member"},
                      {"subjects", json::Array{json::Object{
                                       {"subjectId", "s1"}, {"title", "数学"}, {"code", "math"}}}}},
                  json::Object{{"organizationId", "o1"},
                               {"name", "个人"},
                               {"isPersonal", true},
                               {"role", "owner"},
                               {"subjects", json::Array{}}}});
  auto r = list_organizations_reply(f.client());
  ASSERT_TRUE(r) << fmt_app_error(r.error());
  // Comparing the written text also checks the key order, that isPersonal stays a boolean, and
  // that an organisation without subjects gives [].
  std::string out;
  json::Writer w(out);
  w.value(*r);
  EXPECT_EQ(
      out,
      R"({"organizations":[{"organizationId":"o2","name":"二中","isPersonal":false,)"
      R"("role":"member","subjects":[{"subjectId":"s1","title":"数学","code":"math"}]},)"
      R"({"organizationId":"o1","name":"个人","isPersonal":true,"role":"owner","subjects":[]}]})");
}

}  // namespace
}  // namespace kovrin::app
