/*
 * Checks which ids and timestamps quarantine_corrupt_file refuses, with which message, and that
 * one backup at the length limit is moved.
 */
#include "app/library/quarantine.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "base/testing/temp_dir.hpp"

namespace kovrin::app {
namespace {
namespace fs = std::filesystem;

// The stream does not report a failed write, so a missing file shows only in the test that needs
// it.
void touch(const fs::path& p, std::string_view content = "x") {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

TEST(Quarantine, ChecksIdThenTimestamp) {
  testing::TempDir dir;
  struct Case {
    // The first row has both values wrong and expects the id's message. The timestamps fail by
    // having 19 digits, by a letter in 20 bytes, and by full-width digits, which make 20
    // characters but 26 bytes.
    std::string id, ts, message;
  } cases[] = {
      {"Q1", "x", "非法题目 id（仅允许 [a-z0-9-]，长度 1..=64）：Q1"},
      {"", "20240101000000000001", "非法题目 id（仅允许 [a-z0-9-]，长度 1..=64）："},
      {std::string(65, 'a'), "1",
       "非法题目 id（仅允许 [a-z0-9-]，长度 1..=64）：" + std::string(65, 'a')},
      {"../x", "20240101000000000001", "非法题目 id（仅允许 [a-z0-9-]，长度 1..=64）：../x"},
      {"q-1", "2024010100000000000", "非法备份时间戳（应为 20 位数字）：2024010100000000000"},
      {"q-1", "2024010100000000000a", "非法备份时间戳（应为 20 位数字）：2024010100000000000a"},
      {"q-1", "２０２40101000000000001",
       "非法备份时间戳（应为 20 位数字）：２０２40101000000000001"},
  };
  for (const Case& c : cases) {
    auto r = quarantine_corrupt_file(dir.path(), c.id, c.ts);
    ASSERT_FALSE(r) << c.id << " " << c.ts;
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_EQ(r.error().code, std::errc::invalid_argument);
  }
  // Refused input must not have created any folder.
  EXPECT_FALSE(fs::exists(dir.path() / ".index"));
  // 64 characters is the longest id accepted; 65 is refused above.
  touch(dir.path() / ".index" / "backup" / std::string(64, 'z') / "00000000000000000000.kvq");
  auto ok = quarantine_corrupt_file(dir.path(), std::string(64, 'z'), "00000000000000000000");
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(*ok,
            dir.path() / ".index" / "corrupt" / std::string(64, 'z') / "00000000000000000000.kvq");
}

}  // namespace
}  // namespace kovrin::app
