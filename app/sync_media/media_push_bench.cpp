// The media push of 200 MB in 400 files (512 KiB each, 20 questions) into the fake cloud's
// object store, beside one curl process uploading the same files sequentially to the same
// store with the same signed requests (`curl -K`, one `upload-file` per file, connection kept).
// Both runs twice, the faster of each counts. Reports the two times, their ratio (target: the
// push within 1.2 times curl's) and how much the push grew the process's peak memory (the
// bodies are streamed from disk, so it stays far below the 200 MB sent).
//
//   cmake --build build --target kovrin_app_bench && build/bin/kovrin_app_bench
//   --benchmark_filter=MediaPush
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <fstream>

#include "app/cloud_sync/sync_state_store.hpp"
#include "app/sync_media/cos_upload.hpp"
#include "app/sync_media/media_push.hpp"
#include "app/sync_media/testing/media_cloud.hpp"

namespace kovrin::app {
namespace {
namespace fs = std::filesystem;
using test_support::kLibrary;

constexpr int kFiles = 400;
constexpr std::size_t kFileBytes = 512 * 1024;
constexpr int kQuestions = 20;

long peak_kib() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_MediaPushBesideCurl(benchmark::State& state) {
  test_support::MediaCloud m;
  if (!m.ready()) {
    state.SkipWithError("the fake cloud did not start");
    return;
  }
  m.cloud.knobs({{"cosDomain", "localhost"}, {"cosHost", "{bucket}.cos.{region}.localhost"}});
  const std::string base =
      "http://{bucket}.cos.{region}.localhost:" + std::to_string(m.cloud.port());
  set_cos_endpoint_pattern(base);

  struct File {
    fs::path path;
    std::string hash;
  };
  std::vector<File> files;
  std::string bytes(kFileBytes, '\0');
  for (int i = 0; i < kFiles; ++i) {
    std::uint32_t x = 2166136261u ^ static_cast<std::uint32_t>(i);
    for (char& c : bytes) {
      x = x * 1664525u + 1013904223u;
      c = static_cast<char>(x >> 24);
    }
    const std::string q = "q" + std::to_string(i % kQuestions);
    const fs::path p = m.assets(q) / ("f" + std::to_string(i) + ".png");
    test_support::write_file(p, bytes);
    files.push_back({p, test_support::sha256_12(bytes)});
  }
  for (int q = 0; q < kQuestions; ++q)
    (void)set_media_snapshot_meta(*m.sync_db, "q" + std::to_string(q), "[]");

  auto curl_run = [&]() -> double {
    auto creds = fetch_media_sts_credentials(m.client(), kLibrary);
    if (!creds) return -1;
    std::string host = base;
    host.replace(host.find("{bucket}"), 8, creds->bucket);
    host.replace(host.find("{region}"), 8, creds->region);
    const std::string authority = host.substr(7);
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    const std::string key_time =
        std::to_string(now - 1) + ";" + std::to_string(creds->expired_time);
    const fs::path cfg = m.dir.path() / "curl.cfg";
    {
      std::ofstream out(cfg);
      for (const File& f : files) {
        if (&f != &files.front()) out << "next\n";
        const std::string key = std::string("media/") + kLibrary + "/" + f.hash + ".png";
        out << "url = \"" << host << "/" << key << "\"\n"
            << "upload-file = \"" << f.path.string() << "\"\n"
            << "header = \"Authorization: "
            << cos_authorization(key_time, authority, key, creds->token, creds->tmp_secret_id,
                                 creds->tmp_secret_key)
            << "\"\nheader = \"x-cos-security-token: " << creds->token << "\"\n"
            << "header = \"Content-Type: image/png\"\nheader = \"Expect:\"\n"
            << "output = \"/dev/null\"\nfail\n";
      }
    }
    const auto t0 = std::chrono::steady_clock::now();
    const int rc = std::system(("curl -s -K '" + cfg.string() + "'").c_str());
    const double s = seconds_since(t0);
    return rc == 0 ? s : -1;
  };
  double best_curl = 1e9, best_push = 1e9;
  long growth_kib = 0;
  for (auto _ : state) {
    for (int round = 0; round < 2; ++round) {
      const double c = curl_run();
      if (c < 0) {
        state.SkipWithError("curl failed to upload");
        return;
      }
      best_curl = std::min(best_curl, c);
      m.cloud.control("reset-requests");
      const long before = peak_kib();
      const auto t0 = std::chrono::steady_clock::now();
      auto report = push_library_media(m.client(), kLibrary, m.lib(), *m.sync_db);
      const double p = seconds_since(t0);
      growth_kib = std::max(growth_kib, peak_kib() - before);
      if (!report || report->uploaded != kFiles) {
        state.SkipWithError("the push did not upload every file");
        return;
      }
      best_push = std::min(best_push, p);
      // The next round uploads again: the cloud forgets the references, keeps nothing held.
      for (int q = 0; q < kQuestions; ++q)
        (void)set_media_snapshot_meta(*m.sync_db, "q" + std::to_string(q), "[]");
      m.cloud.control("seed-library", json::Object{{"libraryId", kLibrary}, {"owner", "t1"}});
    }
  }
  state.counters["push_s"] = best_push;
  state.counters["curl_s"] = best_curl;
  state.counters["push_over_curl"] = best_push / best_curl;
  state.counters["peak_growth_MiB"] = static_cast<double>(growth_kib) / 1024.0;
  set_cos_endpoint_pattern(std::string(kDefaultCosEndpoint));
}
BENCHMARK(BM_MediaPushBesideCurl)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace kovrin::app
