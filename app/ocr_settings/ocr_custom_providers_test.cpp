/*
 * Checks the provider list file from both sides: the exact bytes a save produces and what a load
 * makes of stored texts. Most tests write a file by hand, load it, and read the file again,
 * because whether a load rewrites it is part of the behaviour. Only retired entries cause a
 * rewrite; a wrong ident is corrected in memory and logged.
 */
#include "app/ocr_settings/ocr_custom_providers.hpp"

#include <gtest/gtest.h>

#include "base/testing/log_capture.hpp"
#include "base/testing/temp_dir.hpp"

namespace kovrin::app {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

constexpr auto kMineru = OcrApiFormat::MineruCompatible;

TEST(OcrCustomProvidersFile, SavesByteForByte) {
  TempDir lib;
  ASSERT_TRUE(save_ocr_custom_providers(lib.path(), {}));
  EXPECT_EQ(read_file(ocr_custom_providers_path(lib.path())), "[]");
  // The save writes idents as they are given and does not derive them, so callers supply correct
  // ones.
  ASSERT_TRUE(save_ocr_custom_providers(
      lib.path(), {{"My OCR", "custom:my-ocr", "http://127.0.0.1:9000", kMineru},
                   {"本地 MinerU", "custom:mineru", "https://m.example", OcrApiFormat::Mathpix}}));
  EXPECT_EQ(read_file(ocr_custom_providers_path(lib.path())),
            "[\n  {\n    \"name\": \"My OCR\",\n    \"ident\": \"custom:my-ocr\",\n"
            "    \"base_url\": \"http://127.0.0.1:9000\",\n    \"api_format\": "
            "\"mineru_compatible\"\n  },\n  {\n    \"name\": \"本地 MinerU\",\n    \"ident\": "
            "\"custom:mineru\",\n    \"base_url\": \"https://m.example\",\n    \"api_format\": "
            "\"mathpix\"\n  }\n]");
}

TEST(OcrCustomProvidersFile, LoadsStoredTexts) {
  struct Case {
    std::string text;
    std::optional<std::vector<OcrCustomProviderConfig>> list;  // none: the parse failure
  };
  // The accepted cases show that keys may come in any order, extra keys are ignored, a protocol
  // may be written as an object with a null value, and an entry may be an array. The others fail
  // on a top level that is not a list, a missing ident, an unknown or differently cased protocol,
  // a repeated key, an array one value short and broken JSON.
  const Case cases[] = {
      {"[]", std::vector<OcrCustomProviderConfig>{}},
      {R"([{"api_format": {"mathpix": null}, "base_url": "b", "ident": "custom:a", "name": "a",
            "extra": true}, ["c", "custom:c", "d", "mineru_compatible"]])",
       std::vector<OcrCustomProviderConfig>{{"a", "custom:a", "b", OcrApiFormat::Mathpix},
                                            {"c", "custom:c", "d", kMineru}}},
      {R"({"name": "a"})", std::nullopt},
      {R"([{"name": "a", "base_url": "b", "api_format": "mathpix"}])", std::nullopt},
      {R"([{"name": "a", "ident": "x", "base_url": "b", "api_format": "tesseract"}])",
       std::nullopt},
      {R"([{"name": "a", "ident": "x", "base_url": "b", "api_format": "Mathpix"}])", std::nullopt},
      {R"([{"name": "a", "name": "b", "ident": "x", "base_url": "b", "api_format": "mathpix"}])",
       std::nullopt},
      {R"([["a", "x", "b"]])", std::nullopt},
      {"[", std::nullopt},
  };
  // The idents in the accepted cases already agree with their names, so the comparison does not
  // depend on any correction.
  for (const auto& c : cases) {
    TempDir lib;
    write_file(ocr_custom_providers_path(lib.path()), c.text);
    auto list = load_ocr_custom_providers(lib.path());
    if (c.list) {
      ASSERT_TRUE(list) << c.text << ": " << list.error();
      EXPECT_EQ(*list, *c.list) << c.text;
    } else {
      ASSERT_FALSE(list) << c.text;
      EXPECT_TRUE(list.error().starts_with("解析 OCR custom provider 失败：")) << list.error();
    }
    // The file must keep its text after both outcomes, so neither a good load nor a failed one
    // normalises it.
    EXPECT_EQ(read_file(ocr_custom_providers_path(lib.path())), c.text);
  }
}

TEST(OcrCustomProvidersFile, NoFileIsAnEmptyListAndCreatesNothing) {
  TempDir lib;
  auto list = load_ocr_custom_providers(lib.path());
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
  EXPECT_FALSE(fs::exists(lib.path() / ".index"));
}

TEST(OcrCustomProvidersFile, IdentIsRecomputedAndLoggedButNotRewritten) {
  TempDir lib;
  const std::string text =
      R"([{"name": "My OCR", "ident": "custom:old", "base_url": "b", "api_format": "mathpix"}])";
  write_file(ocr_custom_providers_path(lib.path()), text);
  testing::LogCapture logs;
  auto list = load_ocr_custom_providers(lib.path());
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  // "My OCR" gives custom:my-ocr, which replaces the stored custom:old in the result.
  EXPECT_EQ((*list)[0].ident, "custom:my-ocr");
  ASSERT_EQ(logs.records().size(), 1u);
  EXPECT_EQ(logs.records()[0].message,
            "[ocr::custom_provider] 配置里 ident 与 name 不一致（custom:old vs 由 name 推出的 "
            "custom:my-ocr），以 name 为准");
  // With no retired entry there is no rewrite, so the old ident stays on disk and the warning
  // would come again at the next load.
  EXPECT_EQ(read_file(ocr_custom_providers_path(lib.path())), text);
}

TEST(OcrCustomProvidersFile, RetiredEntriesAreDroppedFromResultAndFile) {
  TempDir lib;
  // The retired entry has no ident or base URL, so the load succeeds only if the entry is dropped
  // before it is decoded. The last entry has a wrong ident, to see whether the rewrite saves the
  // corrected one.
  write_file(ocr_custom_providers_path(lib.path()),
             R"([["a", "custom:a", "u1", "mathpix"],
                 {"name": "old", "api_format": "aliyun_duguang"},
                 {"name": "b", "ident": "custom:zzz", "base_url": "u2", "api_format": "mathpix"}])");
  auto list = load_ocr_custom_providers(lib.path());
  ASSERT_TRUE(list) << list.error();
  const std::vector<OcrCustomProviderConfig> expected = {
      {"a", "custom:a", "u1", OcrApiFormat::Mathpix},
      {"b", "custom:b", "u2", OcrApiFormat::Mathpix}};
  EXPECT_EQ(*list, expected);
  // The second load reads the rewritten file and must give the same list.
  auto again = load_ocr_custom_providers(lib.path());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, expected);
  EXPECT_EQ(read_file(ocr_custom_providers_path(lib.path())).find("aliyun"), std::string::npos);
  EXPECT_NE(read_file(ocr_custom_providers_path(lib.path())).find("custom:b"), std::string::npos);
}

TEST(OcrCustomProvidersFile, CleanupWarningOnlyOnFailure) {
  testing::LogCapture logs;
  // The empty braces make a successful result, which must log nothing.
  warn_ocr_custom_cleanup_failed("API key", {});
  warn_ocr_custom_cleanup_failed("endpoint 绑定", std::unexpected(std::string("locked")));
  ASSERT_EQ(logs.records().size(), 1u);
  EXPECT_EQ(logs.records()[0].message, "[ocr::custom_provider] 清 endpoint 绑定 失败：locked");
}

}  // namespace
}  // namespace kovrin::app
