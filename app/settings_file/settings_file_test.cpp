/*
 * Runs a table of good and broken files through read_settings_file, comparing the engine field and
 * the warning, and for broken files also the bytes left on disk. Each case has its own folder and
 * log capture, so no case sees another's file or messages.
 */
#include "app/settings_file/settings_file.hpp"

#include <gtest/gtest.h>

#include "base/testing/log_capture.hpp"
#include "base/testing/temp_dir.hpp"

namespace kovrin::app {
namespace {

struct Sample {
  std::string engine = "typst";
  std::uint32_t level = 1;
};
// Both fields may be absent from the JSON: the valid case gives only the engine and must still
// parse.
constexpr json::FieldDesc kFields[] = {
    json::field<&Sample::engine>("engine", {.has_default = true}),
    json::field<&Sample::level>("level", {.has_default = true}),
};
constexpr auto kSample = json::record<Sample>("Sample", kFields);

TEST(SettingsFile, EachBrokenFileGivesTheDefaultAndSaysWhy) {
  struct Case {
    const char* what;
    const char* bytes;  // null: no file; "DIR": a folder in its place
    std::string engine;
    const char* warning;  // part of the one warning, or null for none
  };
  // In the last two rows a good object comes first, yet "typst" is expected and not "a": a value
  // followed by more content is thrown away whole. The valid row ends in a space to show that
  // white space is accepted there.
  const Case cases[] = {
      {"missing", nullptr, "typst", nullptr},
      {"valid", R"({"engine": "xelatex"} )", "xelatex", nullptr},
      {"not UTF-8", "{\"engine\": \"\xff\"}", "typst", "失败，按默认规则降级："},
      {"a folder", "DIR", "typst", "失败，按默认规则降级："},
      {"empty", "", "typst", "内容非法（"},
      {"a second value", R"({"engine": "a"} {})", "typst", "内容非法（"},
      {"stray text", R"({"engine": "a"} x)", "typst", "内容非法（"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kovrin::testing::TempDir dir;
    const auto path = dir.path() / "render-settings.json";
    // The null test must come first, because building a string_view from a null pointer is
    // undefined.
    if (c.bytes && std::string_view(c.bytes) == "DIR") {
      std::filesystem::create_directories(path);
    } else if (c.bytes) {
      kovrin::testing::write_file(path, c.bytes);
    }
    // Capturing starts after the file is set up, so only messages from the read are counted.
    kovrin::testing::LogCapture logs;
    Sample s = read_settings_file("render_settings", path, kSample);
    EXPECT_EQ(s.engine, c.engine);
    if (!c.warning) {
      EXPECT_TRUE(logs.records().empty());
      continue;
    }
    // ASSERT leaves the test on a wrong count, so records[0] is never taken from an empty list.
    ASSERT_EQ(logs.records().size(), 1u);
    const auto records = logs.records();
    const LogRecord& r = records[0];
    EXPECT_EQ(r.level, LogLevel::Warn);
    EXPECT_EQ(r.target, "kovrin_local_lib::settings_file");
    EXPECT_TRUE(r.message.starts_with("[render_settings] ")) << r.message;
    EXPECT_NE(r.message.find(path.string()), std::string::npos) << r.message;
    EXPECT_NE(r.message.find(c.warning), std::string::npos) << r.message;
    if (std::string_view(c.warning) == "内容非法（") {
      EXPECT_TRUE(r.message.ends_with("），按默认规则降级")) << r.message;
    }
    if (c.bytes && std::string_view(c.bytes) != "DIR") {
      EXPECT_EQ(kovrin::testing::read_file(path), c.bytes);  // never repaired by reading
    }
  }
}

}  // namespace
}  // namespace kovrin::app
