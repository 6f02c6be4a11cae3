/*
 * Checks the archive parser against zip files built by a Python script, and the downloader against
 * a loopback server. The archives are generated once for the suite into a folder named after the
 * process; the tests only read them, so their order does not matter. Most failures are compared by
 * their exact text, so rewording a message in the parser or downloader means changing it here too.
 */
#include "app/ocr_recognize/mineru_archive.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/atomic_file.hpp"
#include "base/digest.hpp"
#include "base/log.hpp"

namespace kovrin::app {
namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing::StartsWith;

class MineruArchiveTest : public testing::Test {
 protected:
  // Runs once before the first test of the suite and needs python3 on the path. KOVRIN_SOURCE_DIR
  // must be a string literal, as it is joined to its neighbours at compile time.
  static void SetUpTestSuite() {
    dir_ = new fs::path(fs::temp_directory_path() / ("kv-archives-" + std::to_string(::getpid())));
    fs::create_directories(*dir_);
    const std::string cmd = "python3 '" KOVRIN_SOURCE_DIR
                            "/app/ocr_recognize/testdata/make_archives.py' '" +
                            dir_->string() + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  static void TearDownTestSuite() {
    fs::remove_all(*dir_);
    delete dir_;
  }
  // A file that cannot be read fails the test here, yet parsing goes on with empty bytes, so the
  // caller sees an ordinary parse error instead of using a failed result.
  static std::expected<MineruArchive, OcrError> parse(const std::string& name) {
    auto bytes = read_file_bytes(*dir_ / name);
    EXPECT_TRUE(bytes) << name;
    return parse_mineru_result_zip(bytes ? *bytes : std::string());
  }
  static fs::path* dir_;
};
fs::path* MineruArchiveTest::dir_ = nullptr;

TEST_F(MineruArchiveTest, MarkdownChoice) {
  auto a = parse("layout_only.zip");
  ASSERT_TRUE(a) << a.error().message;
  EXPECT_EQ(a->markdown, "版面 markdown");
  EXPECT_TRUE(a->pages.empty());
  // The empty entry is passed over without an error and the next markdown is taken.
  a = parse("empty_then_full.zip");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->markdown, "第二份");
  const OcrError none{OcrErrorKind::Failed, "zip 中未找到 full.md"};
  // There but not readable: the text says so instead of calling it missing.
  EXPECT_EQ(parse("not_utf8.zip").error(),
            (OcrError{OcrErrorKind::Failed,
                      "zip entry `full.md` 不是有效的 UTF-8 文本，无法读取识别结果的 markdown"}));
  // A content list cannot stand in for the markdown: without a ".md" entry the whole archive
  // fails.
  EXPECT_EQ(parse("list_no_md.zip").error(), none);
  // A readable one later in the archive still wins.
  a = parse("not_utf8_then_layout.zip");
  ASSERT_TRUE(a) << a.error().message;
  EXPECT_EQ(a->markdown, "版面");
}

TEST_F(MineruArchiveTest, ContentListsWarnAndCompete) {
  std::vector<LogRecord> seen;
  std::mutex m;
  auto old = set_log_sink([&](const LogRecord& r) {
    std::lock_guard lock(m);
    seen.push_back(r);
  });
  auto a = parse("bad_list.zip");
  // Restored before the first assertion, because a failed ASSERT returns at once and the sink
  // refers to locals of this test.
  set_log_sink(old);
  ASSERT_TRUE(a) << a.error().message;
  EXPECT_TRUE(a->pages.empty());
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].level, LogLevel::Warn);
  EXPECT_EQ(seen[0].target, "kovrin_local_lib::ocr::recognize");
  EXPECT_THAT(seen[0].message, StartsWith("跳过无法解析的 MinerU content list："));
  ASSERT_EQ(seen[0].fields.size(), 1u);
  EXPECT_EQ(seen[0].fields[0].first, "entry");
  // The warning names the entry by its full path in the archive, not just its last part.
  EXPECT_TRUE(seen[0].fields[0].second == std::string("auto/content_list.json"));

  // Ten pages each: more text bytes win; on a tie (b and c) the earlier stays.
  a = parse("lists.zip");
  ASSERT_TRUE(a);
  ASSERT_EQ(a->pages.size(), 10u);
  EXPECT_EQ(a->pages[0].text, "bbbbbbbb");
  // Eleven pages beat ten, however little text they carry.
  a = parse("eleven.zip");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->pages.size(), 11u);
}

TEST_F(MineruArchiveTest, EntryCountLimit) {
  // The limit is inclusive: 2000 entries pass and one more is refused.
  EXPECT_TRUE(parse("entries_2000.zip"));
  EXPECT_EQ(parse("entries_2001.zip").error().message,
            "zip 内 entry 数 2001 超上限 2000，出于安全考虑拒绝解析（zip bomb 防护）");
}

TEST_F(MineruArchiveTest, SizeAndRatioLimits) {
  // Sizes in messages are whole MiB rounded down: 60,000,000 bytes divided by 1,048,576 is 57.2
  // and shows as 57.
  EXPECT_EQ(parse("declared_60m.zip").error().message,
            "zip entry `full.md` CD 声明未压缩 57 MiB > 单 entry 上限 50 "
            "MiB，出于安全考虑拒绝解析（zip bomb 防护）");
  auto exact = parse("declared_exact.zip");
  ASSERT_TRUE(exact) << exact.error().message;
  // This is 50 times 1,048,576, so an entry exactly at the limit is accepted.
  EXPECT_EQ(exact->markdown.size(), 52'428'800u);
  // A large entry that is not selected never counts.
  EXPECT_TRUE(parse("big_pdf.zip"));
  // The directory says 1 MiB; the data holds 60 MiB.
  EXPECT_EQ(parse("understated.zip").error().message,
            "zip entry `full.md` 实际解压超单 entry 上限 50 MiB（疑似 CD 撒谎的 zip "
            "bomb），出于安全考虑拒绝解析");
  EXPECT_EQ(
      parse("ratio.zip").error().message,
      "zip entry `r101.png` 压缩比 101:1 > 上限 100:1（疑似 zip bomb），出于安全考虑拒绝解析");
  // Exactly 100 passes the ratio test (its lying size is then the reader's concern).
  auto r100 = parse("ratio100.zip");
  // Success and failure are both accepted here; only a refusal on grounds of ratio is wrong.
  if (!r100) {
    EXPECT_THAT(r100.error().message, testing::Not(HasSubstr("压缩比")));
  }
}

TEST_F(MineruArchiveTest, ImagesAndUniqueNames) {
  auto a = parse("images.zip");
  ASSERT_TRUE(a) << a.error().message;
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& img : a->images) got.emplace_back(img.entry_path, img.file_name);
  // Both "x.png" entries are renamed, the first included, while the two unique names keep their
  // spelling, upper case too. The order is that of the archive.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"a/x.png", "x--" + sha256_hex("a/x.png").substr(0, 12) + ".png"},
      {"b/x.png", "x--" + sha256_hex("b/x.png").substr(0, 12) + ".png"},
      {"images/A.PNG", "A.PNG"},
      {"y.png", "y.png"},
  };
  EXPECT_EQ(got, want);
  EXPECT_EQ(a->images[0].bytes, "png-a");

  a = parse("clash.zip");
  ASSERT_TRUE(a);
  ASSERT_EQ(a->images.size(), 3u);
  const std::string hashed = "x--" + sha256_hex("a/x.png").substr(0, 12);
  // The third image's hashed name is already in use, so it gets the counter, placed before the
  // extension and starting at 2.
  EXPECT_EQ(a->images[2].file_name, hashed + "--2.png");

  a = parse("cp437.zip");
  ASSERT_TRUE(a) << a.error().message;
  ASSERT_EQ(a->images.size(), 1u);
  // The entry path holds the decoded name in UTF-8, not the bytes stored in the archive.
  EXPECT_EQ(a->images[0].entry_path, "café.png");
}

TEST_F(MineruArchiveTest, NotAnArchive) {
  auto bytes = read_file_bytes(*dir_ / "images.zip");
  ASSERT_TRUE(bytes);
  // A zip file keeps its directory at the end, so the first half of a real one fails to open just
  // as plain garbage does.
  for (const std::string& b : {std::string("garbage"), bytes->substr(0, bytes->size() / 2)}) {
    auto r = parse_mineru_result_zip(b);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message, StartsWith("解压 zip 失败："));
  }
}

TEST(DownloadResultZip, RefusalsAndOversizeSayWhatHappened) {
  httplib::Server server;
  // The wanted status is part of the path, so one route serves every refusal case.
  server.Get(R"(/status/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    res.status = std::stoi(req.matches[1]);
    res.set_content("denied", "text/plain");
  });
  // One byte past the download cap, made as it is sent.
  server.Get("/huge", [](const httplib::Request&, httplib::Response& res) {
    // The full length is announced up front, but the body is produced piece by piece, so the
    // server never holds 200 MiB.
    res.set_content_provider(kOcrArchiveBodyLimit + 1, "application/zip",
                             [](std::size_t, std::size_t length, httplib::DataSink& sink) {
                               static const std::string block(64 * 1024, 'P');
                               // Near the end fewer bytes remain than a block holds, and the
                               // minimum keeps the body to the announced length.
                               return sink.write(block.data(), std::min(length, block.size()));
                             });
  });
  server.Get("/small", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("PK-bytes", "application/zip");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread thread([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Stopped on every way out, a failed assertion's included.
  struct Stop {
    httplib::Server& server;
    std::thread& thread;
    // The guard is declared after the server and the thread, so it is destroyed before them. A
    // thread still joinable at its own destruction would end the program.
    ~Stop() {
      server.stop();
      thread.join();
    }
  } stop{server, thread};
  auto url = [&](const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(port) + path;
  };

  const OcrHttpAgent agent({.no_proxy = true, .limit = std::chrono::milliseconds(30'000)});
  const std::string refused =
      "结果 zip 下载地址拒绝访问（该地址由 OCR 服务签发、不带 API "
      "key，可能已过期或失效），请重新识别";
  struct Case {
    std::string path;
    OcrError want;
  };
  // The kind matters as much as the text: of these cases only the rate limit is a Provider error,
  // the others are Failed.
  const Case cases[] = {
      // No key is sent to the archive address: a refusal is not the key's fault.
      {"/status/403", {OcrErrorKind::Failed, "HTTP 403：" + refused}},
      {"/status/401", {OcrErrorKind::Failed, "HTTP 401：" + refused}},
      {"/status/429", {OcrErrorKind::Provider, "HTTP 429：速率限制"}},
      {"/status/404", {OcrErrorKind::Failed, "HTTP 404"}},
      {"/huge",
       {OcrErrorKind::Failed,
        "解压 zip 失败：结果 zip 超过 200 MiB 下载上限，已在上限处停止下载，出于安全考虑拒绝解析"}},
  };
  for (const auto& c : cases) {
    // The test server is on loopback, a private address, which a guarded request may reach only
    // when the configured service is itself private.
    auto r = download_result_zip(agent, url(c.path), /*base_is_private=*/true);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error(), c.want) << c.path;
  }
  auto small = download_result_zip(agent, url("/small"), true);
  ASSERT_TRUE(small) << small.error().message;
  EXPECT_EQ(*small, "PK-bytes");
}

// A name that is valid UTF-8 is kept. Otherwise each byte is read as code page 437: 0x80 is Ç,
// 0xE1 is ß and 0xFF a no-break space, while ASCII letters stay the same.
TEST(DecodeZipEntryName, Utf8OrCodePage437) {
  EXPECT_EQ(decode_zip_entry_name("题目/图.png"), "题目/图.png");
  EXPECT_EQ(decode_zip_entry_name("\x80\xe1\xff"), "Çß\u00a0");
  EXPECT_EQ(decode_zip_entry_name("a\xb0"), "a░");
}

}  // namespace

// Readable failures of OcrError comparisons.
inline void PrintTo(const OcrError& e, std::ostream* os) {
  *os << static_cast<int>(e.kind) << " " << e.message;
}

}  // namespace kovrin::app
