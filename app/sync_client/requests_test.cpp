/*
 * Sends the sync requests to a fake cloud service and checks three things: the exact bytes the
 * service received, the records read back from its replies, and the errors made of refusals and
 * timeouts. The fixture signs in through a stored refresh token and hands out a client whose token
 * function fetches an access token when a request needs one. The fake logs what it receives, and
 * last_request picks the newest entry that is not the token grant. Writes in a test build on one
 * another, so revisions and ids expected later depend on the order of earlier calls. The token
 * cache and the time limit hook outlive a single call and have to be reset.
 */
#include "app/sync_client/requests.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>

#include "app/cloud_sync/sync_db.hpp"
#include "app/sync_client/sync_http.hpp"
#include "app/sync_client/testing/fake_cloud.hpp"
#include "app/sync_client/token.hpp"
#include "base/testing/fake_credential_store.hpp"
#include "base/testing/keyring_session.hpp"
#include "base/testing/temp_dir.hpp"

namespace kovrin::app {
namespace {

using test_support::FakeCloud;

// Canonical form: lower case, hyphens, no braces. Every expected request path is built from it,
// whichever spelling the test passed in.
constexpr std::string_view kUuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
// The same uuid as a descriptor may hold it: it leaves the program in canonical form only.
constexpr std::string_view kUpperUuid = "{0F8FAD5B-D9CB-469F-A165-70867728950E}";

// Flattens an External error to "code status retry|final detail", so one string comparison covers
// all four members. A missing status prints as "-": a 426 refusal gives "E-EXT-SYNC-CLIENT-TOO-OLD
// 426 final client too old". Other kinds of error fall back to fmt_app_error.
std::string shown(const AppError& e) {
  const auto* x = std::get_if<AppError::External>(&e.value);
  if (x == nullptr) return fmt_app_error(e);
  return x->code + " " + (x->status ? std::to_string(*x->status) : std::string("-")) + " " +
         (x->retryable ? "retry" : "final") + " " + x->detail;
}

// Gives "<absent>" both for a missing member and for one that is no string, so a wrong log entry
// fails a comparison with readable text instead of dereferencing null.
std::string text_of(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m != nullptr && m->is_string() ? m->as_string() : std::string("<absent>");
}

// Each test gets its own cloud, credential store and login session. The member order matters:
// session is initialised from store, and members are built from top to bottom and destroyed in
// reverse.
class SyncRequestsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(cloud.running());
    // The cache is shared by the whole process. A token left by an earlier test would be used
    // against this test's new cloud, and the checks that exactly one token was requested would no
    // longer hold.
    clear_sync_token_cache();
    // User t1 belongs to one organisation, which is what the organisation list later returns. User
    // t2 has none and serves as the foreign owner in the refusal test.
    cloud.seed_user("t1", "rt-1",
                    json::Array{json::Object{{"organizationId", "o1"},
                                             {"name", "一中"},
                                             {"isPersonal", false},
                                             {"role", "admin"},
                                             {"subjects", json::Array{}}}});
    cloud.seed_user("t2", "rt-2");
    cloud.seed_library(std::string(kUuid), "t1");
    // This refresh token is the one seeded for t1, and "kovrin.test" is the name the session is
    // built with, so every request in these tests is made as t1, the owner of kUuid.
    store.put("kovrin.test", "refresh", "rt-1");
  }
  void TearDown() override { clear_sync_token_cache(); }
  // The token function captures the fixture, not the client, so copies of it stay usable for as
  // long as the fixture lives. Nothing is fetched here; the token is asked for when a request
  // runs.
  SyncApiClient client() {
    return {cloud.base(), [this]() {
              return get_sync_access_token(
                  session,
                  oauth_client_config_from(
                      {cloud.base(), "c", "https://api.test", "https://sync.test"}),
                  "https://sync.test");
            }};
  }
  // The last request the service saw (the token grant aside).
  json::Value last_request() {
    // The log is kept in a local because the reverse iterators point into it. The scan runs from
    // the newest entry back, since a first request may have put a token grant in the log as well.
    // With no match the result is a default value.
    const json::Value all = cloud.requests();
    for (auto it = all.as_array().rbegin(); it != all.as_array().rend(); ++it)
      if (text_of(*it, "target") != "/oidc/token") return *it;
    return json::Value();
  }
  FakeCloud cloud;
  kovrin::testing::FakeCredentialStore store;
  LoginSessionStore session{store, "kovrin.test", &clear_sync_token_cache, false};
};

// The body is built once, compared with a literal, checked against jq and then compared with what
// the service received, so the builder and the transport are both pinned to the same bytes.
TEST_F(SyncRequestsTest, AOneQuestionPushBodyIsLaidOutByteForByte) {
  const PushRequest request{"dev-1",
                            {SyncQuestionUpload{"q1", "\\begin{question}x", json::Object{}}}};
  const std::string body = push_request_body(request);
  // The four backslashes in the literal are two in the JSON, which stand for the single one in the
  // TeX source. An empty meta object stays on one line as {}.
  EXPECT_EQ(body,
            "{\n"
            "  \"deviceId\": \"dev-1\",\n"
            "  \"questions\": [\n"
            "    {\n"
            "      \"localQid\": \"q1\",\n"
            "      \"sourceTex\": \"\\\\begin{question}x\",\n"
            "      \"meta\": {}\n"
            "    }\n"
            "  ]\n"
            "}");
  kovrin::testing::TempDir dir;
  kovrin::testing::write_file(dir.path() / "b.json", body);
  // jq writes the same document the same way, with a final line break.
  EXPECT_EQ(kovrin::testing::sh("jq --indent 2 . " + (dir.path() / "b.json").string()),
            body + "\n");
  // The braced upper-case uuid goes in here, and the target checked below has the canonical one.
  auto pushed = push_sync_changes(client(), kUpperUuid, request);
  ASSERT_TRUE(pushed) << shown(pushed.error());
  const json::Value seen = last_request();
  EXPECT_EQ(text_of(seen, "body"), body);
  EXPECT_EQ(text_of(seen, "target"), "/api/sync/" + std::string(kUuid) + "/push");
  const json::Value& headers = *seen.find("headers");
  EXPECT_EQ(text_of(headers, "content-type"), "application/json; charset=utf-8");
  // The length counts bytes, not characters, which is also what size() gives.
  EXPECT_EQ(text_of(headers, "content-length"), std::to_string(body.size()));
  // The prefix is ten characters long; the rest of the token is made by the service and not fixed
  // by the test.
  EXPECT_EQ(text_of(headers, "authorization").substr(0, 10), "Bearer at-");
  EXPECT_EQ(text_of(headers, "x-kovrin-client").substr(0, 8), "desktop/");
  ASSERT_EQ(pushed->results.size(), 1u);
  EXPECT_EQ(pushed->results[0].local_qid, "q1");
  // The service's hash is the client's text hash, computed by another program.
  EXPECT_EQ(pushed->results[0].source_hash, sync_text_hash("\\begin{question}x"));
  // The seeded library had no writes before, so the first push brings it to revision 1.
  EXPECT_EQ(pushed->rev, 1);
}

// One long scenario on a single library. The edits create q1 and q2, the bundle adds q3 and
// rewrites q1, and the deletion removes q2, so moving a block changes what later blocks see.
TEST_F(SyncRequestsTest, EveryRequestAgainstTheFakeCloud) {
  const SyncApiClient c = client();
  // Registration: optional members as null, organisation and subject left out.
  RegisterLibraryRequest reg{std::string(kUpperUuid),
                             std::nullopt,
                             "数学",
                             std::nullopt,
                             "高中",
                             "dev-1",
                             std::nullopt,
                             std::nullopt};
  // The library is already seeded for t1, and registering it again as the same user succeeds. The
  // refusal test shows the other case, a library owned by t2.
  auto registered = register_sync_library(c, reg);
  ASSERT_TRUE(registered) << shown(registered.error());
  EXPECT_EQ(registered->library_id, kUuid);
  EXPECT_EQ(registered->organization_id, std::nullopt);
  EXPECT_EQ(text_of(last_request(), "body"),
            "{\n  \"libraryId\": \"" + std::string(kUuid) +
                "\",\n  \"legacyId\": null,\n  \"name\": \"数学\",\n  \"subject\": null,\n"
                "  \"stage\": \"高中\",\n  \"deviceId\": \"dev-1\"\n}");
  reg.organization_id = "o1";
  reg.subject_id = "s1";
  auto bound = register_sync_library(c, reg);
  ASSERT_TRUE(bound) << shown(bound.error());
  EXPECT_EQ(bound->subject_id, "s1");
  // The closing brace is part of the searched text, so the two optional ids are also pinned as the
  // last members, after deviceId.
  EXPECT_NE(text_of(last_request(), "body")
                .find("\"deviceId\": \"dev-1\",\n  \"organizationId\": \"o1\",\n  \"subjectId\": "
                      "\"s1\"\n}"),
            std::string::npos);

  auto orgs = list_member_organizations(c);
  ASSERT_TRUE(orgs) << shown(orgs.error());
  ASSERT_EQ(orgs->size(), 1u);
  EXPECT_EQ((*orgs)[0].name, "一中");

  // Another device writes twice; the feed pages by (rev, questionId) from a position.
  cloud.knobs({{"changesPageSize", 1}});
  // The CR LF inside the text has to come back unchanged, and its hash is taken over those same
  // bytes, so line ends must not be normalised on the way.
  cloud.edit_as_other_device(
      {{"libraryId", std::string(kUuid)}, {"localQid", "q1"}, {"sourceTex", "a\r\nb"}});
  cloud.edit_as_other_device(
      {{"libraryId", std::string(kUuid)}, {"localQid", "q2"}, {"sourceTex", "c"}});
  // Without an id the query carries sinceRev alone; the target check fails if an empty sinceId is
  // added.
  auto first = fetch_sync_changes(c, kUuid, 0, std::nullopt);
  ASSERT_TRUE(first) << shown(first.error());
  EXPECT_EQ(text_of(last_request(), "target"),
            "/api/sync/" + std::string(kUuid) + "/changes?sinceRev=0");
  ASSERT_EQ(first->changes.size(), 1u);
  EXPECT_EQ(first->changes[0].source_tex, "a\r\nb");
  EXPECT_EQ(first->changes[0].source_hash, sync_text_hash("a\r\nb"));
  EXPECT_TRUE(first->has_more);
  ASSERT_TRUE(first->next_cursor);
  // Resumes from the position the first page named. The first edit has revision 1, hence
  // sinceRev=1 in the expected target.
  auto second =
      fetch_sync_changes(c, kUuid, first->next_cursor->since_rev, first->next_cursor->since_id);
  ASSERT_TRUE(second) << shown(second.error());
  EXPECT_EQ(text_of(last_request(), "target"),
            "/api/sync/" + std::string(kUuid) +
                "/changes?sinceRev=1&sinceId=" + first->next_cursor->since_id);
  ASSERT_EQ(second->changes.size(), 1u);
  EXPECT_EQ(second->changes[0].local_qid, "q2");
  EXPECT_FALSE(second->has_more);
  // What counts here is the target, not the reply: a negative revision is sent as it is, and the
  // id is percent-encoded, the space as %20 and the slash as %2F, so it cannot break the query.
  auto escaped = fetch_sync_changes(c, kUuid, -5, std::string("a b/c"));
  ASSERT_TRUE(escaped);
  EXPECT_EQ(text_of(last_request(), "target"),
            "/api/sync/" + std::string(kUuid) + "/changes?sinceRev=-5&sinceId=a%20b%2Fc");

  // The manifest through both carriers of its cursor.
  for (std::string carrier : {"page_end", "header"}) {
    cloud.knobs({{"manifestPageSize", 1}, {"manifestCursor", carrier}});
    std::optional<std::string> cursor;
    std::vector<std::string> ids;
    // The bound ends the loop even if the service kept naming cursors. With two questions and one
    // per page, five rounds are more than enough.
    for (int i = 0; i < 5; ++i) {
      auto page = fetch_sync_manifest(c, kUuid, cursor);
      ASSERT_TRUE(page) << carrier << ": " << shown(page.error());
      for (const ManifestEntry& e : page->entries) ids.push_back(e.local_qid);
      if (!page->next_cursor) break;
      // On the first round there is no previous cursor, and any position the service names must be
      // accepted. Later rounds require it to sort strictly after the last.
      ASSERT_TRUE(manifest_cursor_advanced(cursor, *page->next_cursor));
      cursor = page->next_cursor;
    }
    // Both carriers must give the same ids, each once and in order; a cursor that is misread would
    // repeat or drop one.
    EXPECT_EQ(ids, (std::vector<std::string>{"q1", "q2"})) << carrier;
  }

  // Bundle and delete.
  auto bundle = upload_library_bundle(c, kUuid,
                                      {"dev-1",
                                       {SyncQuestionUpload{"q3", "x", json::Object{{"k", "v"}}},
                                        SyncQuestionUpload{"q1", "y", json::Object{}}}});
  ASSERT_TRUE(bundle) << shown(bundle.error());
  EXPECT_EQ(bundle->accepted, 2u);
  auto deleted = delete_cloud_questions(c, kUuid, {"dev-1", {"q2"}});
  ASSERT_TRUE(deleted) << shown(deleted.error());
  EXPECT_EQ(text_of(last_request(), "body"),
            "{\n  \"deviceId\": \"dev-1\",\n  \"localQids\": [\n    \"q2\"\n  ]\n}");
  ASSERT_EQ(deleted->results.size(), 1u);
  // A deletion is a write of its own and moves the library on by one revision.
  EXPECT_EQ(deleted->rev, bundle->rev + 1);
  // An empty list is still sent, and the member is written as [] rather than left out.
  auto empty = delete_cloud_questions(c, kUuid, {"dev-1", {}});
  ASSERT_TRUE(empty);
  EXPECT_EQ(text_of(last_request(), "body"),
            "{\n  \"deviceId\": \"dev-1\",\n  \"localQids\": []\n}");

  // Media: existence, references (without and with replaceQuestionIds), the manifest.
  auto exists = query_media_exists(c, kUuid, {"aaaaaaaaaaaa"});
  // No media has been registered yet, so the hash that was asked about comes back as missing.
  ASSERT_TRUE(exists) << shown(exists.error());
  EXPECT_EQ(exists->missing, std::vector<std::string>{"aaaaaaaaaaaa"});
  MediaRefsRequest refs{
      std::nullopt,
      {MediaRefEntry{"q1", "a.png", "aaaaaaaaaaaa", "", 12, "image/png", MediaPlacement::entity}}};
  auto registered_refs = register_media_refs(c, kUuid, refs);
  ASSERT_TRUE(registered_refs) << shown(registered_refs.error());
  // In member order: one reference accepted, one object created, none rejected, none deferred, no
  // orphan hashes.
  EXPECT_EQ(*registered_refs, (MediaRefsResponse{1, 1, 0, 0, {}}));
  EXPECT_EQ(
      text_of(last_request(), "body"),
      "{\n  \"refs\": [\n    {\n      \"questionId\": \"q1\",\n      \"filename\": \"a.png\",\n"
      "      \"hash\": \"aaaaaaaaaaaa\",\n      \"ext\": \"\",\n      \"size\": 12,\n"
      "      \"mime\": \"image/png\",\n      \"placement\": \"entity\"\n    }\n  ]\n}");
  // A present but empty list is not the same as an absent one: it is written as [] and comes
  // before refs, whereas the previous request had no such member.
  refs.replace_question_ids = std::vector<std::string>{};
  ASSERT_TRUE(register_media_refs(c, kUuid, refs));
  EXPECT_TRUE(text_of(last_request(), "body")
                  .starts_with("{\n  \"replaceQuestionIds\": [],\n  \"refs\": ["));
  auto manifest = fetch_media_manifest(c, kUuid, {"q1"});
  ASSERT_TRUE(manifest) << shown(manifest.error());
  // Stops the test before element 0 is read from an empty list.
  ASSERT_FALSE(manifest->empty());
  EXPECT_EQ((*manifest)[0].placement, MediaPlacement::entity);
  EXPECT_EQ(text_of(last_request(), "body"), "{\n  \"questionIds\": [\n    \"q1\"\n  ]\n}");
  // One token served all of it.
  EXPECT_EQ(cloud.token_requests(), 1);
}

// Three writes to one question: the push is revision 1, the rename 2 and the deletion 3.
TEST_F(SyncRequestsTest, AnotherDevicesRenameAndDeletionReachTheFeed) {
  const SyncApiClient c = client();
  ASSERT_TRUE(
      push_sync_changes(c, kUuid, {"dev-1", {SyncQuestionUpload{"q1", "t", json::Object{}}}}));
  auto start = fetch_sync_changes(c, kUuid, 0, std::nullopt);
  ASSERT_TRUE(start);
  // The position after the push, so the next fetch covers just the rename and the deletion.
  const NextCursor from = *start->next_cursor;
  cloud.edit_as_other_device(
      {{"libraryId", std::string(kUuid)}, {"localQid", "q1"}, {"rename", "q9"}});
  // The question has to be addressed by its new local id, because the rename has already taken
  // effect.
  cloud.edit_as_other_device(
      {{"libraryId", std::string(kUuid)}, {"localQid", "q9"}, {"delete", true}});
  auto page = fetch_sync_changes(c, kUuid, from.since_rev, from.since_id);
  ASSERT_TRUE(page) << shown(page.error());
  // One question, so one change: its latest state, at its latest revision.
  ASSERT_EQ(page->changes.size(), 1u);
  EXPECT_EQ(page->changes[0].local_qid, "q9");
  EXPECT_TRUE(page->changes[0].deleted);
  // A deleted question comes without text: the optional is empty, which differs from an empty
  // string.
  EXPECT_EQ(page->changes[0].source_tex, std::nullopt);
  EXPECT_EQ(page->changes[0].rev, 3);
  // The question id survives the rename while the local id changes, so it is the id that ties both
  // entries to one question.
  EXPECT_EQ(page->changes[0].question_id, start->changes[0].question_id);
  EXPECT_EQ(page->library_rev, 3);
  // The service's state shows who wrote last.
  const json::Value state = cloud.state();
  // The service keys its questions by question id, so the lookup does not depend on the local id,
  // which is now q9.
  const json::Value& q =
      *state.find("libraries")->find(kUuid)->find("questions")->find(start->changes[0].question_id);
  EXPECT_EQ(text_of(q, "deviceId"), "other-device");
}

// The feed since a position lists each question changed after it once, at its latest revision,
// in revision order, whatever the page size: a question written again moves behind the others.
TEST_F(SyncRequestsTest, TheFeedGivesEachQuestionOnceAtItsLatestRevision) {
  const SyncApiClient c = client();
  // Each call is one write by the other device and takes the next revision, which makes the
  // numbers beside the calls below hold.
  auto write = [&](const char* qid, const char* text) {
    cloud.edit_as_other_device(
        {{"libraryId", std::string(kUuid)}, {"localQid", qid}, {"sourceTex", text}});
  };
  write("a", "a1");  // rev 1
  write("b", "b1");  // rev 2
  write("a", "a2");  // rev 3
  write("c", "c1");  // rev 4
  write("a", "a3");  // rev 5
  write("b", "b2");  // rev 6
  // (since, page size) -> the changes read page by page, as local id@rev:text. A position
  // given without an id comes before every change of its own revision.
  struct Case {
    std::int64_t since;
    int page_size;
    std::vector<std::string> want;
  };
  // With two per page from 0, the first page gives c@4 and a@5 and names a position at revision 5
  // with a's id; the second gives b@6. Asking from 5 without an id still includes a@5, because
  // that position comes before it. From 7 nothing is left.
  const std::vector<Case> cases = {
      {0, 100, {"c@4:c1", "a@5:a3", "b@6:b2"}},
      {0, 1, {"c@4:c1", "a@5:a3", "b@6:b2"}},
      {0, 2, {"c@4:c1", "a@5:a3", "b@6:b2"}},
      // Revision 3 is a's older state: nothing of it is left to give.
      {3, 1, {"c@4:c1", "a@5:a3", "b@6:b2"}},
      {5, 1, {"a@5:a3", "b@6:b2"}},
      {6, 100, {"b@6:b2"}},
      {7, 100, {}},
  };
  for (const Case& k : cases) {
    cloud.knobs({{"changesPageSize", k.page_size}});
    std::vector<std::string> got;
    std::int64_t rev = k.since;
    std::optional<std::string> id;
    // At most three changes exist, so ten pages are never needed; the bound keeps a feed that does
    // not advance from looping forever.
    for (int pages = 0; pages < 10; ++pages) {
      auto page = fetch_sync_changes(c, kUuid, rev, id);
      ASSERT_TRUE(page) << shown(page.error());
      EXPECT_LE(page->changes.size(), static_cast<std::size_t>(k.page_size));
      for (const ChangeEntry& e : page->changes)
        got.push_back(e.local_qid + "@" + std::to_string(e.rev) + ":" + e.source_tex.value_or(""));
      // Tests the cursor before the lines below dereference it, and stops on a page that says
      // nothing more follows.
      if (!page->next_cursor || !page->has_more) break;
      rev = page->next_cursor->since_rev;
      id = page->next_cursor->since_id;
    }
    EXPECT_EQ(got, k.want) << "since " << k.since << ", pages of " << k.page_size;
  }
}

TEST_F(SyncRequestsTest, TheServicesRefusals) {
  const SyncApiClient c = client();
  // Another user's library.
  cloud.seed_library("11111111-2222-4333-8444-555555555555", "t2");
  // The token belongs to t1 and the library to t2, so the service answers 409. The error is marked
  // final, since repeating the same request would not change the owner.
  auto taken =
      register_sync_library(c, {"11111111-2222-4333-8444-555555555555", std::nullopt, "x",
                                std::nullopt, std::nullopt, "d", std::nullopt, std::nullopt});
  ASSERT_FALSE(taken);
  EXPECT_EQ(shown(taken.error()),
            "E-EXT-SYNC-LIBRARY-TAKEN 409 final library belongs to another user");
  // This setting stays in force for the rest of the test, but the uuid case below is not affected
  // by it, as that call fails before it sends anything.
  cloud.knobs({{"minClient", "999.0.0"}});
  auto old = list_member_organizations(c);
  ASSERT_FALSE(old);
  EXPECT_EQ(shown(old.error()), "E-EXT-SYNC-CLIENT-TOO-OLD 426 final client too old");
  // A text that is no uuid never leaves the program.
  const std::size_t before = cloud.requests().as_array().size();
  auto bad = fetch_sync_changes(c, "not-a-uuid", 0, std::nullopt);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(fmt_app_error(bad.error()).starts_with("E-CMD-SYNC-NO-UUID: "))
      << fmt_app_error(bad.error());
  // The log holds token grants as well as sync requests, so an unchanged size shows that neither
  // was sent.
  EXPECT_EQ(cloud.requests().as_array().size(), before);
}

// KOVRIN_SYNC_API_BASE set but empty: the base stays empty (not the built-in address), the real
// token is fetched, and the bare path fails in the transport without reaching any service.
TEST_F(SyncRequestsTest, AnEmptyBaseFailsInTheTransportAfterTheToken) {
  const EnvLookup empty = [](std::string_view) -> std::optional<std::string> {
    return std::string();
  };
  // Takes only the token function from a temporary client. That function refers to the fixture, so
  // it stays valid after the temporary is gone.
  const SyncApiClient c{sync_api_base_url(empty), client().token};
  ASSERT_EQ(c.base, "");
  auto r = fetch_sync_changes(c, kUuid, 0, std::nullopt);
  ASSERT_FALSE(r);
  const auto* x = std::get_if<AppError::External>(&r.error().value);
  ASSERT_NE(x, nullptr) << shown(r.error());
  EXPECT_EQ(x->code, "E-EXT-SYNC-HTTP");
  // No HTTP reply arrived, so there is no status, and the failure counts as retryable.
  EXPECT_EQ(x->status, std::nullopt);
  EXPECT_TRUE(x->retryable);
  EXPECT_TRUE(x->detail.starts_with("拉取增量变更失败：")) << x->detail;
  EXPECT_EQ(x->detail.find("https"), std::string::npos) << x->detail;
  // The single grant shows that the token step ran and that the failure came after it, in the
  // exchange itself.
  EXPECT_EQ(cloud.token_requests(), 1);
  const json::Value seen = cloud.requests();
  ASSERT_TRUE(seen.is_array());
  for (const json::Value& q : seen.as_array())
    EXPECT_FALSE(text_of(q, "target").starts_with("/api/sync/")) << text_of(q, "target");
}

// The limit each request asks for, seen through the test seam that turns it into a short one,
// against a service that holds every reply back for longer than that.
TEST_F(SyncRequestsTest, EachRequestAsksForItsLimitAndGivesUpWhenItIsReached) {
  const SyncApiClient c = client();
  ASSERT_TRUE(list_member_organizations(c));  // the token is fetched before the service stalls
  std::vector<long> asked;
  std::mutex m;
  // The hook records the limit a request asks for, in seconds, and puts 300 milliseconds in its
  // place. It refers to locals of this test, so it must not stay set after the test.
  set_sync_time_limit_test_hook([&](long seconds) {
    std::lock_guard lock(m);
    asked.push_back(seconds);
    return 300L;
  });
  // Set after the first request, because from here on every reply is held back for three seconds.
  cloud.knobs({{"holdMs", 3000}});
  // The label does double duty: it names the case in failure messages and is the text the error
  // detail must start with.
  struct Case {
    const char* label;
    long limit;
    std::function<std::optional<AppError>()> call;
  };
  // Brings the differing result types to one shape so that all calls fit the same table: the error
  // if there was one, nothing if the request succeeded.
  const auto err = [](auto r) -> std::optional<AppError> {
    if (r) return std::nullopt;
    return r.error();
  };
  RegisterLibraryRequest reg{std::string(kUuid), std::nullopt, "数学",
                             std::nullopt,       "高中",       "dev-1",
                             std::nullopt,       std::nullopt};
  const MediaRefsRequest refs{
      std::nullopt,
      {MediaRefEntry{"q1", "a.png", "aaaaaaaaaaaa", "", 12, "image/png", MediaPlacement::entity}}};
  // Every request asks for 30 seconds except the registration of media references, which asks for
  // 120.
  const std::vector<Case> cases = {
      {"注册题库请求失败", 30, [&] { return err(register_sync_library(c, reg)); }},
      {"查询成员组织失败", 30, [&] { return err(list_member_organizations(c)); }},
      {"拉取增量变更失败", 30, [&] { return err(fetch_sync_changes(c, kUuid, 0, std::nullopt)); }},
      {"拉取对账清单失败", 30, [&] { return err(fetch_sync_manifest(c, kUuid, std::nullopt)); }},
      {"推送请求失败", 30,
       [&] {
         return err(push_sync_changes(c, kUuid, {"dev-1", {{"q1", "x", json::Object{}}}}));
       }},
      {"整库包上传请求失败", 30,
       [&] {
         return err(upload_library_bundle(c, kUuid, {"dev-1", {{"q1", "x", json::Object{}}}}));
       }},
      {"删除请求失败", 30,
       [&] {
         return err(delete_cloud_questions(c, kUuid, {"dev-1", {"q1"}}));
       }},
      {"媒体去重查询失败", 30, [&] { return err(query_media_exists(c, kUuid, {"aaaaaaaaaaaa"})); }},
      {"媒体清单获取失败", 30, [&] { return err(fetch_media_manifest(c, kUuid, {"q1"})); }},
      {"媒体引用登记失败", 120, [&] { return err(register_media_refs(c, kUuid, refs)); }},
  };
  for (const Case& k : cases) {
    // Cleared for each case so that the check at the end sees the limits of this call alone.
    asked.clear();
    const auto t0 = std::chrono::steady_clock::now();
    const std::optional<AppError> e = k.call();
    const auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_TRUE(e.has_value()) << k.label << " came back before the held reply";
    const auto* x = std::get_if<AppError::External>(&e->value);
    ASSERT_NE(x, nullptr) << k.label;
    EXPECT_EQ(x->code, "E-EXT-SYNC-HTTP") << k.label;
    EXPECT_EQ(x->status, std::nullopt) << k.label;
    EXPECT_TRUE(x->retryable) << k.label;
    // The full-width colon is part of the comparison, so a longer message that merely begins with
    // the same words does not pass.
    EXPECT_TRUE(x->detail.starts_with(std::string(k.label) + "：")) << x->detail;
    // The bound lies between the 300 ms limit and the 3000 ms hold, so a call that waited for the
    // reply fails here, with room left for a slow machine.
    EXPECT_LT(took, std::chrono::milliseconds(2500)) << k.label;
    // Exactly one entry: the request asked once and was not repeated behind the caller's back.
    EXPECT_EQ(asked, std::vector<long>{k.limit}) << k.label;
  }
  // An empty hook puts the real limits back, which the exchange below depends on.
  set_sync_time_limit_test_hook({});
  // Without the seam the frame's limit is whole seconds over the exchange: one second here.
  const auto t0 = std::chrono::steady_clock::now();
  // Calls the frame directly, since the request functions choose their own limits and none of them
  // is as short as one second. Replies are still held for three seconds.
  auto held =
      send_sync_request(c, "GET", c.base + "/api/sync/organizations", "查询成员组织失败", {}, 1);
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(held) << "came back before the held reply";
  EXPECT_TRUE(shown(held.error()).starts_with("E-EXT-SYNC-HTTP - retry 查询成员组织失败："))
      << shown(held.error());
  // The lower bound shows that the 1 was taken as a second and not as a millisecond, with 100 ms
  // of slack for timing. The upper one shows that the call ended before the held reply.
  EXPECT_GE(took, std::chrono::milliseconds(900));
  EXPECT_LT(took, std::chrono::milliseconds(2500));
}

}  // namespace
}  // namespace kovrin::app
