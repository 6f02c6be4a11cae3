#include "app/device/fingerprint.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "base/atomic_file.hpp"
#include "base/build_info.hpp"
#include "base/clock.hpp"
#include "base/testing/log_capture.hpp"
#include "base/testing/temp_dir.hpp"

namespace kovrin::app {
namespace {

namespace fs = std::filesystem;
using Windows = FingerprintComponents::Windows;
using Macos = FingerprintComponents::Macos;

const Windows kComponents{"{3F2504E0-4F89-11D3-9A0C-0305E82C3301}",
                          "33221100-5544-7766-8899-AABBCCDDEEFF", "1A2B-3C4D"};

FingerprintPayload sample_payload() {
  return {fingerprint_hash(kBuildPlatform, kComponents),
          {kComponents},
          std::string(kBuildPlatform),
          std::nullopt,
          "teacher-pc",
          "0.7.0-594"};
}

TEST(FingerprintHash, NormalisesTheThreeIdentifiers) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"{3F2504E0-4F89-11D3-9A0C-0305E82C3301}", "3f2504e04f8911d39a0c0305e82c3301"},
      {"1A2B-3C4D", "1a2b3c4d"},
      {"33221100-5544-7766-8899-AABBCCDDEEFF", "33221100554477668899aabbccddeeff"},
      {"xyz:G-g \xc3\x84", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_fingerprint_component(c.in), c.out) << c.in;
  // SHA-256 of
  // "v1|linux|3f2504e04f8911d39a0c0305e82c3301|33221100554477668899aabbccddeeff|1a2b3c4d".
  EXPECT_EQ(fingerprint_hash("linux", kComponents),
            "96b293008095626a4765c57e35fe110944c33f2b7a67eed66ad384049bc61a49");
  // Case, braces and hyphens do not change the identity.
  EXPECT_EQ(fingerprint_hash("linux", {"3f2504e04f8911d39a0c0305e82c3301",
                                       "33221100554477668899AABBCCDDEEFF", "1a2b3c4d"}),
            fingerprint_hash("linux", kComponents));
}

TEST(SerializeFingerprintPayload, KeysInOrderComponentsWithoutTag) {
  FingerprintPayload mac{"ab",   {Macos{"P-1", "B-2", "Apple M2"}}, "macos", "14.1", std::nullopt,
                         "1.0.0"};
  const struct {
    FingerprintPayload payload;
    std::string json;
  } cases[] = {
      {sample_payload(),
       R"({"hash":")" + sample_payload().hash +
           R"(","components":{"machine_guid":"{3F2504E0-4F89-11D3-9A0C-0305E82C3301}",)"
           R"("smbios_uuid":"33221100-5544-7766-8899-AABBCCDDEEFF","system_volume_serial":"1A2B-3C4D"},)"
           R"("os":"linux","os_version":null,"hostname":"teacher-pc","app_version":"0.7.0-594"})"},
      {mac, R"({"hash":"ab","components":{"platform_uuid":"P-1","boot_volume_uuid":"B-2",)"
            R"("cpu_brand":"Apple M2"},"os":"macos","os_version":"14.1","hostname":null,)"
            R"("app_version":"1.0.0"})"},
  };
  for (const auto& c : cases) {
    std::string out;
    json::Writer w(out);
    serialize_fingerprint_payload(w, c.payload);
    ASSERT_TRUE(w.finish());
    EXPECT_EQ(out, c.json);
    EXPECT_EQ(read_fingerprint_payload(out).value(), c.payload) << out;
  }
}

TEST(ReadFingerprintPayload, ReadingRules) {
  const std::string comps = R"({"machine_guid":"g","smbios_uuid":"s","system_volume_serial":"v"})";
  const Windows w{"g", "s", "v"};
  const std::string invariant =
      "FingerprintPayload invariant 破坏：`os` 与 `components` 变体不一致（缓存或上游 payload "
      "被篡改）";
  const struct {
    const char* name;
    std::string json;
    std::optional<FingerprintPayload> payload;  // or the error text's beginning
    std::string error = {};
  } cases[] = {
      {"optional keys missing",
       R"({"hash":"h","components":)" + comps + R"(,"os":"linux","app_version":"1"})",
       FingerprintPayload{"h", {w}, "linux", std::nullopt, std::nullopt, "1"}},
      {"optional keys null",
       R"({"hash":"h","components":)" + comps +
           R"(,"os":"linux","os_version":null,"hostname":null,"app_version":"1"})",
       FingerprintPayload{"h", {w}, "linux", std::nullopt, std::nullopt, "1"}},
      {"unknown keys ignored",
       R"({"app_version":"1","note":[1,{"x":2}],"os":"linux","components":)"
       R"({"machine_guid":"g","smbios_uuid":"s","system_volume_serial":"v","extra":0},"hash":"h",)"
       R"("hostname":"pc"})",
       FingerprintPayload{"h", {w}, "linux", std::nullopt, "pc", "1"}},
      {"array form", R"(["h",)" + comps + R"(,"linux","6.1",null,"1"])",
       FingerprintPayload{"h", {w}, "linux", "6.1", std::nullopt, "1"}},
      {"macos components",
       R"({"hash":"h","components":{"platform_uuid":"p","boot_volume_uuid":"b","cpu_brand":"c"},)"
       R"("os":"macos","app_version":"1"})",
       FingerprintPayload{"h", {Macos{"p", "b", "c"}}, "macos", std::nullopt, std::nullopt, "1"}},
      {"repeated key",
       R"({"hash":"h","os":"linux","components":)" + comps + R"(,"os":"linux","app_version":"1"})",
       std::nullopt, "duplicate field `os`"},
      {"trailing text",
       R"({"hash":"h","components":)" + comps + R"(,"os":"linux","app_version":"1"} x)",
       std::nullopt, "trailing characters"},
      {"missing required key", R"({"hash":"h","components":)" + comps + R"(,"os":"linux"})",
       std::nullopt, "missing field `app_version`"},
      {"components of neither variant",
       R"({"hash":"h","components":{"machine_guid":"g"},"os":"linux","app_version":"1"})",
       std::nullopt, "data did not match any variant of untagged enum FingerprintComponents"},
      {"macos os with desktop components",
       R"({"hash":"h","components":)" + comps + R"(,"os":"macos","app_version":"1"})", std::nullopt,
       invariant},
      {"another platform's os with desktop components",
       R"({"hash":"h","components":)" + comps + R"(,"os":"windows","app_version":"1"})",
       std::nullopt, invariant},
      {"desktop os with macos components",
       R"({"hash":"h","components":{"platform_uuid":"p","boot_volume_uuid":"b","cpu_brand":"c"},)"
       R"("os":"linux","app_version":"1"})",
       std::nullopt, invariant},
  };
  for (const auto& c : cases) {
    auto r = read_fingerprint_payload(c.json);
    if (c.payload) {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error();
      EXPECT_EQ(*r, *c.payload) << c.name;
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().rfind(c.error, 0), 0u) << c.name << ": " << r.error();
    }
  }
}

TEST(CachedFingerprint, FileTextIsIndentedWithoutFinalLineBreak) {
  const CachedFingerprint cache{1, sample_payload(), 1'700'000'000};
  const std::string expected =
      "{\n"
      "  \"schema_version\": 1,\n"
      "  \"payload\": {\n"
      "    \"hash\": \"" +
      sample_payload().hash +
      "\",\n"
      "    \"components\": {\n"
      "      \"machine_guid\": \"{3F2504E0-4F89-11D3-9A0C-0305E82C3301}\",\n"
      "      \"smbios_uuid\": \"33221100-5544-7766-8899-AABBCCDDEEFF\",\n"
      "      \"system_volume_serial\": \"1A2B-3C4D\"\n"
      "    },\n"
      "    \"os\": \"linux\",\n"
      "    \"os_version\": null,\n"
      "    \"hostname\": \"teacher-pc\",\n"
      "    \"app_version\": \"0.7.0-594\"\n"
      "  },\n"
      "  \"created_at_unix\": 1700000000\n"
      "}";
  EXPECT_EQ(cached_fingerprint_text(cache), expected);
  EXPECT_EQ(read_cached_fingerprint(expected).value(), cache);

  testing::TempDir dir;
  ScopedFakeClock fake(1'700'000'000'500);
  ASSERT_TRUE(write_fingerprint_cache(dir.path() / "a" / "b", sample_payload()));
  EXPECT_EQ(read_file_bytes(dir.path() / "a" / "b" / "fingerprint-cache.v1.json").value(),
            expected);

  fake.set(-5'000);
  ASSERT_TRUE(write_fingerprint_cache(dir.path(), sample_payload()));
  EXPECT_EQ(read_cached_fingerprint(*read_file_bytes(dir.path() / "fingerprint-cache.v1.json"))
                ->created_at_unix,
            0);

  const std::string array_form = "[1," + json::to_text(json::Value("x")).value() + ",3]";
  EXPECT_FALSE(read_cached_fingerprint(array_form).has_value());
  std::string payload_json;
  json::Writer w(payload_json);
  serialize_fingerprint_payload(w, sample_payload());
  EXPECT_EQ(read_cached_fingerprint("[1," + payload_json + ",7]").value(),
            (CachedFingerprint{1, sample_payload(), 7}));
  EXPECT_EQ(read_cached_fingerprint(R"({"schema_version":1,"payload":)" + payload_json + "}")
                .error()
                .rfind("missing field `created_at_unix`", 0),
            0u);
}

// A machine whose probe gives fixed identifiers; `broken` makes collection fail.
struct FakeMachine {
  std::string machine_id = "3f2504e04f8911d39a0c0305e82c3301";
  bool broken = false;
  FingerprintProbe probe() const {
    FingerprintProbe p;
    p.read_file = [id = machine_id, broken = broken](
                      const fs::path& path) -> std::expected<std::string, std::string> {
      if (path == "/etc/machine-id" && !broken) return id + "\n";
      return std::unexpected(std::string("No such file or directory"));
    };
    p.root_fs_id = [] { return std::expected<std::uint64_t, std::string>(0x1A2B3C4D); };
    p.host_name = [] { return std::optional<std::string>("pc"); };
    p.os_version = [] { return std::optional<std::string>("6.1.0"); };
    return p;
  }
};

// Counts and keeps the drift jobs instead of starting threads.
struct Spawns {
  std::mutex mu;
  std::vector<std::function<void()>> jobs;
  internal::SpawnFn fn() {
    return [this](std::function<void()> job) {
      std::lock_guard lock(mu);
      jobs.push_back(std::move(job));
    };
  }
};

class LoadFingerprintTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  fs::path cache_path = dir.path() / "fingerprint-cache.v1.json";
  std::atomic<std::int64_t> gate{0};
  Spawns spawns;
  FakeMachine machine;
  ScopedFakeClock clock{1'700'000'000'000};

  std::expected<FingerprintPayload, FingerprintError> load() {
    return internal::load_or_collect_fingerprint(dir.path(), machine.probe(), gate, spawns.fn());
  }
  void put_cache(const std::string& text) { std::ofstream(cache_path) << text; }
  std::string cache_text() { return read_file_bytes(cache_path).value_or("<missing>"); }
};

std::string cache_json(std::uint32_t schema, const std::string& hash, const std::string& os,
                       const std::string& components) {
  return fmt::format(R"({{"schema_version":{},"payload":{{"hash":"{}","components":{},"os":"{}",)"
                     R"("app_version":"0.0.1"}},"created_at_unix":5}})",
                     schema, hash, components, os);
}

TEST_F(LoadFingerprintTest, TrustedCachesAreReturnedOthersReplaced) {
  const std::string good_hash(64, 'c');
  const std::string desktop =
      R"({"machine_guid":"old","smbios_uuid":"OLD","system_volume_serial":"0000-0000"})";
  const std::string mac = R"({"platform_uuid":"p","boot_volume_uuid":"b","cpu_brand":"c"})";
  const std::string os(kBuildPlatform);
  const struct {
    const char* name;
    std::optional<std::string> cache;
    bool trusted;
  } cases[] = {
      {"no cache", std::nullopt, false},
      {"trusted desktop cache", cache_json(1, good_hash, os, desktop), true},
      {"trusted macos cache", cache_json(1, good_hash, "macos", mac), true},
      {"upper-case hash", cache_json(1, std::string(64, 'C'), os, desktop), false},
      {"63-character hash", cache_json(1, std::string(63, 'c'), os, desktop), false},
      {"schema 2", cache_json(2, good_hash, os, desktop), false},
      {"macos os, desktop components", cache_json(1, good_hash, "macos", desktop), false},
      {"not JSON", std::string("{\"schema_version\":"), false},
      {"empty file", std::string(), false},
  };
  const FingerprintPayload fresh = collect_windows_fingerprint(machine.probe()).value();
  for (const auto& c : cases) {
    fs::remove(cache_path);
    if (c.cache) put_cache(*c.cache);
    auto r = load();
    ASSERT_TRUE(r.has_value()) << c.name;
    if (c.trusted) {
      EXPECT_EQ(*r, read_cached_fingerprint(*c.cache)->payload) << c.name;
      EXPECT_EQ(cache_text(), *c.cache) << c.name << ": a trusted cache is not rewritten";
    } else {
      EXPECT_EQ(*r, fresh) << c.name;
      EXPECT_EQ(cache_text(), cached_fingerprint_text({1, fresh, 1'700'000'000})) << c.name;
    }
  }
}

TEST_F(LoadFingerprintTest, FailedCollectionWritesNothing) {
  machine.broken = true;
  auto r = load();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(fingerprint_error_text(r.error()),
            "采集 machine_guid 失败：read /etc/machine-id: No such file or directory");
  EXPECT_FALSE(fs::exists(cache_path));
}

TEST_F(LoadFingerprintTest, FailedCacheWriteStillGivesThePayload) {
  std::ofstream(dir.path() / "file") << "";
  testing::LogCapture logs;
  auto r = internal::load_or_collect_fingerprint(dir.path() / "file" / "sub", machine.probe(), gate,
                                                 spawns.fn());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, collect_windows_fingerprint(machine.probe()).value());
  auto records = logs.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, LogLevel::Warn);
  EXPECT_EQ(records[0].target, "kovrin_local_lib::device::fingerprint");
  EXPECT_EQ(records[0].message, "首次指纹缓存写盘失败（忽略）");
  ASSERT_EQ(records[0].fields.size(), 1u);
  EXPECT_EQ(records[0].fields[0].first, "err");
  EXPECT_EQ(records[0].fields[0].second,
            std::make_error_code(std::errc::not_a_directory).message());
}

TEST_F(LoadFingerprintTest, DriftCheckAtMostOncePerDay) {
  ASSERT_TRUE(load());  // collects: no cache, no drift check
  EXPECT_EQ(spawns.jobs.size(), 0u);
  const struct {
    std::int64_t advance_s;
    std::size_t checks;
  } steps[] = {{0, 1}, {0, 1}, {86'399, 1}, {1, 2}, {10, 2}, {86'400, 3}};
  std::int64_t now_s = 1'700'000'000;
  for (const auto& s : steps) {
    now_s += s.advance_s;
    clock.set(now_s * 1000);
    ASSERT_TRUE(load());
    EXPECT_EQ(spawns.jobs.size(), s.checks) << now_s;
  }
}

TEST_F(LoadFingerprintTest, SimultaneousFirstLoadsStartOneCheck) {
  ASSERT_TRUE(
      write_fingerprint_cache(dir.path(), collect_windows_fingerprint(machine.probe()).value()));
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([this] { EXPECT_TRUE(load()); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(spawns.jobs.size(), 1u);
}

TEST_F(LoadFingerprintTest, DriftCheckLogsOnlyADifference) {
  const std::string fresh_hash = collect_windows_fingerprint(machine.probe())->hash;
  const struct {
    const char* name;
    std::string cached_hash;
    bool broken;
    std::string message;  // empty: nothing logged
    LogFields fields;
  } cases[] = {
      {"same identity", fresh_hash, false, "", {}},
      {"drifted",
       std::string(64, 'a'),
       false,
       "检测到设备指纹漂移，刷新端点尚未提供，仅记录",
       {{"cached_hash", std::string(64, 'a')}, {"fresh_hash", fresh_hash}}},
      {"collection fails",
       fresh_hash,
       true,
       "漂移探测采集失败（忽略）",
       {{"err", "采集 machine_guid 失败：read /etc/machine-id: No such file or directory"}}},
  };
  for (const auto& c : cases) {
    FingerprintPayload cached = collect_windows_fingerprint(machine.probe()).value();
    cached.hash = c.cached_hash;
    ASSERT_TRUE(write_fingerprint_cache(dir.path(), cached));
    const std::string before = cache_text();
    gate = 0;
    spawns.jobs.clear();
    machine.broken = c.broken;
    auto r = load();
    ASSERT_TRUE(r.has_value()) << c.name;
    EXPECT_EQ(*r, cached) << c.name;
    ASSERT_EQ(spawns.jobs.size(), 1u) << c.name;

    testing::LogCapture logs;
    spawns.jobs[0]();
    auto records = logs.records();
    if (c.message.empty()) {
      EXPECT_TRUE(records.empty()) << c.name;
    } else {
      ASSERT_EQ(records.size(), 1u) << c.name;
      EXPECT_EQ(records[0].level, LogLevel::Warn) << c.name;
      EXPECT_EQ(records[0].target, "kovrin_local_lib::device::fingerprint") << c.name;
      EXPECT_EQ(records[0].message, c.message) << c.name;
      EXPECT_EQ(records[0].fields, c.fields) << c.name;
    }
    EXPECT_EQ(cache_text(), before) << c.name << ": the check changes no file";
  }
}

TEST(LoadOrCollectFingerprint, ThisMachineWritesItsCache) {
  if (!fs::exists("/etc/machine-id")) GTEST_SKIP() << "no /etc/machine-id here";
  testing::TempDir dir;
  auto r = load_or_collect_fingerprint(dir.path() / "config");
  ASSERT_TRUE(r.has_value()) << fingerprint_error_text(r.error());
  auto cached = read_cached_fingerprint(
      read_file_bytes(dir.path() / "config" / "fingerprint-cache.v1.json").value());
  ASSERT_TRUE(cached.has_value()) << cached.error();
  EXPECT_EQ(cached->payload, *r);
}

}  // namespace
}  // namespace kovrin::app
