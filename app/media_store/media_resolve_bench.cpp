// Resolving the pictures of one text: 50 questions of an indexed library kept outside items/,
// each with a picture in its assets folder, resolved by the road that opens the index for each
// picture, by the media server's kept index, and by the desktop's command reading the index its
// search state holds (one thread, and eight at once, as the interface's tasks ask).
//
//   cmake --build build --target kovrin_app_bench
//   build/bin/kovrin_app_bench --benchmark_filter="MediaResolve"
#include <benchmark/benchmark.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "app/index/lib_db.hpp"
#include "app/index/search_state.hpp"
#include "app/index/storage.hpp"
#include "app/media_store/media_resolve.hpp"
#include "app/media_store/question_folder.hpp"
#include "base/testing/temp_dir.hpp"

namespace kovrin::app {
namespace {
namespace fs = std::filesystem;

// One iteration of each benchmark resolves all 50 pictures, so a reported time is divided by 50 to
// get the cost of one.
constexpr int kPictures = 50;

// The members are in a needed order: `root` is built from `dir`, and on destruction `search`,
// which holds the open index, goes before the temporary folder its files lie in.
struct Library {
  testing::TempDir dir;
  fs::path root = dir.path() / "lib";
  std::vector<std::string> ids;
  SearchState search;
  Library() {
    auto index = open_library_index(root);
    if (!index) throw std::runtime_error(index.error().message);
    for (int i = 0; i < kPictures; ++i) {
      const std::string id = "q-" + std::to_string(i);
      // Question q-7 gets questions/q-7/source.kvq, so its folder is known from the index row
      // written below and not from an items/ path.
      const std::string rel = "questions/" + id + "/source.kvq";
      const std::string content = "%%KOVRIN-META v=0.1\n%% id: " + id +
                                  "\n%% type: 解答题\n%% subject: 数学\n%%END-META\n"
                                  "\\begin{question}\n如图\\includegraphics{图.png}\n"
                                  "\\end{question}\n";
      testing::write_file(root / rel, content);
      testing::write_file(root / "questions" / id / "assets/图.png", "png");
      std::vector<std::string> texts;
      push_if_question_source(content, texts);
      if (!reindex_file(*index, root / rel, rel, content, texts))
        throw std::runtime_error("reindex failed");
      ids.push_back(id);
    }
    // The index is handed over only after the loop, since each reindex_file call above writes
    // through it. From here on `search` owns the open index, which is what the command benchmark
    // passes on.
    auto held = search.lock();
    if (!held) throw std::runtime_error("lock");
    **held = std::move(*index);
  }
};

// Built on the first call and shared by all the benchmarks. Initialisation of a local static runs
// once even when eight threads arrive together, and the callers ask for it before their timed
// loop, so indexing is not measured.
Library& library() {
  static Library lib;
  return lib;
}

// A failed resolution marks the run as an error, so that the time of a quick refusal is never
// reported as that of a found picture.
void check(benchmark::State& state, bool found) {
  if (!found) state.SkipWithError("not resolved");
}

void BM_MediaResolveOpeningTheIndex(benchmark::State& state) {
  Library& lib = library();
  for (auto _ : state)
    for (const std::string& id : lib.ids)
      check(state, resolve_media_path(lib.root, id, "图.png").has_value());
  state.counters["pictures"] = kPictures;
}
BENCHMARK(BM_MediaResolveOpeningTheIndex)->Unit(benchmark::kMillisecond);

void BM_MediaResolveWithTheServersKeptIndex(benchmark::State& state) {
  Library& lib = library();
  // Created before the timed loop and kept for the whole run. The finder below captures it by
  // reference, so it has to outlive every call made through the finder.
  QuestionFolderIndex kept(lib.root);
  const QuestionFolderFinder finder = [&](std::string_view id) { return kept.folder(id); };
  for (auto _ : state)
    for (const std::string& id : lib.ids)
      check(state, resolve_media_path(lib.root, id, "图.png", finder).has_value());
  state.counters["pictures"] = kPictures;
}
BENCHMARK(BM_MediaResolveWithTheServersKeptIndex)->Unit(benchmark::kMillisecond);

// With eight threads all calls share one search state. A call that finds it held opens the index
// itself, so that figure can mix both roads.
void BM_MediaResolveCommandWithTheSearchState(benchmark::State& state) {
  Library& lib = library();
  const std::string root = lib.root.string();
  for (auto _ : state)
    for (const std::string& id : lib.ids)
      check(state, resolve_media(root, id, "图.png", &lib.search).has_value());
  // The library sums plain counters over threads: the single-threaded run shows 50, the run with
  // eight shows 400.
  state.counters["pictures"] = kPictures;
}
// Real time is measured because waiting for a lock or the disk is part of what a caller sees, and
// CPU time would leave it out.
BENCHMARK(BM_MediaResolveCommandWithTheSearchState)
    ->Unit(benchmark::kMillisecond)
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime();

// The counterpart without a search state: the default null pointer makes each call open the index,
// with the same thread counts for comparison.
void BM_MediaResolveCommandOpeningTheIndex(benchmark::State& state) {
  Library& lib = library();
  const std::string root = lib.root.string();
  for (auto _ : state)
    for (const std::string& id : lib.ids)
      check(state, resolve_media(root, id, "图.png").has_value());
  state.counters["pictures"] = kPictures;
}
BENCHMARK(BM_MediaResolveCommandOpeningTheIndex)
    ->Unit(benchmark::kMillisecond)
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime();

}  // namespace
}  // namespace kovrin::app
