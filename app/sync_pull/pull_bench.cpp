// The pull of 5,000 questions changed in the cloud (fetched from the fake cloud page by page,
// each written by compare-and-swap with its rows, then the media step), beside the anchor of
// writing the same 5,000 files with write_file_atomic and re-indexing them in one process.
//
//   cmake --build build --target kovrin_app_bench
//   build/bin/kovrin_app_bench --benchmark_filter='Pull'
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "app/cloud_sync/sync_db.hpp"
#include "app/index/storage.hpp"
#include "app/library/descriptor.hpp"
#include "app/library/library_commands.hpp"
#include "app/sync_client/testing/fake_cloud.hpp"
#include "app/sync_pull/pull.hpp"
#include "app/sync_pull/testing/sync_library.hpp"
#include "base/atomic_file.hpp"
#include "base/testing/temp_dir.hpp"

namespace kovrin::app {
namespace {

namespace fs = std::filesystem;
// With the fake cloud's page size of 500, one round of edits spans at least ten pages.
constexpr int kQuestions = 5000;

std::string qid(int i) { return "b" + std::to_string(i); }
// The round's wording is part of the text, so "初稿" and "改稿" give the same question different
// contents and the second round counts as a change for every id.
std::string text(int i, std::string_view round) {
  return testing::question_source(qid(i), "第 " + std::to_string(i) + " 题，" + std::string(round));
}

// Members are destroyed in reverse order, so the database connection closes before `dir` goes. The
// uuid must be read back from the created library first, because the sync database is opened under
// it.
struct BenchLibrary {
  kovrin::testing::TempDir dir;
  fs::path root;
  std::string uuid;
  std::optional<Connection> db;
  BenchLibrary() {
    auto made = create_library_at(dir.path().string(), "库", "数学", "高中", false);
    root = made->path;
    uuid = *canonical_library_uuid(*library::read_library(root)->uuid);
    // The app data folder sits in the same temporary directory as the library, so each instance
    // starts with a sync database of its own and no stored pull position.
    db.emplace(std::move(*open_sync_db(
        {[this]() -> std::expected<fs::path, std::string> { return dir.path() / "appdata"; },
         []() -> std::expected<std::string, AppError> { return std::string("dev-bench"); }},
        uuid)));
  }
};

using Clock = std::chrono::steady_clock;

// A steady clock keeps wall-clock adjustments out of the measured time.
double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Why a pull did not do what the benchmark expects, or nothing when it did.
std::string pull_problem(const std::expected<PullReport, AppError>& r, std::uint64_t want_new,
                         std::uint64_t want_updated, std::size_t want_unreadable) {
  if (!r) return fmt_app_error(r.error());
  // Only these three results are compared; merge, conflict, rename and media counters pass
  // unnoticed. The message quotes just the first unreadable reason.
  if (r->pulled_new != want_new || r->pulled_updated != want_updated ||
      r->unreadable.size() != want_unreadable)
    return "new " + std::to_string(r->pulled_new) + ", updated " +
           std::to_string(r->pulled_updated) + ", unreadable " +
           std::to_string(r->unreadable.size()) +
           (r->unreadable.empty() ? "" : " (" + r->unreadable[0].reason + ")");
  // An empty string means success, which is why callers test `p.empty()`.
  return {};
}

// The library is built before the constructor body runs, since seeding the cloud needs its uuid.
struct BenchCloud {
  test_support::FakeCloud cloud;
  BenchLibrary lib;
  SyncApiClient client;
  BenchCloud() {
    cloud.knobs(json::Object{{"changesPageSize", 500}});
    cloud.seed_user("t1", "rt-1");
    cloud.seed_library(lib.uuid, "t1");
    client = testing::fake_cloud_client(cloud.base(), cloud.port(), "rt-1");
  }
  // Changes the cloud's copy only; the local file stays as it was until a pull brings the edit
  // over.
  void edit(const std::string& local_qid, const std::string& source) {
    cloud.edit_as_other_device(
        json::Object{{"libraryId", lib.uuid}, {"localQid", local_qid}, {"sourceTex", source}});
  }
  void edit_all(std::string_view round) {
    for (int i = 0; i < kQuestions; ++i) edit(qid(i), text(i, round));
  }
  std::expected<PullReport, AppError> pull() {
    return apply_pulled_changes(client, lib.uuid, lib.root, *lib.db);
  }
};

// The first pull creates all 5,000 files untimed. No file is edited locally in between, so the
// timed pull must report 0 new and 5,000 updated; any other count skips the benchmark with an
// error.
void BM_PullOfChangedQuestions(benchmark::State& state) {
  for (auto _ : state) {
    BenchCloud b;
    b.edit_all("初稿");
    if (auto p = pull_problem(b.pull(), kQuestions, 0, 0); !p.empty())
      return state.SkipWithError(("first pull: " + p).c_str());
    b.edit_all("改稿");
    const auto t0 = Clock::now();
    auto r = b.pull();
    state.SetIterationTime(seconds_since(t0));
    if (auto p = pull_problem(r, 0, kQuestions, 0); !p.empty())
      return state.SkipWithError(("pull: " + p).c_str());
  }
}

// A change that keeps failing (an id the library refuses) pins last_pull_rev: every later pull
// fetches and replays the whole range behind it. The replayed pull of the same 5,000 questions.
void BM_PullReplayBehindAFailingChange(benchmark::State& state) {
  for (auto _ : state) {
    BenchCloud b;
    // Edited before the others, so the failing change precedes all 5,000 good ones in the feed and
    // the whole range stays behind it.
    b.edit("BAD", "x");
    b.edit_all("初稿");
    if (auto p = pull_problem(b.pull(), kQuestions, 0, 1); !p.empty())
      return state.SkipWithError(("first pull: " + p).c_str());
    const auto t0 = Clock::now();
    auto r = b.pull();
    state.SetIterationTime(seconds_since(t0));
    // The replay finds every good change already applied: 0 new, 0 updated, and "BAD" unreadable
    // once more.
    if (auto p = pull_problem(r, 0, 0, 1); !p.empty())
      return state.SkipWithError(("replay: " + p).c_str());
  }
}

void BM_PullAnchorWriteAndReindex(benchmark::State& state) {
  for (auto _ : state) {
    BenchLibrary lib;
    auto index = open_library_index(lib.root);
    if (!index) return state.SkipWithError("index");
    // Texts and item folders are prepared before the clock starts, leaving only file writes and
    // indexing in the measured time.
    std::vector<std::string> texts;
    for (int i = 0; i < kQuestions; ++i) texts.push_back(text(i, "改稿"));
    for (int i = 0; i < kQuestions; ++i)
      fs::create_directories(lib.root / "items" / (qid(i) + ".q"));
    const auto t0 = Clock::now();
    for (int i = 0; i < kQuestions; ++i) {
      const std::string rel = testing::item_path(qid(i));
      const fs::path file = lib.root / rel;
      if (!write_file_atomic(file, texts[i])) return state.SkipWithError("write failed");
      std::vector<std::string> sources;
      push_if_question_source(texts[i], sources);
      if (!reindex_file(*index, file, rel, texts[i], sources))
        return state.SkipWithError("reindex failed");
    }
    state.SetIterationTime(seconds_since(t0));
  }
}

// Manual time makes the report use the value from `SetIterationTime`, not the loop's duration,
// which also covers seeding and the first pull. One iteration suffices for the fixed amount of
// work.
BENCHMARK(BM_PullOfChangedQuestions)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();
BENCHMARK(BM_PullReplayBehindAFailingChange)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseManualTime();
BENCHMARK(BM_PullAnchorWriteAndReindex)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseManualTime();

}  // namespace
}  // namespace kovrin::app
