// What it costs a save to keep the text it replaces whole before its rename: saves of one 4 KB
// question that has 20 backups (so that each save prunes one), as every save runs (the new text
// written and flushed beside the file, the backup written and flushed under a temporary name,
// renamed to its stamp and its folder flushed, the new text renamed over the file, the backups
// pruned, the file re-indexed), beside the same saves where no backup can be made (a file where
// the question's backup folder goes), which do all the rest. The difference is the price of the
// backup; the second is the floor the first is compared with.
//
//   cmake --build build --target kovrin_app_bench &&
//   build/bin/kovrin_app_bench --benchmark_filter=QuestionSave
// KOVRIN_SAVE_BENCH_DIR puts the library on another disk (default: the temporary folder).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "app/index/build.hpp"
#include "app/index/lib_db.hpp"
#include "app/library/library_commands.hpp"
#include "app/questions/save_source.hpp"
#include "base/testing/temp_dir.hpp"

namespace kovrin::app {
namespace {

namespace fs = std::filesystem;

// A question source of about 4 KB whose body names `version`.
std::string source_4k(int version) {
  std::string s =
      "%%KOVRIN-META v=0.1\n%% id: q-bench\n%% type: 解答题\n%% subject: 数学\n"
      "%%END-META\n\\begin{question}\n第 " +
      std::to_string(version) + " 版。";
  const std::string line = "已知 $f(x)=ax^2+bx+c$，求方程 $f(x)=0$ 的根，并讨论其个数。\n";
  while (s.size() + line.size() < 4000) s += line;
  return s + "\\end{question}\n";
}

void save_rounds(benchmark::State& bench, bool backup_blocked) {
  const char* where = std::getenv("KOVRIN_SAVE_BENCH_DIR");
  if (where) ::setenv("TMPDIR", where, 1);
  kovrin::testing::TempDir dir;
  auto made = create_library_at(dir.path().string(), "库", "数学", "高中", false);
  if (!made) {
    bench.SkipWithError("the library could not be made");
    return;
  }
  const fs::path root = made->path;
  kovrin::testing::write_file(root / "items/q-bench.q/source.kvq", source_4k(0));
  for (int i = 0; i < 20; ++i)
    kovrin::testing::write_file(
        question_backup_file(root, "q-bench", "000000000010000000" + std::to_string(10 + i)),
        source_4k(-i));
  if (backup_blocked) {
    fs::remove_all(question_backup_dir(root, "q-bench"));
    kovrin::testing::write_file(question_backup_dir(root, "q-bench"), "不是文件夹");
  }
  auto built = build_index(root);
  if (!built) {
    bench.SkipWithError("the library could not be indexed");
    return;
  }
  LibIndex index = std::move(built->index);
  int version = 0;
  for (auto _ : bench) {
    auto saved = save_question_source(root, "q-bench", source_4k(++version), index);
    if (!saved || saved->backup_path.has_value() == backup_blocked) {
      bench.SkipWithError(saved ? "the backup was not as expected" : "the save failed");
      break;
    }
  }
}

void BM_QuestionSaveKeepingAWholeBackup(benchmark::State& bench) { save_rounds(bench, false); }
void BM_QuestionSaveWhereNoBackupCanBeMade(benchmark::State& bench) { save_rounds(bench, true); }
BENCHMARK(BM_QuestionSaveKeepingAWholeBackup)
    ->Iterations(300)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QuestionSaveWhereNoBackupCanBeMade)
    ->Iterations(300)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kovrin::app
