// A media pull killed with SIGKILL part-way and then run again ends exactly where one
// uninterrupted pull ends: the same objects, pointers and entity files, the same media.db rows
// and snapshots, and no partial file in the store. Runs in a network namespace of its own so
// that the downloads go to a public-range address through the guarded client.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <thread>

#include "app/cloud_sync/sync_db.hpp"
#include "app/cloud_sync/sync_state_store.hpp"
#include "app/media_store/media_db.hpp"
#include "app/sync_media/media_pull.hpp"
#include "app/sync_media/testing/media_cloud.hpp"
#include "base/testing/network_namespace.hpp"

namespace kovrin::app {
namespace {
namespace fs = std::filesystem;
using test_support::kLibrary;
using test_support::MediaCloud;

// Every file below the library (temporaries included) with its bytes.
std::map<std::string, std::string> files_of(const fs::path& lib) {
  // Keyed by relative path, so that two libraries in different folders can be compared. A library
  // that does not exist gives an empty map.
  std::map<std::string, std::string> out;
  if (!fs::exists(lib)) return out;
  for (const auto& e : fs::recursive_directory_iterator(lib)) {
    if (!e.is_regular_file()) continue;
    const std::string rel = fs::relative(e.path(), lib).string();
    if (rel.starts_with(".index")) continue;
    out[rel] = test_support::read_file(e.path());
  }
  return out;
}

// media.db rows without their creation time, and the snapshot keys of sync.db.
std::string rows_of(const fs::path& lib, Connection& sync_db, const std::vector<std::string>& ids) {
  std::string out;
  auto db = open_media_db(lib);
  if (!db) return "<no media.db>";
  auto objects = list_media_objects(*db);
  auto refs = list_media_refs(*db);
  if (!objects || !refs) return "<unreadable media.db>";
  // Sorted because a killed and repeated pull may have added its rows in another order than a
  // single run.
  std::sort(objects->begin(), objects->end(),
            [](const MediaObject& a, const MediaObject& b) { return a.hash < b.hash; });
  std::sort(refs->begin(), refs->end(), [](const MediaRef& a, const MediaRef& b) {
    return std::tie(a.question_id, a.filename) < std::tie(b.question_id, b.filename);
  });
  for (const MediaObject& o : *objects)
    out += "object " + o.hash + " " + o.ext + " " + std::to_string(o.size) + " " + o.mime + " " +
           std::to_string(o.ref_count) + "\n";
  for (const MediaRef& r : *refs)
    out += "ref " + r.question_id + " " + r.filename + " " + r.hash + "\n";
  for (const std::string& id : ids) {
    auto snap = sync_meta_get(sync_db, "media_snapshot:" + id);
    auto mark = is_media_sync_blocked(sync_db, id);
    // A snapshot that is absent or cannot be read prints as a dash, so it differs from the text a
    // finished pull stores.
    out += "snapshot " + id + " " + (snap && *snap ? **snap : "-") + " " +
           (mark && *mark ? "blocked" : "clear") + "\n";
  }
  return out;
}

TEST(MediaPullInterrupted, AKilledPullRunAgainEndsLikeAnUninterruptedOne) {
  // The first run only starts the test again inside the namespace and returns; everything below
  // happens in that second run.
  if (!kovrin::testing::in_rerun()) return kovrin::testing::rerun_in_network_namespace();
  MediaCloud m("0.0.0.0");
  ASSERT_TRUE(m.ready());
  // The server listens on all addresses, but the listed media addresses use the public-range one,
  // which the guarded client accepts.
  m.cloud.knobs({{"objectBase", std::string("http://") + kovrin::testing::kNamespacePublicV4 + ":" +
                                    std::to_string(m.cloud.port())}});
  std::vector<std::string> ids;
  for (int q = 0; q < 12; ++q) {
    const std::string id = "q" + std::to_string(q);
    ids.push_back(id);
    // Each question gets its own letter and length, from 150000 bytes of a to 150011 bytes of l,
    // so no two questions share an object.
    std::string big(150000 + q, static_cast<char>('a' + q));
    m.cloud_media(id, "fig.png", big, "png", "entity");
    m.cloud_media(id, "clip.mp4", big + "shared", "mp4", "shared");
  }

  // The uninterrupted run, into a library and sync database of its own.
  const fs::path reference = m.dir.path() / "reference";
  // A separate data folder keeps the snapshots of the reference run out of the database used by
  // the killed runs.
  SyncDbHost other{[&]() -> std::expected<fs::path, std::string> { return m.dir.path() / "data2"; },
                   []() -> std::expected<std::string, AppError> { return std::string("dev-1"); }};
  auto ref_db = open_sync_db(other, kLibrary);
  ASSERT_TRUE(ref_db);
  auto whole = pull_shared_media(m.client(), kLibrary, reference, ids, {}, *ref_db);
  ASSERT_TRUE(whole) << fmt_app_error(whole.error());
  ASSERT_TRUE(whole->failures.empty()) << whole->failures[0].second;
  const auto want_files = files_of(reference);
  const std::string want_rows = rows_of(reference, *ref_db, ids);
  // Three files for each of the 12 questions: the entity file, the shared object and its pointer,
  // 36 in all.
  ASSERT_EQ(want_files.size(), 12u * 3u);

  // The pull fetches its 24 files one after another, so a delay on each leaves time to kill it
  // before the end.
  m.cloud.knobs({{"objectDelayMs", 30}});
  // The kill comes early, before the middle and past the middle of the 24 downloads.
  for (int downloads_before_kill : {1, 7, 15}) {
    fs::remove_all(m.lib());
    for (const std::string& id : ids) {
      // The marks and snapshots of the last round are reset. Otherwise the comparison of rows at
      // the end could pass on old values.
      ASSERT_TRUE(set_media_sync_blocked(*m.sync_db, id, false));
      ASSERT_TRUE(sync_meta_set(*m.sync_db, "media_snapshot:" + id, "[]"));
    }
    // The wait loop counts requests, so the count has to start at zero in each round.
    m.cloud.control("reset-requests");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      SyncDbHost host{
          [&]() -> std::expected<fs::path, std::string> { return m.dir.path() / "data"; },
          []() -> std::expected<std::string, AppError> { return std::string("dev-1"); }};
      // The child opens a connection of its own, because an SQLite connection must not be carried
      // across a fork.
      auto db = open_sync_db(host, kLibrary);
      // The result is ignored: a child that gets past this call has finished too early, which the
      // parent sees from its exit status.
      if (db) (void)pull_shared_media(m.client(), kLibrary, m.lib(), ids, {}, *db);
      ::_exit(0);
    }
    // Ends the wait if the child never gets as far as the wanted download.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (static_cast<int>(m.requests_to("/__objects/").size()) < downloads_before_kill &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    // A child that exited by itself was not interrupted, and the round would prove nothing.
    ASSERT_TRUE(WIFSIGNALED(status)) << "the pull ended before it was killed";
    // Fewer files than the full 36 show that the kill really came part-way.
    EXPECT_LT(files_of(m.lib()).size(), want_files.size()) << downloads_before_kill;

    m.cloud.knobs({{"objectDelayMs", 0}});
    // `previous` is empty, so this run removes nothing and must complete the library from what the
    // killed one left.
    auto again = pull_shared_media(m.client(), kLibrary, m.lib(), ids, {}, *m.sync_db);
    m.cloud.knobs({{"objectDelayMs", 30}});
    ASSERT_TRUE(again) << fmt_app_error(again.error());
    // The message is evaluated only when the check fails, so failures[0] is not read from an empty
    // list.
    EXPECT_TRUE(again->failures.empty()) << again->failures[0].second;
    const auto got = files_of(m.lib());
    // Checked apart from the full comparison so that a leftover temporary is reported by name.
    for (const auto& [rel, bytes] : got)
      EXPECT_EQ(rel.find(".tmp"), std::string::npos) << "left behind: " << rel;
    EXPECT_EQ(got, want_files) << "after a kill at download " << downloads_before_kill;
    EXPECT_EQ(rows_of(m.lib(), *m.sync_db, ids), want_rows);
  }
}

}  // namespace
}  // namespace kovrin::app
