// The logging pipeline under load, beside spdlog's asynchronous logger writing the same JSON
// lines to a file: 8 threads log 1,000,000 records of three fields each. Reports the records
// per second that reached the file (lines counted in the files, not records offered), apart
// from them the records dropped by the full queue and those lost in writing, and the
// caller's cost of one record, accepted and filtered out by level.
//
//   cmake --build build --target kovrin_app_bench && build/bin/kovrin_app_bench
//   --benchmark_filter=Log
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app/logging/logging.hpp"
#include "base/log.hpp"

#if KOVRIN_BENCH_SPDLOG
#include <spdlog/async.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#endif

namespace kovrin::app::logging {
namespace {
namespace fs = std::filesystem;

constexpr int kThreads = 8;
constexpr int kRecords = 1'000'000;

fs::path bench_dir(const char* name) {
  fs::path d = fs::temp_directory_path() / name;
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

void testing_file(const fs::path& p) { std::ofstream(p) << "x"; }

struct FileCount {
  std::uint64_t lines = 0;
  std::uint64_t bytes = 0;
};

// What reached the files of `dir`: whole lines and bytes.
FileCount count_files(const fs::path& dir) {
  FileCount c;
  std::vector<char> buf(1 << 20);
  for (const auto& e : fs::directory_iterator(dir)) {
    std::ifstream in(e.path(), std::ios::binary);
    while (in) {
      in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
      const auto n = static_cast<std::size_t>(in.gcount());
      c.bytes += n;
      c.lines += static_cast<std::uint64_t>(std::count(buf.data(), buf.data() + n, '\n'));
    }
  }
  return c;
}

// The counters of one pipeline run: only lines found in the files count as written.
void report(benchmark::State& state, const LineWriter& writer, const fs::path& dir,
            double seconds) {
  const FileCount files = count_files(dir);
  state.counters["records_per_s"] = static_cast<double>(files.lines) / seconds;
  state.counters["written"] = static_cast<double>(files.lines);
  state.counters["writer_written"] = static_cast<double>(writer.written());
  state.counters["dropped_queue_full"] = static_cast<double>(writer.dropped());
  state.counters["lost_writing"] = static_cast<double>(writer.lost());
  state.counters["file_bytes"] = static_cast<double>(files.bytes);
  if (files.lines != writer.written())
    state.SkipWithError("the writer's count differs from the lines in the files");
}

// A pipeline whose writer keeps nothing (its folder cannot be made).
std::expected<LoggingState, std::string> discarding_pipeline() {
  const fs::path dir = bench_dir("kovrin-log-bench-discard");
  testing_file(dir / "blocker");
  return build_logging(
      {.log_dir = dir / "blocker" / "logs", .temp_dir = dir, .start_cleanup = [](auto) {}});
}

template <class LogOne>
double run_threads(LogOne log_one) {
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = t; i < kRecords; i += kThreads) log_one(i);
    });
  for (auto& th : threads) th.join();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_LogPipelineEightThreads(benchmark::State& state) {
  for (auto _ : state) {
    const fs::path dir = bench_dir("kovrin-log-bench");
    auto built = build_logging(
        {.log_dir = dir, .temp_dir = dir.parent_path(), .start_cleanup = [](auto) {}});
    if (!built) {
      state.SkipWithError(built.error().c_str());
      return;
    }
    kovrin::LogSink previous = set_log_sink({});
    install_log_sink(built->sink);
    const auto t0 = std::chrono::steady_clock::now();
    const double produced = run_threads([](int i) {
      log_info("kovrin_local_lib::bench", "record",
               {{"count", i}, {"name", "题目-abc"}, {"ok", i % 2 == 0}});
    });
    built->worker_guard->writer().drain();
    const double total =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    set_log_sink(std::move(previous));
    state.counters["producer_s"] = produced;
    report(state, built->worker_guard->writer(), dir, total);
    fs::remove_all(dir);
  }
}
BENCHMARK(BM_LogPipelineEightThreads)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same records in 8 bursts that each fit the queue, the writer catching up in between:
// nothing may be dropped.
void BM_LogPipelineBurstsThatFit(benchmark::State& state) {
  for (auto _ : state) {
    const fs::path dir = bench_dir("kovrin-log-bench-bursts");
    auto built = build_logging(
        {.log_dir = dir, .temp_dir = dir.parent_path(), .start_cleanup = [](auto) {}});
    kovrin::LogSink previous = set_log_sink({});
    install_log_sink(built->sink);
    const auto t0 = std::chrono::steady_clock::now();
    for (int burst = 0; burst < 8; ++burst) {
      std::vector<std::thread> threads;
      for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
          for (int i = t; i < kRecords / 8; i += kThreads)
            log_info("kovrin_local_lib::bench", "record",
                     {{"count", i}, {"name", "题目-abc"}, {"ok", true}});
        });
      for (auto& th : threads) th.join();
      built->worker_guard->writer().drain();
    }
    const double total =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    set_log_sink(std::move(previous));
    report(state, built->worker_guard->writer(), dir, total);
    fs::remove_all(dir);
  }
}
BENCHMARK(BM_LogPipelineBurstsThatFit)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The caller's cost of a record the pipeline accepts (the writer discards the lines, so the
// disk does not enter the figure) and of one below the level.
void BM_LogCallerAccepted(benchmark::State& state) {
  auto built = discarding_pipeline();
  kovrin::LogSink previous = set_log_sink({});
  install_log_sink(built->sink);
  int i = 0;
  for (auto _ : state) {
    log_info("kovrin_local_lib::bench", "record",
             {{"count", ++i}, {"name", "题目-abc"}, {"ok", true}});
  }
  set_log_sink(std::move(previous));
  state.counters["dropped_queue_full"] =
      static_cast<double>(built->worker_guard->writer().dropped());
}
BENCHMARK(BM_LogCallerAccepted);

void BM_LogCallerFiltered(benchmark::State& state) {
  auto built = discarding_pipeline();
  kovrin::LogSink previous = set_log_sink({});
  install_log_sink(built->sink);
  int i = 0;
  for (auto _ : state) {
    log_debug("kovrin_local_lib::bench", "record",
              {{"count", ++i}, {"name", "题目-abc"}, {"ok", true}});
    benchmark::ClobberMemory();
  }
  set_log_sink(std::move(previous));
}
BENCHMARK(BM_LogCallerFiltered);

#if KOVRIN_BENCH_SPDLOG
std::shared_ptr<spdlog::async_logger> spdlog_json_logger(const fs::path& file) {
  spdlog::init_thread_pool(131072, 1);
  auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(file.string(), true);
  auto logger = std::make_shared<spdlog::async_logger>("bench", sink, spdlog::thread_pool(),
                                                       spdlog::async_overflow_policy::block);
  // The same line as the pipeline's: time, level, target, then message and fields.
  logger->set_pattern(
      R"({"ts":"%Y-%m-%dT%H:%M:%S.%eZ","level":"%l","target":"kovrin_local_lib::bench",%v})",
      spdlog::pattern_time_type::utc);
  return logger;
}

void log_spdlog(spdlog::async_logger& logger, int i) {
  logger.info(R"("msg":"record","fields":{{"count":{},"name":"{}","ok":{}}}}})", i, "题目-abc",
              i % 2 == 0);
}

void BM_SpdlogAsyncEightThreads(benchmark::State& state) {
  for (auto _ : state) {
    const fs::path dir = bench_dir("kovrin-spdlog-bench");
    auto logger = spdlog_json_logger(dir / "app.log");
    const auto t0 = std::chrono::steady_clock::now();
    const double produced = run_threads([&](int i) { log_spdlog(*logger, i); });
    logger->flush();
    spdlog::shutdown();  // waits for the queue to empty
    logger.reset();
    const double total =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const FileCount files = count_files(dir);
    state.counters["records_per_s"] = static_cast<double>(files.lines) / total;
    state.counters["producer_s"] = produced;
    state.counters["written"] = static_cast<double>(files.lines);
    state.counters["file_bytes"] = static_cast<double>(files.bytes);
    fs::remove_all(dir);
  }
}
BENCHMARK(BM_SpdlogAsyncEightThreads)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SpdlogCallerAccepted(benchmark::State& state) {
  const fs::path dir = bench_dir("kovrin-spdlog-accepted");
  auto logger = spdlog_json_logger(dir / "app.log");
  int i = 0;
  for (auto _ : state) log_spdlog(*logger, ++i);
  spdlog::shutdown();
  fs::remove_all(dir);
}
BENCHMARK(BM_SpdlogCallerAccepted);

void BM_SpdlogCallerFiltered(benchmark::State& state) {
  const fs::path dir = bench_dir("kovrin-spdlog-filter");
  auto logger = spdlog_json_logger(dir / "app.log");
  int i = 0;
  for (auto _ : state) {
    logger->debug(R"("msg":"record","fields":{{"count":{},"name":"{}","ok":{}}}}})", ++i,
                  "题目-abc", true);
    benchmark::ClobberMemory();
  }
  spdlog::shutdown();
  fs::remove_all(dir);
}
BENCHMARK(BM_SpdlogCallerFiltered);
#endif

}  // namespace
}  // namespace kovrin::app::logging
