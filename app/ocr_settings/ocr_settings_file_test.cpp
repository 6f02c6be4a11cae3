/*
 * Checks the settings file through real files in a temporary library folder. Writes are compared
 * byte for byte and read back, while reads are fed stored texts and must leave them unchanged
 * unless a provider kind is retired. The last tests force failures of reading, of the rewrite and
 * of folder creation, and tell them apart by the prefix of the error text.
 */
#include "app/ocr_settings/ocr_settings_file.hpp"

#include <gtest/gtest.h>

#include "base/testing/file_size_limit.hpp"
#include "base/testing/temp_dir.hpp"

namespace kovrin::app {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

const OcrProvider kMathpix{OcrProviderKind::Mathpix, ""};

// What both an empty choice and a completed retirement leave on disk.
constexpr std::string_view kNullFile = "{\n  \"active_provider\": null\n}";

TEST(OcrSettingsFile, WritesTheThreeShapesByteForByte) {
  struct Case {
    std::optional<OcrProvider> provider;
    std::string text;
  };
  const Case cases[] = {
      {std::nullopt, std::string(kNullFile)},
      {OcrProvider{OcrProviderKind::MineruSaas, ""},
       "{\n  \"active_provider\": {\n    \"kind\": \"mineru_saas\"\n  }\n}"},
      {OcrProvider{OcrProviderKind::Custom, "本地 MinerU"},
       "{\n  \"active_provider\": {\n    \"kind\": \"custom\",\n    \"name\": \"本地 MinerU\"\n  "
       "}\n}"},
  };
  for (const auto& c : cases) {
    // A new folder for each case, so no file from the case before can satisfy the comparison.
    TempDir lib;
    // The notice is never stored.
    ASSERT_TRUE(write_ocr_active_provider(lib.path(), OcrSettings{c.provider, "old_kind"}));
    EXPECT_EQ(read_file(ocr_settings_path(lib.path())), c.text);
    auto back = read_ocr_settings(lib.path());
    ASSERT_TRUE(back) << back.error();
    // The write was given "old_kind" as notice, yet the read gives none: the notice does not
    // survive a round trip.
    EXPECT_EQ(*back, (OcrSettings{c.provider, std::nullopt}));
  }
}

TEST(OcrSettingsFile, ReadsStoredTexts) {
  struct Case {
    std::string text;
    std::optional<OcrSettings> settings;  // none: fails with the parse prefix
  };
  // The accepted texts show that unknown members are skipped, member order is free and a
  // one-element array is read by position. Among the refused ones, custom without a name and a
  // kind of 7 matter most: they must fail to parse, not be retired as unknown kinds.
  const Case cases[] = {
      {R"({"active_provider": {"kind": "mathpix"}, "removed_provider_notice": "x"})",
       OcrSettings{kMathpix, std::nullopt}},
      {R"({"active_provider": null, "other": [1, 2]})", OcrSettings{}},
      {R"({})", OcrSettings{}},
      {R"([{"kind": "mathpix"}])", OcrSettings{kMathpix, std::nullopt}},
      {R"({"active_provider": {"name": "自建", "kind": "custom", "extra": 1}})",
       OcrSettings{OcrProvider{OcrProviderKind::Custom, "自建"}, std::nullopt}},
      {"", std::nullopt},
      {"not json", std::nullopt},
      {R"({"active_provider": {"kind": "custom"}})", std::nullopt},
      {R"({"active_provider": "mathpix"})", std::nullopt},
      {R"({"active_provider": null, "active_provider": null})", std::nullopt},
      {R"({"active_provider": {"kind": 7}})", std::nullopt},
      {R"("mathpix")", std::nullopt},
  };
  for (const auto& c : cases) {
    TempDir lib;
    write_file(ocr_settings_path(lib.path()), c.text);
    auto read = read_ocr_settings(lib.path());
    if (c.settings) {
      ASSERT_TRUE(read) << c.text << ": " << read.error();
      EXPECT_EQ(*read, *c.settings) << c.text;
    } else {
      ASSERT_FALSE(read) << c.text;
      EXPECT_TRUE(read.error().starts_with("解析 ocr-settings.json 失败：")) << read.error();
      // The message has to go on after the prefix, so the parser's own detail is not lost.
      EXPECT_GT(read.error().size(), std::string("解析 ocr-settings.json 失败：").size());
    }
    // Holds for failed and successful reads alike; even the stored notice "x" in the first case
    // stays in the file, though it is not returned.
    EXPECT_EQ(read_file(ocr_settings_path(lib.path())), c.text) << "the read rewrote the file";
  }
}

TEST(OcrSettingsFile, NoFileGivesDefaultsAndCreatesNothing) {
  TempDir lib;
  auto read = read_ocr_settings(lib.path());
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, OcrSettings{});
  EXPECT_FALSE(fs::exists(lib.path() / ".index"));
}

TEST(OcrSettingsFile, InvalidUtf8IsAReadFailure) {
  TempDir lib;
  // The byte 0xFF cannot occur in UTF-8, so the failure comes while the text is loaded, before
  // JSON parsing, and carries the read prefix.
  write_file(ocr_settings_path(lib.path()), "{\"active_provider\": \"\xff\"}");
  auto read = read_ocr_settings(lib.path());
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().starts_with("读取 ocr-settings.json 失败：")) << read.error();
}

TEST(OcrSettingsFile, RetiredKindIsClearedOnceWithANotice) {
  TempDir lib;
  write_file(ocr_settings_path(lib.path()), R"({"active_provider": {"kind": "aliyun_duguang"}})");
  auto first = read_ocr_settings(lib.path());
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, (OcrSettings{std::nullopt, "aliyun_duguang"}));
  EXPECT_EQ(read_file(ocr_settings_path(lib.path())), kNullFile);
  // The first read replaced the kind with null, so this one finds nothing to retire and gives no
  // notice.
  auto second = read_ocr_settings(lib.path());
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, OcrSettings{});
}

TEST(OcrSettingsFile, RetirementThatCannotBeWrittenFailsAndRetriesNextTime) {
  TempDir lib;
  const std::string text = R"({"active_provider": {"kind": "old"}})";
  write_file(ocr_settings_path(lib.path()), text);
  // Declared outside the block so that the result outlives the size limit.
  std::expected<OcrSettings, std::string> read;
  {
    // The limit ends with this block; the later read needs to write the file in full.
    testing::ScopedFileSizeLimit limit(8);  // the rewrite (31 bytes) cannot be written
    read = read_ocr_settings(lib.path());
  }
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().starts_with("原子写设置失败：")) << read.error();
  // The failed rewrite left the old text whole, which is what lets the next read find the kind
  // "old" and retire it again.
  EXPECT_EQ(read_file(ocr_settings_path(lib.path())), text);
  auto again = read_ocr_settings(lib.path());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->removed_provider_notice, "old");
  EXPECT_EQ(read_file(ocr_settings_path(lib.path())), kNullFile);
}

TEST(OcrSettingsFile, WriteFailsWhenIndexCannotBeCreated) {
  TempDir lib;
  // A regular file takes the name the folder needs, so the write fails before it reaches the
  // settings file itself.
  write_file(lib.path() / ".index", "a file, not a folder");
  auto w = write_ocr_active_provider(lib.path(), OcrSettings{});
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().starts_with("创建 .index 目录失败：")) << w.error();
}

}  // namespace
}  // namespace kovrin::app
