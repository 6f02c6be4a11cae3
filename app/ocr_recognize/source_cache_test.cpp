/*
 * Tests the digest, the cache file's format and the different ways a lookup can fail. Digests are
 * compared with the b3sum program, which must be installed. The cache tests share a fixture with a
 * temporary library root, where entries are either written through the real function or placed as
 * raw text to imitate other and damaged forms. Warnings are observed through a replaced log sink,
 * and the time through a fake clock.
 */
#include "app/ocr_recognize/source_cache.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "base/atomic_file.hpp"
#include "base/clock.hpp"
#include "base/log.hpp"

namespace kovrin::app {
namespace {

namespace fs = std::filesystem;

// Returns the tool's digest without its newline. If the program is missing, the result is not 64
// characters long and the caller's length check stops the test.
std::string b3sum_of(const std::string& bytes) {
  const fs::path f = fs::temp_directory_path() / ("kv-b3-" + std::to_string(::getpid()));
  std::ofstream(f, std::ios::binary) << bytes;
  std::string out;
  FILE* p = popen(("b3sum --no-names '" + f.string() + "'").c_str(), "r");
  char buf[256];
  while (auto n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  pclose(p);
  fs::remove(f);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST(Blake3Hex, AgreesWithB3sum) {
  // The sizes cross BLAKE3's 1024-byte chunk: 1025 needs a second chunk, and 3 MiB + 17 needs a
  // deep tree with a partial last chunk.
  std::string big(3 * 1024 * 1024 + 17, '\0');
  // The pattern repeats every 251 bytes, which does not divide the chunk size, so neighbouring
  // chunks differ.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 % 251);
  for (const std::string& bytes :
       {std::string(), std::string("abc"), std::string(1025, 'x'), big}) {
    const auto want = b3sum_of(bytes);
    ASSERT_EQ(want.size(), 64u);
    EXPECT_EQ(blake3_hex(bytes), want) << bytes.size();
  }
  EXPECT_EQ(blake3_hex(""), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
}

class SourceCache : public testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("kv-srccache-" + std::to_string(::getpid()));
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }
  // Bypasses write_image_exact_cache, so it has to create the folder itself. The file name need
  // not match the fingerprint in the text.
  void put(const std::string& fp, const std::string& text) {
    fs::create_directories(root_ / ".index" / "ocr-source-cache");
    std::ofstream(image_exact_cache_path(root_, fp), std::ios::binary) << text;
  }
  // Tells "none" apart from an error: an error fails the test here, although both come back as an
  // empty optional.
  std::optional<ImageExactCache> read_ok(std::string_view fp) {
    auto r = read_image_exact_cache(root_, fp);
    EXPECT_TRUE(r) << fp << ": " << (r ? "" : r.error());
    return r ? *r : std::nullopt;
  }
  fs::path root_;
};

TEST_F(SourceCache, RoundTripAndForms) {
  const std::string fp = blake3_hex("scan");
  EXPECT_EQ(read_ok(fp), std::optional<ImageExactCache>());
  // The fake clock takes milliseconds, while the entry is stamped in whole seconds.
  ScopedFakeClock clock(1772874300000);  // 2026-03-07T09:05:00Z
  const auto entry = new_image_exact_cache_entry(fp, "/in/scan 1.pdf");
  EXPECT_EQ(entry.created_at, "2026-03-07T09:05:00Z");
  ASSERT_TRUE(write_image_exact_cache(root_, entry));
  // Compares the exact bytes: two-space indentation, this key order and no newline at the end.
  EXPECT_EQ(read_file_bytes(image_exact_cache_path(root_, fp)).value(),
            "{\n  \"fingerprint\": \"" + fp +
                "\",\n  \"result_ref\": \"/in/scan 1.pdf\",\n  \"pipeline_version\": 1,\n"
                "  \"created_at\": \"2026-03-07T09:05:00Z\"\n}");
  EXPECT_EQ(read_ok(fp), std::optional(entry));
  // Written again: replaced, no temporary file left.
  auto second = entry;
  second.result_ref = "/other.pdf";
  ASSERT_TRUE(write_image_exact_cache(root_, second));
  EXPECT_EQ(read_ok(fp), std::optional(second));
  // This count has to precede the put calls below, which add more files to the same folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(root_ / ".index" / "ocr-source-cache"),
                          fs::directory_iterator()),
            1);

  // The array form carries the values without keys.
  put("arr", R"(["f","r",1,"2026-01-01T00:00:00Z"])");
  EXPECT_EQ(read_ok("arr"), std::optional(ImageExactCache{"f", "r", 1, "2026-01-01T00:00:00Z"}));
  // Shuffled keys and an unknown one do not matter.
  put("extra",
      R"({"created_at":"c","x":[1],"pipeline_version":1,"result_ref":"r","fingerprint":"f"})");
  EXPECT_EQ(read_ok("extra"), std::optional(ImageExactCache{"f", "r", 1, "c"}));
  // Well formed, but its version is not 1, so it reads as none.
  put("v2", R"({"fingerprint":"f","result_ref":"r","pipeline_version":2,"created_at":"c"})");
  EXPECT_EQ(read_ok("v2"), std::optional<ImageExactCache>());
}

TEST_F(SourceCache, BrokenEntryReadsAsNoneWithAWarning) {
  std::vector<LogRecord> seen;
  auto old = set_log_sink([&](const LogRecord& r) { seen.push_back(r); });
  const std::pair<const char*, const char*> cases[] = {
      {"empty", ""},
      {"nodate", R"({"fingerprint":"f","result_ref":"r","pipeline_version":1})"},
      {"twice",
       R"({"fingerprint":"f","fingerprint":"g","result_ref":"r","pipeline_version":1,"created_at":"c"})"},
      {"type", R"({"fingerprint":1,"result_ref":"r","pipeline_version":1,"created_at":"c"})"},
      {"short", R"(["f","r",1])"},
  };
  for (const auto& [fp, text] : cases) {
    put(fp, text);
    // Cleared for each case, so the check below means exactly one warning per broken file.
    seen.clear();
    auto r = read_image_exact_cache(root_, fp);
    ASSERT_TRUE(r) << fp;
    EXPECT_EQ(*r, std::nullopt) << fp;
    ASSERT_EQ(seen.size(), 1u) << fp;
    EXPECT_EQ(seen[0].level, LogLevel::Warn);
    EXPECT_THAT(seen[0].message, testing::StartsWith("解析 source cache 失败：")) << fp;
  }
  set_log_sink(old);
  // The parser itself reports the error; turning it into none with a warning is the reader's work.
  EXPECT_FALSE(internal::parse_image_exact_cache(cases[1].second));
}

TEST_F(SourceCache, UnreadableEntryIsAnErrorNotNone) {
  // A folder where the entry file should be cannot be read as a file, even by root.
  fs::create_directories(image_exact_cache_path(root_, "dir"));
  // The path exists, so this is not the "no such file" case that reads as none.
  auto r = read_image_exact_cache(root_, "dir");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), testing::StartsWith("读 source cache 失败："));
  // The parent folder exists, so creating it succeeds and the failure comes from replacing a
  // folder with a file.
  auto w = write_image_exact_cache(root_, {"dir", "r", 1, "c"});
  ASSERT_FALSE(w);
  EXPECT_THAT(w.error(), testing::StartsWith("写 source cache 失败："));
  // A file where the cache folder should be.
  const fs::path other = root_ / "lib2";
  fs::create_directories(other / ".index");
  std::ofstream(other / ".index" / "ocr-source-cache") << "x";
  // Here the step before fails already: the cache folder cannot be created where a plain file has
  // its name.
  auto d = write_image_exact_cache(other, {"f", "r", 1, "c"});
  ASSERT_FALSE(d);
  EXPECT_THAT(d.error(), testing::StartsWith("建 cache 目录失败："));
}

// Covers the epoch, the leap day of 2000, a century year divisible by 400, and the last second of
// a year.
TEST(UtcTimestamp, Calendar) {
  EXPECT_EQ(internal::utc_timestamp(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(internal::utc_timestamp(951782400), "2000-02-29T00:00:00Z");
  EXPECT_EQ(internal::utc_timestamp(4102444799), "2099-12-31T23:59:59Z");
}

}  // namespace
}  // namespace kovrin::app

namespace kovrin::app {
// GoogleTest finds this by argument-dependent lookup when it prints a failed comparison. It
// therefore stands in the namespace of ImageExactCache itself, outside the unnamed one that holds
// the tests.
void PrintTo(const ImageExactCache& e, std::ostream* os) {
  *os << e.fingerprint << "|" << e.result_ref << "|" << e.pipeline_version << "|" << e.created_at;
}
}  // namespace kovrin::app
