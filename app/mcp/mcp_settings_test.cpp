/*
 * Exercises loading, saving and the consent gate of the MCP settings on real files, with a fresh
 * temporary folder for nearly every case. The writer is checked against literal text, so key order
 * and the form of absent values are pinned. The reader is checked by rows of accepted and refused
 * file texts. A last group saves and then looks at the disk: file modes, leftovers beside the
 * file, and whether the value reads back equal.
 */
#include "app/mcp/mcp_settings.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>

#include "base/json/writer.hpp"
#include "base/testing/temp_dir.hpp"

namespace kovrin::app {
namespace {
namespace fs = std::filesystem;
using testing::TempDir;

// Start of a parse failure's text; the JSON reader's own message and position follow it.
constexpr std::string_view kParse = "解析 mcp-settings.json 失败：";
// Compared byte for byte with the saved file, so a changed indentation, a reordered key, an
// omitted null or a final line break fails the test.
constexpr std::string_view kDefaultsText =
    "{\n"
    "  \"enabled\": false,\n"
    "  \"enabled_at\": null,\n"
    "  \"transport\": \"stdio\",\n"
    "  \"http_token\": null,\n"
    "  \"http_bind\": \"127.0.0.1\",\n"
    "  \"http_port\": null\n"
    "}";

// The mask drops the file type bits but keeps setuid, setgid and sticky, so a comparison with 0600
// also rejects those. If stat fails, the zeroed structure gives mode 0, which matches no expected
// value.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// The compact form the settings commands reply: every key, the token once there is one.
TEST(McpSettingsJson, TheSettingsCarryTheTokenOnceThereIsOne) {
  auto compact = [](const McpSettings& settings) {
    std::string out;
    json::Writer w(out);
    serialize_mcp_settings(w, settings);
    return out;
  };
  EXPECT_EQ(
      compact(McpSettings{}),
      R"({"enabled":false,"enabled_at":null,"transport":"stdio","http_token":null,"http_bind":"127.0.0.1","http_port":null})");
  EXPECT_EQ(
      compact(McpSettings{.enabled = true,
                          .enabled_at = "t",
                          .transport = "http",
                          .http_token = "tok-123",
                          .http_bind = "127.0.0.1",
                          .http_port = 8080}),
      R"({"enabled":true,"enabled_at":"t","transport":"http","http_token":"tok-123","http_bind":"127.0.0.1","http_port":8080})");
}

// A missing file is a successful load, yet the gate still refuses, because the defaults are not
// enabled. The error is therefore the consent text and not a read error.
TEST(McpSettingsFile, MissingFileReadsAsTheDefaultsAndIsNotCreated) {
  TempDir tmp;
  auto s = load_mcp_settings(tmp.path());
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(*s, default_mcp_settings());
  EXPECT_FALSE(s->enabled);
  EXPECT_EQ(s->transport, "stdio");
  EXPECT_EQ(s->http_bind, "127.0.0.1");
  EXPECT_FALSE(s->enabled_at || s->http_token || s->http_port);
  EXPECT_FALSE(fs::exists(tmp.path() / "mcp-settings.json"));
  auto gate = require_mcp_enabled(tmp.path());
  ASSERT_FALSE(gate);
  EXPECT_EQ(gate.error(), "MCP server 未启用。请在 Kovrin 设置 > MCP 中开启。");
}

TEST(McpSettingsFile, ReadFormCases) {
  const struct {
    std::string text;
    bool ok;
    // An empty part asks only for the common prefix and a position, since find("") gives 0 and not
    // npos.
    std::string_view error_part;  // in the parse error when !ok
  } cases[] = {
      {"{}", false, "missing field `enabled`"},
      {R"({"enabled": true})", true, ""},
      {R"({"enabled": true, "theme": 1})", true, ""},
      {R"({"enabled": true, "http_port": 70000})", false, "70000"},
      {R"({"enabled": true, "http_port": -1})", false, ""},
      {R"({"enabled": true, "http_port": 8080.5})", false, ""},
      {R"({"enabled": true, "http_port": 0})", true, ""},
      {R"({"enabled": true, "transport": null})", false, ""},
      {R"({"enabled": true, "http_bind": null})", false, ""},
      {R"({"enabled": true, "enabled_at": null})", true, ""},
      {R"({"enabled": "yes"})", false, ""},
      {R"({"enabled": true, "enabled": false})", false, "duplicate field `enabled`"},
      {R"({"enabled": true} x)", false, "trailing characters"},
      {"{\"enabled\": true} \t\r\n", true, ""},
      {"", false, "EOF"},
      {" \n\t", false, "EOF"},
      {"\xEF\xBB\xBF{\"enabled\": true}", false, "line 1 column 1"},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    testing::write_file(tmp.path() / "mcp-settings.json", c.text);
    auto s = load_mcp_settings(tmp.path());
    EXPECT_EQ(static_cast<bool>(s), c.ok) << c.text;
    // Reading error() needs a failed result, so a row that wrongly succeeds is reported by the
    // check above and skipped here.
    if (!c.ok && !s) {
      EXPECT_TRUE(s.error().starts_with(kParse)) << s.error();
      EXPECT_NE(s.error().find(c.error_part), std::string::npos) << c.text << ": " << s.error();
      // Each refusal carries a position, even one about meaning and not syntax, such as the
      // missing `enabled`.
      EXPECT_NE(s.error().find(" at line "), std::string::npos) << s.error();
      // The gate refuses with the same text.
      EXPECT_EQ(require_mcp_enabled(tmp.path()).error(), s.error());
    }
  }
}

TEST(McpSettingsFile, OnlyEnabledGivesTheDefaultsOfTheRestAndPassesTheGate) {
  TempDir tmp;
  testing::write_file(tmp.path() / "mcp-settings.json", R"({"enabled": true, "enabled_at": null})");
  auto s = require_mcp_enabled(tmp.path());
  ASSERT_TRUE(s) << s.error();
  McpSettings want;
  want.enabled = true;
  EXPECT_EQ(*s, want);
}

// The path exists, so it does not count as a missing file; the failure comes from reading and has
// the read prefix, not the parse one.
TEST(McpSettingsFile, ADirectoryInPlaceOfTheFileIsAReadError) {
  TempDir tmp;
  fs::create_directories(tmp.path() / "mcp-settings.json");
  auto s = load_mcp_settings(tmp.path());
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().starts_with("读取 mcp-settings.json 失败：")) << s.error();
}

// The folder arrives as an error, and load, save and gate each hand back that text unchanged.
TEST(McpSettingsFile, UnrecordedFolderIsPassedOn) {
  const std::expected<fs::path, std::string> none = std::unexpected("app config 目录未初始化");
  EXPECT_EQ(load_mcp_settings(none).error(), "app config 目录未初始化");
  EXPECT_EQ(save_mcp_settings(none, {}).error(), "app config 目录未初始化");
  EXPECT_EQ(require_mcp_enabled(none).error(), "app config 目录未初始化");
}

TEST(McpSettingsFile, SavingTheDefaultsWritesTheSevenLinesPrivatelyInAPrivateFolder) {
  TempDir tmp;
  // Two levels are missing here, so the mode checks below cover a created ancestor as well as the
  // settings folder itself.
  const fs::path dir = tmp.path() / "config" / "com.kovrin.local";
  ASSERT_TRUE(save_mcp_settings(dir, default_mcp_settings()));
  EXPECT_EQ(testing::read_file(dir / "mcp-settings.json"), kDefaultsText);
  EXPECT_EQ(mode_of(dir / "mcp-settings.json"), 0600u);
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(dir.parent_path()), 0700u);
  // Nothing but the file is left beside it.
  std::set<std::string> names;
  // A temporary file left behind by the atomic write would appear as a second name.
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  EXPECT_EQ(names, std::set<std::string>{"mcp-settings.json"});
}

TEST(McpSettingsFile, AnOpenFileAndFolderAreNarrowedOnSave) {
  TempDir tmp;
  // The modes are set with chmod after creation because the umask would otherwise decide them.
  const fs::path dir = tmp.path() / "cfg";
  fs::create_directories(dir);
  ::chmod(dir.c_str(), 0755);
  testing::write_file(dir / "mcp-settings.json", R"({"enabled": true, "theme": 1})");
  ::chmod((dir / "mcp-settings.json").c_str(), 0644);
  auto s = load_mcp_settings(dir);
  ASSERT_TRUE(s);
  s->http_token = "secret-token";
  ASSERT_TRUE(save_mcp_settings(dir, *s));
  EXPECT_EQ(mode_of(dir / "mcp-settings.json"), 0600u);
  EXPECT_EQ(mode_of(dir), 0700u);
  const std::string text = testing::read_file(dir / "mcp-settings.json");
  EXPECT_EQ(text.find("theme"), std::string::npos);  // unknown keys are gone after a save
  EXPECT_NE(text.back(), '\n');
  auto back = load_mcp_settings(dir);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, *s);
}

// Each of the six fields differs from its default, so one that the writer drops or the reader
// ignores makes the comparison fail.
TEST(McpSettingsFile, SavedValueReadsBackEqual) {
  TempDir tmp;
  McpSettings s{.enabled = true,
                .enabled_at = "2025-03-01T08:05:09Z",
                .transport = "http",
                .http_token = std::string(64, 'a'),
                .http_bind = "0.0.0.0",
                .http_port = 17890};
  ASSERT_TRUE(save_mcp_settings(tmp.path(), s));
  auto back = load_mcp_settings(tmp.path());
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, s);
}

}  // namespace
}  // namespace kovrin::app
