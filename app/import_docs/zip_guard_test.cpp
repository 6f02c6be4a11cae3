/*
 * Checks the zip guard at its limits, the record it leaves on failure, its memory use and the
 * reads that follow on the same archive. A Python script writes the sample archives into a
 * temporary directory on first use, and each test loads the bytes it needs from there. Some tests
 * go through the Word functions and compare the finished message, while others open the archive
 * and call the guard directly to look at the fault, index and value. The byte strings are kept in
 * locals because an open archive reads from them without copying.
 */
#include "app/import_docs/zip_guard.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <regex>
#include <string>

#include "app/import_docs/docx_package.hpp"
#include "base/testing/rerun.hpp"
#include "base/testing/temp_dir.hpp"

namespace kovrin::app {
namespace {

namespace fs = std::filesystem;

// The archives of testdata/make_zips.py, made once for all tests of this program.
const fs::path& zips() {
  // Declared before the flag because the script writes into it; being static, the directory lasts
  // until the program ends.
  static const kovrin::testing::TempDir dir;
  static const bool made = [] {
    const std::string cmd = std::string("python3 ") + KOVRIN_SOURCE_DIR +
                            "/app/import_docs/testdata/make_zips.py " + dir.path().string();
    return std::system(cmd.c_str()) == 0;
  }();
  // Checked on each call, not just the first, so every test that needs the archives reports a
  // failed script.
  EXPECT_TRUE(made);
  return dir.path();
}

std::string bytes_of(std::string_view name) { return kovrin::testing::read_file(zips() / name); }

// The Word failure text of guarding the archive, or "ok".
std::string guard_text(const std::string& bytes) {
  auto r = read_docx_entries_guarded(bytes);
  return r ? "ok" : coded_error_text(r.error());
}

TEST(ZipGuard, LimitsAtAndPastTheirValues) {
  struct Case {
    const char* archive;
    const char* expected;  // "ok" or the whole Word failure text
  };
  // Archives at a limit sit beside ones just past it: 10000 entries pass and 10001 fail. Sizes are
  // rounded down to whole MiB, so an entry slightly over 20 MiB reads as 20 MiB > 20 MiB, and a
  // total of 104.5 MiB reads as 104.
  const Case cases[] = {
      {"entries_10000.zip", "ok"},
      {"entries_10001.zip",
       "E-CMD-IMPORT-WORD_PARSE: docx 内 zip entry 数 10001 超上限 "
       "10000，出于安全考虑拒绝解析（zip "
       "bomb 防护）"},
      {"ratio_100.zip", "ok"},
      {"ratio_101.zip",
       "E-CMD-IMPORT-WORD_PARSE: docx entry `a.bin` 压缩比 101:1 > 上限 100:1（疑似 zip "
       "bomb），出于安全考虑拒绝解析"},
      {"declared_20mib.zip", "ok"},
      {"declared_over_20mib.zip",
       "E-CMD-IMPORT-WORD_PARSE: docx entry `big.bin` CD 声明未压缩 20 MiB > 单 entry 上限 20 "
       "MiB，出于安全考虑拒绝解析（zip bomb 防护）"},
      {"declared_total.zip",
       "E-CMD-IMPORT-WORD_PARSE: docx 累计 CD 声明未压缩 104 MiB > 上限 100 "
       "MiB，出于安全考虑拒绝解析（zip bomb 防护）"},
      {"lying.zip",
       "E-CMD-IMPORT-WORD_PARSE: docx entry `bomb.bin` 实际解压超过 CD 声明 1 MiB（疑似 CD 撒谎的 "
       "zip bomb），出于安全考虑拒绝解析"},
      // A declared size under 1 MiB is shown as it is, not as "0 MiB".
      {"lying_bytes.zip",
       "E-CMD-IMPORT-WORD_PARSE: docx entry `bomb.bin` 实际解压超过 CD 声明 100 字节（疑似 CD "
       "撒谎的 zip bomb），出于安全考虑拒绝解析"},
      {"lying_kib.zip",
       "E-CMD-IMPORT-WORD_PARSE: docx entry `bomb.bin` 实际解压超过 CD 声明 300 KiB（疑似 CD "
       "撒谎的 zip bomb），出于安全考虑拒绝解析"},
  };
  for (const auto& c : cases) EXPECT_EQ(guard_text(bytes_of(c.archive)), c.expected) << c.archive;
}

TEST(ZipGuard, SizeTexts) {
  // The unit changes exactly at 1024 bytes and at 1 MiB, and 1.5 MiB shows as 1 MiB because
  // nothing is rounded up.
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0 字节"},          {1, "1 字节"},   {1023, "1023 字节"},     {1024, "1 KiB"},
      {kMiB - 1, "1023 KiB"}, {kMiB, "1 MiB"}, {kMiB * 3 / 2, "1 MiB"}, {20 * kMiB + 1, "20 MiB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(size_text(bytes), text) << bytes;
}

TEST(ZipGuard, FailureRecordsWhereItStopped) {
  const std::string bytes = bytes_of("declared_total.zip");
  auto archive = ZipArchive::open(bytes);
  ASSERT_TRUE(archive) << archive.error();
  const auto r = guard_zip_archive(*archive, kOfficeZipLimits);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().fault, ZipGuardFault::declared_total);
  EXPECT_EQ(r.error().index, 18u);  // the eighteenth entry made 99 MiB and passed
  EXPECT_EQ(r.error().name, "part18.bin");
  // The value is the running sum in bytes, including the entry that crossed: 19 entries of 5.5 MiB
  // make 104.5 MiB.
  EXPECT_EQ(r.error().value, 19 * (5 * kMiB + kMiB / 2));
}

TEST(ZipGuard, LimitsAreParameters) {
  const std::string bytes = bytes_of("declared_total.zip");
  auto archive = ZipArchive::open(bytes);
  ASSERT_TRUE(archive);
  // Both totals are raised, since raising the declared one alone would leave the 100 MiB cap on
  // produced bytes in force.
  ZipLimits roomy = kOfficeZipLimits;
  roomy.max_total_declared = 200 * kMiB;
  roomy.max_total_real = 200 * kMiB;
  EXPECT_TRUE(guard_zip_archive(*archive, roomy));

  // Starting from the roomy limits keeps the declared total out of the way, so that the count of
  // produced bytes is what stops the guard. Nine entries make 49.5 MiB and pass.
  ZipLimits tight = roomy;
  tight.max_total_real = 50 * kMiB;
  const auto r = guard_zip_archive(*archive, tight);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().fault, ZipGuardFault::real_total);
  EXPECT_EQ(r.error().name, "part09.bin");  // 10 × 5.5 MiB crosses 50 MiB
  EXPECT_GT(r.error().value, 50 * kMiB);
  EXPECT_LE(r.error().value, 50 * kMiB + 8192);  // stopped at the first piece past it

  // Each entry declares 5.5 MiB, which is under 6 MiB, so the declared check passes and the 2 MiB
  // cap on produced bytes stops the very first entry.
  ZipLimits small_entries = roomy;
  small_entries.max_entry_declared = 6 * kMiB;
  small_entries.max_entry_real = 2 * kMiB;
  const auto e = guard_zip_archive(*archive, small_entries);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().fault, ZipGuardFault::entry_real);
  EXPECT_EQ(e.error().name, "part00.bin");
  const std::string text = coded_error_text(docx_guard_failure_error(e.error()));
  EXPECT_TRUE(text.starts_with("E-CMD-IMPORT-WORD_PARSE: docx entry `part00.bin` 实际解压 >2 MiB"))
      << text;
}

TEST(ZipGuard, BrokenArchives) {
  // Only the start and the end are compared, because libzip's own error text stands between them.
  EXPECT_TRUE(guard_text(bytes_of("not_a_zip.zip"))
                  .starts_with("E-CMD-IMPORT-WORD_PARSE: 不是有效的 .docx（zip 打开失败）："))
      << guard_text(bytes_of("not_a_zip.zip"));
  EXPECT_TRUE(guard_text(bytes_of("not_a_zip.zip")).ends_with("，建议在 Word 中另存为后重试"));
  const std::string crc = guard_text(bytes_of("bad_crc.zip"));
  EXPECT_TRUE(crc.starts_with("E-CMD-IMPORT-WORD_PARSE: 读 zip entry `a.txt` 解压流失败：")) << crc;
}

// The inflating entry is counted in pieces, never held: the child process that guards it
// stays far below the 30 MiB it would inflate to, measured by GNU time.
TEST(ZipGuard, LyingEntryCostsLittleMemory) {
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer's shadow memory and quarantine dwarf the figure this test measures.
  GTEST_SKIP() << "peak memory is not meaningful under AddressSanitizer";
#endif
  // The test runs twice: the parent starts this same test again under time and reads the peak from
  // its output, while the child skips this branch and does the guarding.
  if (!kovrin::testing::in_rerun()) {
    const auto r = kovrin::testing::rerun_current_test(
        {"/usr/bin/time", "-v"}, {{"KOVRIN_LYING_ZIP", (zips() / "lying.zip").string()}});
    ASSERT_TRUE(r.passed()) << r.output;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.output, m,
                                  std::regex(R"(Maximum resident set size \(kbytes\): (\d+))")))
        << r.output;
    // Well under 64 MiB: less than the 30 MiB the entry inflates to, so nothing of it is kept.
    EXPECT_LT(std::stoull(m[1].str()), 24ull * 1024) << m[0];
    std::cout << m[0] << "\n";
    return;
  }
  // The path comes from the environment, so the child guards the archive the parent made without
  // running the script again.
  const std::string bytes = kovrin::testing::read_file(std::getenv("KOVRIN_LYING_ZIP"));
  auto archive = ZipArchive::open(bytes);
  ASSERT_TRUE(archive);
  const auto r = guard_zip_archive(*archive, kOfficeZipLimits);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().fault, ZipGuardFault::past_declared);
  EXPECT_EQ(r.error().name, "bomb.bin");
}

TEST(ZipGuard, EntryNames) {
  EXPECT_EQ(decode_zip_entry_name("题目/图.png"), "题目/图.png");
  // These bytes are not valid UTF-8, so each goes through code page 437: 0x80 is Ç, 0xE1 is ß and
  // 0xFF is a no-break space.
  EXPECT_EQ(decode_zip_entry_name("\x80\xe1\xff"), "Çß\u00a0");
  EXPECT_EQ(decode_zip_entry_name("a\xb0"), "a░");
  EXPECT_EQ(decode_zip_entry_name(""), "");
}

TEST(ZipGuard, ReadsPartsOfTheSameOpenArchive) {
  const std::string bytes = bytes_of("names.zip");
  auto archive = open_docx_guarded(bytes);
  ASSERT_TRUE(archive) << coded_error_text(archive.error());
  EXPECT_EQ(read_docx_part_text(*archive, "word/document.xml").value_or("-"),
            "<w:document>中文</w:document>");
  EXPECT_EQ(read_docx_part_text(*archive, "word/latin1.xml"), std::nullopt);  // not UTF-8
  EXPECT_EQ(read_docx_entry_bytes(*archive, "word/latin1.xml").value_or("-"), "caf\xe9");
  // Names match by exact case, so the capital W finds nothing.
  EXPECT_EQ(read_docx_part_text(*archive, "Word/document.xml"), std::nullopt);
  EXPECT_EQ(read_docx_part_text(*archive, "word/missing.xml"), std::nullopt);
  EXPECT_EQ(read_docx_entry_bytes(*archive, "word/media/Çé.png").value_or("-"), "cp437");

  const std::string crc_bytes = bytes_of("bad_crc.zip");
  // Opened without the guard, which would reject this archive for its CRC. The failed read of one
  // entry must leave the archive usable for the next.
  auto crc = ZipArchive::open(crc_bytes);
  ASSERT_TRUE(crc);
  EXPECT_EQ(crc->read("a.txt"), std::nullopt);
  EXPECT_EQ(crc->read("b.txt").value_or("-"), "after");
}

TEST(DocxPackage, MediaListInByteOrder) {
  const std::string bytes = bytes_of("names.zip");
  auto archive = ZipArchive::open(bytes);
  ASSERT_TRUE(archive);
  // Byte order, not numeric order: image10 comes before image2 because '1' is less than '2', and Ç
  // comes last because its first UTF-8 byte is above ASCII.
  EXPECT_EQ(list_docx_media(*archive),
            (std::vector<std::string>{"image1.png", "image10.png", "image2.png", "Çé.png"}));
}

}  // namespace
}  // namespace kovrin::app
