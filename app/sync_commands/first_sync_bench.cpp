// The first synchronisation of a library between two devices beside copying its folder: device
// A's library of 10,000 questions (KOVRIN_SYNC_BENCH_QUESTIONS) is pushed to the fake cloud by
// the push run the interface's button starts (its index built first, as a library that was
// never scanned needs), and device B, with an empty library of the same uuid, pulls it all;
// the anchor is `rsync -a` of A's folder into an empty one, what moving the library by hand
// costs. One iteration each; the counters give the seconds of each step (push_s, pull_s,
// rsync_s), the processor seconds the fake cloud spent in each (fake_push_s, fake_pull_s) and
// the ratio of push and pull together to the copy, with and without the fake's time.
// bench/sync_bench.sh runs it in rounds and takes the medians:
//   build/bin/kovrin_app_bench --benchmark_filter=FirstSync
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "app/library/descriptor.hpp"
#include "app/sync_client/testing/fake_cloud.hpp"
#include "app/sync_commands/sync_runs.hpp"
#include "app/sync_commands/testing/device.hpp"
#include "app/sync_pull/testing/sync_library.hpp"
#include "base/testing/temp_dir.hpp"

namespace kovrin::app {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

int question_count() {
  const char* n = std::getenv("KOVRIN_SYNC_BENCH_QUESTIONS");
  return n != nullptr && *n != '\0' ? std::atoi(n) : 10000;
}

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// The processor seconds (user and system) process `pid` has used so far.
double cpu_seconds(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The fields after the command's closing parenthesis: state is the 3rd, utime the 14th.
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::string question(int i) {
  const std::string id = "q" + std::to_string(i);
  return "%%KOVRIN-META v=0.1\n%% id: " + id +
         "\n%% type: 解答题\n%% subject: 数学\n%% chapter: 第" + std::to_string(i % 12) +
         "章\n%%END-META\n\\begin{question}\n已知函数 $f(x)=x^2+" + std::to_string(i) +
         "x$，求其在区间 $[0,1]$ 上的最小值。\n\\end{question}\n";
}

void BM_FirstSyncPushAndPullBesideRsync(benchmark::State& state) {
  const int n = question_count();
  for (auto _ : state) {
    kovrin::testing::TempDir dir;
    test_support::FakeCloud cloud;
    if (!cloud.running()) return state.SkipWithError("the fake cloud did not start");
    const std::string uuid = "7d0c7c52-5b1a-4c2e-9d7e-2f4b1f0a9c31";
    cloud.seed_user("t1", "rt-1");
    cloud.seed_library(uuid, "t1");
    const SyncApiClient client = testing::fake_cloud_client(cloud.base(), cloud.port(), "rt-1");
    const test_support::Device a{dir.path() / "libA", dir.path() / "dataA", "dev-A"};
    const test_support::Device b{dir.path() / "libB", dir.path() / "dataB", "dev-B"};
    LibraryMeta meta;
    meta.schema = "0.2";
    meta.id = "lib_bench";
    meta.name = "高一数学";
    meta.subject = "数学";
    meta.stage = "高中";
    meta.created_at = "2026-01-01T00:00:00Z";
    meta.uuid = uuid;
    for (const auto* d : {&a, &b}) {
      fs::create_directories(d->root);
      if (!write_library_meta(d->root, meta))
        return state.SkipWithError("the library could not be made");
    }
    for (int i = 0; i < n; ++i) {
      const fs::path file = a.root / "items" / ("q" + std::to_string(i) + ".q") / "source.kvq";
      fs::create_directories(file.parent_path());
      std::ofstream(file, std::ios::binary) << question(i);
    }
    auto ctx = [&](const test_support::Device& d) {
      return SyncRunContext{d.host(), [&client] { return client; }, &pull_report_work,
                            &media_push_report_work};
    };

    // The anchor first, while A's folder holds only what a user would copy.
    const fs::path copy = dir.path() / "copy";
    auto t0 = Clock::now();
    const std::string rsync = "rsync -a '" + a.root.string() + "/' '" + copy.string() + "/'";
    if (std::system(rsync.c_str()) != 0) return state.SkipWithError("rsync failed");
    const double rsync_s = seconds_since(t0);

    double fake0 = cpu_seconds(cloud.pid());
    t0 = Clock::now();
    auto pushed = run_cloud_sync_push(ctx(a), a.root.string());
    const double push_s = seconds_since(t0);
    const double fake_push = cpu_seconds(cloud.pid()) - fake0;
    if (!pushed) return state.SkipWithError(("push: " + fmt_app_error(pushed.error())).c_str());

    fake0 = cpu_seconds(cloud.pid());
    t0 = Clock::now();
    auto pulled = run_cloud_sync_pull(ctx(b), b.root.string());
    const double pull_s = seconds_since(t0);
    const double fake_pull = cpu_seconds(cloud.pid()) - fake0;
    if (!pulled) return state.SkipWithError(("pull: " + fmt_app_error(pulled.error())).c_str());
    const json::Value* got = pulled->find("pulledNew");
    if (got == nullptr || got->as_uint() != static_cast<std::uint64_t>(n))
      return state.SkipWithError("the pull did not bring every question");

    state.SetIterationTime(push_s + pull_s);
    state.counters["rsync_s"] = rsync_s;
    state.counters["push_s"] = push_s;
    state.counters["pull_s"] = pull_s;
    state.counters["fake_push_s"] = fake_push;
    state.counters["fake_pull_s"] = fake_pull;
    state.counters["ratio"] = (push_s + pull_s) / rsync_s;
    state.counters["ratio_without_fake"] = (push_s + pull_s - fake_push - fake_pull) / rsync_s;
  }
}
BENCHMARK(BM_FirstSyncPushAndPullBesideRsync)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseManualTime();

}  // namespace
}  // namespace kovrin::app
