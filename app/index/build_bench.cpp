// The fixed cost of scanning an unchanged library: the folder walk alone over 10,000 question
// folders ("items/<id>.q/source.kvq", as libraries lay them out), beside a bare listing of the
// same folders with opendir/readdir by whole path; and a whole build of the unchanged library.
//   cmake --build build --target kovrin_app_bench &&
//   build/bin/kovrin_app_bench --benchmark_filter='Walk|Unchanged'
#include <benchmark/benchmark.h>
#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "app/index/build.hpp"
#include "base/testing/temp_dir.hpp"
#include "src/question_files.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kovrin;

constexpr int kQuestions = 10000;

struct Library {
  testing::TempDir dir;
  fs::path root;
};

const Library& library() {
  static Library* lib = [] {
    auto* l = new Library;
    l->root = l->dir.path() / "lib";
    testing::write_file(l->root / ".kovrinlib",
                        R"({"schema":"0.2","id":"lib_bench","name":"bench","subject":"数学"})");
    for (int i = 0; i < kQuestions; ++i) {
      char id[16];
      std::snprintf(id, sizeof id, "q%07d", i);
      testing::write_file(l->root / "items" / (std::string(id) + ".q") / "source.kvq",
                          std::string("%%KOVRIN-META v=0.1\n%% id: ") + id +
                              "\n%% type: 单选题\n%% subject: 数学\n%% chapter: 第1章/第" +
                              std::to_string(i % 5) +
                              "节\n%%END-META\n\\begin{question}\n已知函数 $f(x)=x^2$，求第" +
                              std::to_string(i) + "题。\n\\end{question}\n");
    }
    return l;
  }();
  return *lib;
}

void BM_WalkQuestionFiles(benchmark::State& state) {
  const fs::path& root = library().root;
  std::size_t n = 0;
  for (auto _ : state) {
    auto files = walk_question_files(root);
    n = files ? files->size() : 0;
    benchmark::DoNotOptimize(files);
  }
  if (n != kQuestions) state.SkipWithError("the walk missed files");
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kQuestions);
}
BENCHMARK(BM_WalkQuestionFiles)->Unit(benchmark::kMillisecond);

// What the walk did before: each folder opened by its whole path, each entry's type asked for
// on its own (lstat), the names sorted, each path built with std::filesystem.
void bare_listing(const fs::path& folder, std::vector<fs::path>& out) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return;
  std::vector<std::string> names;
  while (const dirent* d = ::readdir(dir)) {
    const std::string_view name(d->d_name);
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    fs::path p = folder / name;
    std::error_code ec;
    const fs::file_status st = fs::symlink_status(p, ec);
    if (ec || fs::is_symlink(st)) continue;
    if (fs::is_directory(st)) {
      if (!is_skipped_folder_name(name)) bare_listing(p, out);
    } else if (is_question_file_name(name) && fs::is_regular_file(st)) {
      out.push_back(std::move(p));
    }
  }
}

void BM_WalkByWholePath(benchmark::State& state) {
  const fs::path& root = library().root;
  for (auto _ : state) {
    std::vector<fs::path> out;
    bare_listing(root, out);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kQuestions);
}
BENCHMARK(BM_WalkByWholePath)->Unit(benchmark::kMillisecond);

// A scan of the unchanged library after a first one: the walk, reading and comparing every
// file with its row, and the build's closing counts.
void BM_BuildUnchanged(benchmark::State& state) {
  const fs::path& root = library().root;
  if (!app::build_index(root)) {
    state.SkipWithError("the first build failed");
    return;
  }
  for (auto _ : state) {
    auto built = app::build_index(root);
    if (!built) state.SkipWithError("the build failed");
    benchmark::DoNotOptimize(built);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kQuestions);
}
BENCHMARK(BM_BuildUnchanged)->Unit(benchmark::kMillisecond);

}  // namespace
