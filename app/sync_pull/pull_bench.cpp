// The pull of 5,000 questions changed in the cloud (fetched from the fake cloud page by page,
// each written by compare-and-swap with its rows, then the media step), beside the anchor of
// writing the same 5,000 files with write_file_atomic and re-indexing them in one process.
//
//   cmake --build build --target kovrin_app_bench
//   build/bin/kovrin_app_bench --benchmark_filter='Pull'
#include <benchmark/benchmark.h>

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
constexpr int kQuestions = 5000;

std::string qid(int i) { return "b" + std::to_string(i); }
std::string text(int i, std::string_view round) {
  return testing::question_source(qid(i), "第 " + std::to_string(i) + " 题，" + std::string(round));
}

struct BenchLibrary {
  kovrin::testing::TempDir dir;
  fs::path root;
  std::string uuid;
  std::optional<Connection> db;
  BenchLibrary() {
    auto made = create_library_at(dir.path().string(), "库", "数学", "高中", false);
    root = made->path;
    uuid = *canonical_library_uuid(*library::read_library(root)->uuid);
    db.emplace(std::move(*open_sync_db(
        {[this]() -> std::expected<fs::path, std::string> { return dir.path() / "appdata"; },
         []() -> std::expected<std::string, AppError> { return std::string("dev-bench"); }},
        uuid)));
  }
};

void BM_PullOfChangedQuestions(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    test_support::FakeCloud cloud;
    cloud.knobs(json::Object{{"changesPageSize", 500}});
    BenchLibrary lib;
    cloud.seed_user("t1", "rt-1");
    cloud.seed_library(lib.uuid, "t1");
    const SyncApiClient client = testing::fake_cloud_client(cloud.base(), cloud.port(), "rt-1");
    auto edit_all = [&](std::string_view round) {
      for (int i = 0; i < kQuestions; ++i)
        cloud.edit_as_other_device(json::Object{
            {"libraryId", lib.uuid}, {"localQid", qid(i)}, {"sourceTex", text(i, round)}});
    };
    edit_all("初稿");
    auto first = apply_pulled_changes(client, lib.uuid, lib.root, *lib.db);
    if (!first || first->pulled_new != kQuestions) state.SkipWithError("first pull failed");
    edit_all("改稿");
    state.ResumeTiming();
    auto second = apply_pulled_changes(client, lib.uuid, lib.root, *lib.db);
    state.PauseTiming();
    if (!second || second->pulled_updated != kQuestions) state.SkipWithError("pull failed");
    state.ResumeTiming();
  }
}

void BM_PullAnchorWriteAndReindex(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    BenchLibrary lib;
    auto index = open_library_index(lib.root);
    std::vector<std::string> texts;
    for (int i = 0; i < kQuestions; ++i) texts.push_back(text(i, "改稿"));
    for (int i = 0; i < kQuestions; ++i)
      fs::create_directories(lib.root / "items" / (qid(i) + ".q"));
    state.ResumeTiming();
    for (int i = 0; i < kQuestions; ++i) {
      const std::string rel = testing::item_path(qid(i));
      const fs::path file = lib.root / rel;
      if (!write_file_atomic(file, texts[i])) state.SkipWithError("write failed");
      std::vector<std::string> sources;
      push_if_question_source(texts[i], sources);
      if (!reindex_file(*index, file, rel, texts[i], sources))
        state.SkipWithError("reindex failed");
    }
  }
}

BENCHMARK(BM_PullOfChangedQuestions)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_PullAnchorWriteAndReindex)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

}  // namespace
}  // namespace kovrin::app
