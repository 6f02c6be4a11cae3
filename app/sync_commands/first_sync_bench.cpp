// The pull of a sync round beside moving the library's files by hand and indexing them, each
// round with its anchor in the same round and in a rotating order (the pull first in even
// rounds, the anchor first in odd ones), a ratio per round and the medians of those ratios:
//
// - FirstSync: device A's library of 10,000 questions (KOVRIN_SYNC_BENCH_QUESTIONS) is pushed
//   to the fake cloud by the push run the interface's button starts (its index built first, as
//   a library that was never scanned needs), and device B, with an empty library of the same
//   uuid, pulls it all; the anchor is `rsync -a` of A's question files into an empty folder
//   followed by `kovrin scan` of it. Rows: the first pull, and the first push + pull.
// - PullOfChanges/N: a library of N questions synchronised on A and B and copied by rsync and
//   scanned once; each round A edits 1,000 of them (KOVRIN_SYNC_BENCH_CHANGES) and pushes them
//   (not timed), then B pulls them while the anchor is `rsync -a` of A's changed folder onto the
//   copy followed by `kovrin scan` of the copy.
//
// KOVRIN_SYNC_BENCH_ROUNDS rounds (default 3); `kovrin` is KOVRIN_BIN or the program beside this
// one. Each round is a JSON line appended to KOVRIN_SYNC_BENCH_LOG when set (bench/sync_bench.sh
// prints them with their medians); the counters are the medians. The fake cloud's own
// processor time is shown beside the sync steps (fake_*_s). With KOVRIN_SYNC_BENCH_STRACE set to
// a folder, the first round's pull of each row runs under `strace -c -f` attached to this
// process (the fake cloud left out), its summary in <folder>/<row>-<questions>.txt.
//   build/bin/kovrin_app_bench --benchmark_filter='FirstSync|PullOfChanges'
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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

int env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::atoi(v) : fallback;
}

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

double load_average() {
  std::ifstream in("/proc/loadavg");
  double load = 0;
  in >> load;
  return load;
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

double median(std::vector<double> v) {
  std::ranges::sort(v);
  const std::size_t n = v.size();
  return n == 0 ? 0 : n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string kovrin_program() {
  if (const char* bin = std::getenv("KOVRIN_BIN"); bin != nullptr && *bin != '\0') return bin;
  return (fs::read_symlink("/proc/self/exe").parent_path() / "kovrin").string();
}

std::string shell_word(const fs::path& p) { return "'" + p.string() + "'"; }

// The system calls of one step counted by `strace -c -f` attached to this process, while the
// object lives, when KOVRIN_SYNC_BENCH_STRACE names a folder (nothing otherwise).
class Traced {
 public:
  Traced(std::string_view row, int questions) {
    const char* dir = std::getenv("KOVRIN_SYNC_BENCH_STRACE");
    if (dir == nullptr || *dir == '\0') return;
    const std::string out =
        (fs::path(dir) / (std::string(row) + "-" + std::to_string(questions) + ".txt")).string();
    const std::string self = std::to_string(::getpid());
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execlp("strace", "strace", "-c", "-f", "-p", self.c_str(), "-o", out.c_str(), nullptr);
      ::_exit(127);
    }
    // Attached once this thread has a tracer; the other threads follow at once.
    for (int i = 0; i < 500 && pid_ > 0 && !traced(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ~Traced() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGINT);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  Traced(const Traced&) = delete;
  Traced& operator=(const Traced&) = delete;

 private:
  static bool traced() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
      if (line.starts_with("TracerPid:")) return std::atoi(line.c_str() + 10) != 0;
    return false;
  }
  pid_t pid_ = -1;
};

// `kovrin scan` of the library at `root` holding `questions` questions: its seconds, or why it
// failed in `problem`.
double scan_library(const fs::path& root, int questions, std::string& problem) {
  const auto t0 = Clock::now();
  const std::string scan = shell_word(kovrin_program()) + " scan " + shell_word(root) + " --json";
  std::FILE* out = ::popen(scan.c_str(), "r");
  std::string printed;
  if (out != nullptr) {
    char buf[4096];
    for (std::size_t got; (got = std::fread(buf, 1, sizeof buf, out)) > 0;)
      printed.append(buf, got);
    if (::pclose(out) != 0) printed.clear();
  }
  const double s = seconds_since(t0);
  if (printed.find("\"count\":" + std::to_string(questions) + ",") == std::string::npos)
    problem = "kovrin scan printed: " + printed.substr(0, 200);
  return s;
}

// The anchor: `rsync -a` of the library's question files (its index left out, which the scan
// makes) from `from` onto `to`, then `kovrin scan` of `to`; the seconds of each, or why it failed.
struct Anchor {
  double rsync_s = 0;
  double scan_s = 0;
  std::string problem;
};
Anchor copy_and_scan(const fs::path& from, const fs::path& to, int questions) {
  Anchor a;
  const auto t0 = Clock::now();
  const std::string rsync = "rsync -a --exclude=/.index " + shell_word(from.string() + "/") + " " +
                            shell_word(to.string() + "/");
  if (std::system(rsync.c_str()) != 0) {
    a.problem = "rsync failed";
    return a;
  }
  a.rsync_s = seconds_since(t0);
  a.scan_s = scan_library(to, questions, a.problem);
  return a;
}

std::string question_id(int i) { return "q" + std::to_string(i); }

std::string question(int i, std::string_view edit = {}) {
  return "%%KOVRIN-META v=0.1\n%% id: " + question_id(i) +
         "\n%% type: 解答题\n%% subject: 数学\n%% chapter: 第" + std::to_string(i % 12) +
         "章\n%%END-META\n\\begin{question}\n已知函数 $f(x)=x^2+" + std::to_string(i) +
         "x$，求其在区间 $[0,1]$ 上的最小值。" + std::string(edit) + "\n\\end{question}\n";
}

void write_question(const fs::path& root, int i, std::string_view edit = {}) {
  const fs::path file = root / "items" / (question_id(i) + ".q") / "source.kvq";
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << question(i, edit);
}

// One round's figures, appended as a JSON line to KOVRIN_SYNC_BENCH_LOG when it is set.
void log_round(const std::string& row, const std::map<std::string, double>& figures) {
  const char* path = std::getenv("KOVRIN_SYNC_BENCH_LOG");
  if (path == nullptr || *path == '\0') return;
  std::ofstream out(path, std::ios::app);
  out << "{\"row\":\"" << row << "\"";
  for (const auto& [k, v] : figures) out << ",\"" << k << "\":" << v;
  out << "}\n";
}

// Two devices of one library in the fake cloud: their folders, per-user data and run context.
struct TwoDevices {
  kovrin::testing::TempDir dir;
  test_support::FakeCloud cloud;
  std::string uuid = "7d0c7c52-5b1a-4c2e-9d7e-2f4b1f0a9c31";
  SyncApiClient client;
  test_support::Device a{dir.path() / "libA", dir.path() / "dataA", "dev-A"};
  test_support::Device b{dir.path() / "libB", dir.path() / "dataB", "dev-B"};
  std::string problem;

  TwoDevices() {
    if (!cloud.running()) {
      problem = "the fake cloud did not start";
      return;
    }
    cloud.seed_user("t1", "rt-1");
    cloud.seed_library(uuid, "t1");
    client = testing::fake_cloud_client(cloud.base(), cloud.port(), "rt-1");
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
      if (!write_library_meta(d->root, meta)) problem = "the library could not be made";
    }
  }
  SyncRunContext ctx(const test_support::Device& d) const {
    return SyncRunContext{d.host(), [this] { return client; }, &pull_report_work,
                          &media_push_report_work};
  }
  // A sync step's seconds and the fake cloud's processor seconds in it; `problem` on failure.
  template <class F>
  std::pair<double, double> timed(F&& step) {
    const double fake0 = cpu_seconds(cloud.pid());
    const auto t0 = Clock::now();
    step();
    return {seconds_since(t0), cpu_seconds(cloud.pid()) - fake0};
  }
  void push(const test_support::Device& d) {
    auto r = run_cloud_sync_push(ctx(d), d.root.string());
    if (!r) problem = "push: " + fmt_app_error(r.error());
  }
  // The pull, which must bring `new_ones` new and about `updated` updated questions (the feed
  // hands the last revision of the previous pull back, so one more update may come).
  void pull(const test_support::Device& d, std::uint64_t new_ones, std::uint64_t updated) {
    auto r = run_cloud_sync_pull(ctx(d), d.root.string());
    if (!r) {
      problem = "pull: " + fmt_app_error(r.error());
      return;
    }
    const std::uint64_t got_new = r->find("pulledNew")->as_uint();
    const std::uint64_t got_updated = r->find("pulledUpdated")->as_uint();
    if (got_new != new_ones || got_updated < updated || got_updated > updated + 1 ||
        !r->find("unreadable")->as_array().empty())
      problem = "the pull brought " + std::to_string(got_new) + " new and " +
                std::to_string(got_updated) + " updated questions";
  }
};

void set_medians(benchmark::State& state,
                 const std::vector<std::map<std::string, double>>& rounds) {
  for (const auto& [k, v] : rounds.front()) {
    std::vector<double> all;
    for (const auto& r : rounds) all.push_back(r.at(k));
    state.counters[k] = median(all);
  }
}

void BM_FirstSync(benchmark::State& state) {
  const int n = env_int("KOVRIN_SYNC_BENCH_QUESTIONS", 10000);
  const int rounds = env_int("KOVRIN_SYNC_BENCH_ROUNDS", 3);
  for (auto _ : state) {
    std::vector<std::map<std::string, double>> done;
    for (int round = 0; round < rounds; ++round) {
      TwoDevices t;
      if (!t.problem.empty()) return state.SkipWithError(t.problem.c_str());
      for (int i = 0; i < n; ++i) write_question(t.a.root, i);
      const double load = load_average();
      double push_s = 0, pull_s = 0, fake_push_s = 0, fake_pull_s = 0;
      Anchor anchor;
      auto sync = [&] {
        std::tie(push_s, fake_push_s) = t.timed([&] { t.push(t.a); });
        if (t.problem.empty()) {
          std::optional<Traced> traced;
          if (round == 0) traced.emplace("first", n);
          std::tie(pull_s, fake_pull_s) =
              t.timed([&] { t.pull(t.b, static_cast<std::uint64_t>(n), 0); });
        }
      };
      auto copy = [&] { anchor = copy_and_scan(t.a.root, t.dir.path() / "copy", n); };
      if (round % 2 == 0) {
        sync();
        copy();
      } else {
        copy();
        sync();
      }
      if (!t.problem.empty()) return state.SkipWithError(t.problem.c_str());
      if (!anchor.problem.empty()) return state.SkipWithError(anchor.problem.c_str());
      const double anchor_s = anchor.rsync_s + anchor.scan_s;
      std::map<std::string, double> r{{"round", round + 1},
                                      {"questions", n},
                                      {"load", load},
                                      {"push_s", push_s},
                                      {"pull_s", pull_s},
                                      {"fake_push_s", fake_push_s},
                                      {"fake_pull_s", fake_pull_s},
                                      {"rsync_s", anchor.rsync_s},
                                      {"scan_s", anchor.scan_s},
                                      {"pull_ratio", pull_s / anchor_s},
                                      {"push_pull_ratio", (push_s + pull_s) / anchor_s}};
      log_round("first", r);
      done.push_back(std::move(r));
    }
    set_medians(state, done);
    state.SetIterationTime(state.counters["pull_s"]);
  }
}
BENCHMARK(BM_FirstSync)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();

void BM_PullOfChanges(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const int changes = std::min(n, env_int("KOVRIN_SYNC_BENCH_CHANGES", 1000));
  const int rounds = env_int("KOVRIN_SYNC_BENCH_ROUNDS", 3);
  for (auto _ : state) {
    TwoDevices t;
    if (!t.problem.empty()) return state.SkipWithError(t.problem.c_str());
    for (int i = 0; i < n; ++i) write_question(t.a.root, i);
    t.push(t.a);
    if (t.problem.empty()) t.pull(t.b, static_cast<std::uint64_t>(n), 0);
    // B's library indexed whole, as the window's scan after a pull leaves it, so that no round
    // pays for indexing what the first pull left to the next scan.
    if (t.problem.empty()) (void)scan_library(t.b.root, n, t.problem);
    if (!t.problem.empty()) return state.SkipWithError(t.problem.c_str());
    const fs::path copy = t.dir.path() / "copy";
    if (Anchor first = copy_and_scan(t.a.root, copy, n); !first.problem.empty())
      return state.SkipWithError(first.problem.c_str());

    std::vector<std::map<std::string, double>> done;
    for (int round = 0; round < rounds; ++round) {
      // The changed questions are spread over the library.
      const std::string edit = "（第 " + std::to_string(round + 1) + " 次修改）";
      for (int c = 0; c < changes; ++c)
        write_question(t.a.root, static_cast<int>(static_cast<long long>(c) * n / changes), edit);
      t.push(t.a);
      if (!t.problem.empty()) return state.SkipWithError(t.problem.c_str());
      const double load = load_average();
      double pull_s = 0, fake_pull_s = 0;
      Anchor anchor;
      auto pull = [&] {
        std::optional<Traced> traced;
        if (round == 0) traced.emplace("changes", n);
        std::tie(pull_s, fake_pull_s) =
            t.timed([&] { t.pull(t.b, 0, static_cast<std::uint64_t>(changes)); });
      };
      auto anchor_step = [&] { anchor = copy_and_scan(t.a.root, copy, n); };
      if (round % 2 == 0) {
        pull();
        anchor_step();
      } else {
        anchor_step();
        pull();
      }
      if (!t.problem.empty()) return state.SkipWithError(t.problem.c_str());
      if (!anchor.problem.empty()) return state.SkipWithError(anchor.problem.c_str());
      std::map<std::string, double> r{{"round", round + 1},
                                      {"questions", n},
                                      {"changes", changes},
                                      {"load", load},
                                      {"pull_s", pull_s},
                                      {"fake_pull_s", fake_pull_s},
                                      {"rsync_s", anchor.rsync_s},
                                      {"scan_s", anchor.scan_s},
                                      {"pull_ms_per_change", pull_s * 1000 / changes},
                                      {"pull_ratio", pull_s / (anchor.rsync_s + anchor.scan_s)}};
      log_round("changes", r);
      done.push_back(std::move(r));
    }
    set_medians(state, done);
    state.SetIterationTime(state.counters["pull_s"]);
  }
}
BENCHMARK(BM_PullOfChanges)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(50000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseManualTime();

}  // namespace
}  // namespace kovrin::app
