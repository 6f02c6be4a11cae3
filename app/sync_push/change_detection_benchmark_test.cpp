// On demand only (disabled in the test run): change detection over a 20,000-question library
// with 1 % of the questions edited, beside sha256sum reading and hashing the same files.
//
//   build/bin/kovrin_app_sync_push_tests --gtest_also_run_disabled_tests
//       --gtest_filter='ChangeDetectionBenchmark.*'   (one command line)
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/cloud_sync/sync_db.hpp"
#include "app/cloud_sync/sync_state_store.hpp"
#include "app/sync_push/local_snapshot.hpp"
#include "app/sync_push/testing/sync_fixture.hpp"

namespace kovrin::app {
namespace {

// The steady clock never jumps back, so a change of the system time cannot distort a measurement.
double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Sets no limit on the time: it fails on a wrong count or a failed step, and the timings are only
// printed.
TEST(ChangeDetectionBenchmark, DISABLED_TwentyThousandQuestionsOnePercentChanged) {
  constexpr int kQuestions = 20000;
  test_support::SyncFixture f;
  auto db = f.db();
  // One transaction around all 20,000 upserts spares a commit for each row.
  ASSERT_TRUE(db.execute_batch("BEGIN"));
  for (int i = 0; i < kQuestions; ++i) {
    const std::string id = "b" + std::to_string(i);
    const std::string text = test_support::SyncFixture::question_text(
        id, "第 " + std::to_string(i) + " 题：已知函数 f(x) = x^2 + " + std::to_string(i) +
                "，求 f 的最小值。\\\\ 解答略。");
    f.write_question(id, text);
    // The recorded hash is altered, not the file: for i = 0, 100, ... 19900 the row holds the hash
    // of the text plus "x", so the file on disk looks edited since its last exchange.
    ASSERT_TRUE(sync_state_upsert(db, {"cq-" + id, id, "items/" + id + ".q/source.kvq",
                                       sync_text_hash(i % 100 == 0 ? text + "x" : text), 1, 1}));
  }
  ASSERT_TRUE(db.execute_batch("COMMIT"));
  // Warm the page cache for both readers alike.
  (void)std::system(("cat " + f.root().string() + "/items/*/source.kvq > /dev/null").c_str());

  // Collecting the questions and comparing them with the database are timed together, as the
  // counterpart of sha256sum's reading and hashing.
  auto t0 = std::chrono::steady_clock::now();
  auto snap = collect_local_questions(f.root());
  ASSERT_TRUE(snap);
  auto changed = collect_changed_questions(snap->questions, db);
  ASSERT_TRUE(changed);
  const double ours = seconds_since(t0);
  // 20000 / 100 = 200 questions, the ones whose recorded hash was altered above.
  EXPECT_EQ(changed->size(), static_cast<std::size_t>(kQuestions / 100));

  // This time also includes starting the shell, find and xargs, which may split the file list over
  // several sha256sum runs.
  t0 = std::chrono::steady_clock::now();
  const int rc = std::system(("cd " + f.root().string() +
                              " && find items -name source.kvq -print0 | xargs -0 sha256sum "
                              "> /dev/null")
                                 .c_str());
  const double theirs = seconds_since(t0);
  EXPECT_EQ(rc, 0);
  std::printf("change detection %.3f s, sha256sum %.3f s, ratio %.2f\n", ours, theirs,
              ours / theirs);
}

}  // namespace
}  // namespace kovrin::app
