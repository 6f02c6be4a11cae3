#include "app/shell/app_setup.hpp"

#include <gtest/gtest.h>

#include "app/ai/consent_dir.hpp"
#include "app/app_config/config_dir.hpp"
#include "app/dispatch/command_call.hpp"
#include "base/testing/log_capture.hpp"
#include "base/testing/rerun.hpp"
#include "base/testing/temp_dir.hpp"
#include "render/font_book.hpp"
#include "render/preview.hpp"
#include "render/testing/sample_exam.hpp"
#include "render/worker_pool.hpp"

namespace kovrin::shell {
namespace {
namespace fs = std::filesystem;

// Runs the test again in a new process of this program, whose set-once cells (the
// configuration folder among them) are still empty, so that it passes alone and in any order
// beside the tests that fill them. True in that child, where the body runs; in this process
// the child's outcome is checked and the body is not run.
bool in_fresh_process() {
  if (kovrin::testing::in_rerun()) return true;
  const auto child = kovrin::testing::rerun_current_test({}, {});
  EXPECT_TRUE(child.passed()) << child.output;
  return false;
}

std::string manifest_entry(const std::string& id) {
  return R"({"enabled":true,"manifest_json":"{\"id\":\")" + id +
         R"(\",\"name\":\"N\",\"version\":\"1\",\"minAppVersion\":\"0\",\"author\":\"A\",)" +
         R"(\"description\":\"D\",\"panel\":{\"entry\":\"i\",\"title\":\"T\"}})" +
         R"(","authorized_permissions":[],"install_dir":"x"})";
}

TEST(SetupPluginState, DeveloperModeTable) {
  const DirResult no_dir = std::unexpected(std::string("无目录"));
  const struct {
    const char* name;
    bool data_ok, config_ok;
    bool plugins;                         // one plug-in in the registry
    std::optional<std::string> dev_file;  // none: no dev-mode.json
    bool want;
    std::optional<std::string> after;   // dev-mode.json afterwards; none: absent
    std::vector<std::string> warnings;  // starts, in order
  } cases[] = {
      {"nothing at all", true, true, false, std::nullopt, false, std::nullopt, {}},
      {"older installation migrates",
       true,
       true,
       true,
       std::nullopt,
       true,
       R"({"enabled":true})",
       {}},
      {"stored off wins over plug-ins",
       true,
       true,
       true,
       R"({"enabled":false})",
       false,
       R"({"enabled":false})",
       {}},
      {"stored on without plug-ins",
       true,
       true,
       false,
       R"({"enabled":true})",
       true,
       R"({"enabled":true})",
       {}},
      {"malformed, plug-ins: migration",
       true,
       true,
       true,
       "{}",
       true,
       R"({"enabled":true})",
       {"[dev_mode] "}},
      {"malformed, no plug-ins", true, true, false, "yes", false, "yes", {"[dev_mode] "}},
      {"no data folder, file on",
       false,
       true,
       true,
       R"({"enabled":true})",
       true,
       R"({"enabled":true})",
       {"[plugin] 获取 app_data_dir 失败"}},
      {"no data folder, no file",
       false,
       true,
       true,
       std::nullopt,
       false,
       std::nullopt,
       {"[plugin] 获取 app_data_dir 失败"}},
      {"no configuration folder",
       true,
       false,
       true,
       std::nullopt,
       false,
       std::nullopt,
       {"[dev_mode] 获取 app_config_dir 失败，开发者模式降级为关闭：无目录"}},
  };
  for (const auto& c : cases) {
    kovrin::testing::TempDir tmp;
    const fs::path data = tmp.path() / "data", config = tmp.path() / "config";
    if (c.plugins)
      kovrin::testing::write_file(data / "plugins" / "registry.json",
                                  R"({"entries":[)" + manifest_entry("p-one") + "]}");
    if (c.dev_file) kovrin::testing::write_file(config / "dev-mode.json", *c.dev_file);
    kovrin::testing::LogCapture logs;
    auto state = setup_plugin_state(c.data_ok ? DirResult(data) : no_dir,
                                    c.config_ok ? DirResult(config) : no_dir);
    EXPECT_EQ(state->dev_mode.load(), c.want) << c.name;
    EXPECT_EQ(app::installed_plugin_count(*state), c.plugins && c.data_ok ? 1u : 0u) << c.name;
    if (c.after)
      EXPECT_EQ(kovrin::testing::read_file(config / "dev-mode.json"), *c.after) << c.name;
    else
      EXPECT_FALSE(fs::exists(config / "dev-mode.json")) << c.name;
    auto records = logs.records();
    ASSERT_EQ(records.size(), c.warnings.size()) << c.name;
    for (std::size_t i = 0; i < records.size(); ++i)
      EXPECT_TRUE(records[i].message.starts_with(c.warnings[i]))
          << c.name << ": " << records[i].message;
  }
}

TEST(SetupConfigCells, AbsoluteSettingsFolderAndTheAiFolderAsGiven) {
  if (!in_fresh_process()) return;
  std::vector<std::string> lines;
  setup_config_cells(fs::path("rel/cfg"), [&](std::string_view l) { lines.emplace_back(l); });
  EXPECT_TRUE(lines.empty());
  ASSERT_TRUE(app::app_config_dir());
  EXPECT_EQ(*app::app_config_dir(), fs::current_path() / "rel/cfg");
  ASSERT_TRUE(app::ai_consent_dir());
  EXPECT_EQ(*app::ai_consent_dir(), fs::path("rel/cfg"));
}

TEST(SetupConfigCells, UnknownFolderLeavesBothCellsEmpty) {
  if (!in_fresh_process()) return;
  std::vector<std::string> lines;
  setup_config_cells(std::unexpected(std::string("HOME 未设置")),
                     [&](std::string_view l) { lines.emplace_back(l); });
  EXPECT_EQ(lines, std::vector<std::string>{
                       "[app_config] 获取 app config 目录失败，AI 同意保持未同意、MCP/REST API "
                       "安全配置不可用：HOME 未设置"});
  EXPECT_FALSE(app::app_config_dir());
  ASSERT_FALSE(app::ai_consent_dir());
  EXPECT_EQ(app::ai_consent_dir().error(), "AI 同意目录未初始化");
}

TEST(WarmTypstFonts, MissingTemplateFolderIsAWarningNamingIt) {
  kovrin::testing::TempDir tmp;
  kovrin::testing::LogCapture logs;
  warm_typst_fonts(tmp.path() / "resources" / "exam-zh");
  auto records = logs.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].target, "kovrin_local_lib::app_setup");
  EXPECT_TRUE(
      records[0].message.starts_with("[typst-preview] 字体预热失败，首次实时预览将按需初始化："))
      << records[0].message;
  EXPECT_NE(records[0].message.find("exam-zh 模板目录"), std::string::npos) << records[0].message;
}

// What the warm-up is for: the first live preview finds the template's font book built and a
// worker whose engine has loaded those fonts, so it neither searches the folder for fonts nor
// has an engine built (each done once in the process, here by the warm-up).
TEST(WarmTypstFonts, LeavesAWorkerWithTheTemplateFontsLoaded) {
  if (!in_fresh_process()) return;
  const fs::path templ = fs::path(KOVRIN_SOURCE_DIR) / "resources" / "exam-zh";
  render::WorkerPool& pool = render::WorkerPool::shared();
  ASSERT_TRUE(pool.worker_pids().empty());
  ASSERT_EQ(render::internal::font_search_count(), 0u);
  ASSERT_EQ(pool.engines_built(), 0u);
  kovrin::testing::LogCapture logs;
  warm_typst_fonts(templ);
  EXPECT_TRUE(logs.records().empty()) << logs.records()[0].message;
  EXPECT_EQ(pool.worker_pids().size(), 1u);
  EXPECT_EQ(render::internal::font_search_count(), 1u);
  EXPECT_EQ(pool.engines_built(), 1u);
  const std::vector<pid_t> warmed = pool.worker_pids();

  kovrin::testing::TempDir assets;
  std::vector<render::PageFingerprint> prints;
  const render::ExamDocumentMaterial exam = render::testing::material_of(
      {{"一、解答题",
        {render::testing::item("q-1", render::testing::solve_question("求 $x$。"))},
        {}}});
  auto pages = render::render_exam_preview_pages(exam, assets.path(), templ, prints, "session-1");
  ASSERT_TRUE(pages) << render::render_error_message(pages.error());
  EXPECT_FALSE(pages->pages.empty());
  EXPECT_EQ(render::internal::font_search_count(), 1u);
  EXPECT_EQ(pool.engines_built(), 1u);
  EXPECT_EQ(pool.worker_pids(), warmed);
}

TEST(SetupTelemetryStores, FilesInTheFolderOrMemoryWithTheMessages) {
  kovrin::testing::TempDir tmp;
  std::vector<std::string> lines;
  auto print = [&](std::string_view l) { lines.emplace_back(l); };
  auto state = setup_telemetry_stores(tmp.path() / "cfg", print);
  EXPECT_TRUE(lines.empty());
  for (const char* f : {"telemetry-queue.db", "telemetry-history.db", "telemetry-perf-daily.db"})
    EXPECT_TRUE(fs::exists(tmp.path() / "cfg" / f)) << f;
  EXPECT_EQ(state->consent.load(), app::kConsentUnknown);

  // The queue file is a folder: the queue alone falls back to memory.
  kovrin::testing::TempDir other;
  fs::create_directories(other.path() / "telemetry-queue.db");
  lines.clear();
  state = setup_telemetry_stores(other.path(), print);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("[telemetry] 打开队列 DB 失败（" +
                                   (other.path() / "telemetry-queue.db").string() + "）："))
      << lines[0];
  EXPECT_TRUE(fs::exists(other.path() / "telemetry-history.db"));

  lines.clear();
  state = setup_telemetry_stores(std::unexpected(std::string("无目录")), print);
  EXPECT_EQ(lines,
            std::vector<std::string>{"[telemetry] 获取 app config 目录失败，用内存队列：无目录"});
  EXPECT_EQ(state->consent.load(), app::kConsentOff);
}

TEST(RunSetupStages, UnusableFolderGivesTheLinesInOrderAndEveryState) {
  SetupPaths paths;
  paths.config_dir = [] { return DirResult(std::unexpected(std::string("无目录"))); };
  paths.data_dir = paths.config_dir;
  paths.resource = [](std::string_view) { return DirResult(std::unexpected(std::string("无"))); };
  std::vector<std::string> lines;
  app::ManagedStates states;
  kovrin::testing::LogCapture logs;
  SetupOutcome out =
      run_setup_stages(states, paths, [&](std::string_view l) { lines.emplace_back(l); });
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[0].starts_with("[app_config] ")) << lines[0];
  EXPECT_EQ(lines[1], "[panic] 获取 app config 目录失败，跳过崩溃上报初始化：无目录");
  EXPECT_EQ(lines[2], "[telemetry] 获取 app config 目录失败，用内存队列：无目录");
  EXPECT_NE(states.get<app::TelemetryState>(), nullptr);
  EXPECT_EQ(states.get<app::TelemetryState>(), out.telemetry);
  EXPECT_EQ(states.get<app::PluginState>(), out.plugins);
  EXPECT_FALSE(out.plugins->dev_mode.load());
  std::vector<std::string> warned;
  for (const auto& r : logs.records())
    if (r.level == LogLevel::Warn) warned.push_back(r.message.substr(0, r.message.find("：")));
  EXPECT_EQ(warned, (std::vector<std::string>{
                        "[render_settings] 获取 app config 目录失败，保持默认 typst",
                        "[plugin] 获取 app_data_dir 失败，插件系统本次降级为空状态",
                        "[dev_mode] 获取 app_config_dir 失败，开发者模式降级为关闭"}));
}

// The window's stages in their places: deep links after the telemetry stages and before the
// plug-ins, the tray last; a deep link that starts the program already finds telemetry.
TEST(RunSetupStages, DeepLinksComeBeforeThePluginsAndTheTrayLast) {
  if (!in_fresh_process()) return;
  kovrin::testing::TempDir tmp;
  SetupPaths paths;
  paths.config_dir = [&] { return DirResult(tmp.path() / "config"); };
  paths.data_dir = [&] { return DirResult(tmp.path() / "data"); };
  paths.resource = [](std::string_view) { return DirResult(std::unexpected(std::string("无"))); };
  app::ManagedStates states;
  std::vector<std::string> seen;
  auto registered = [&](std::string stage) {
    seen.push_back(stage + (states.get<app::TelemetryState>() ? " telemetry" : "") +
                   (states.get<app::PluginState>() ? " plugins" : ""));
  };
  WindowSetupStages window;
  window.deep_links = [&] { registered("deep links:"); };
  window.tray = [&] { registered("tray:"); };
  kovrin::testing::LogCapture logs;
  run_setup_stages(
      states, paths, [](std::string_view) {}, window);
  EXPECT_EQ(seen, (std::vector<std::string>{"deep links: telemetry", "tray: telemetry plugins"}));
}

// A pipeline that does not start: the set-up says so with its own words and goes on.
TEST(RunSetupStages, LoggingThatDoesNotStartIsOneLineAndNoState) {
  SetupPaths paths;
  paths.config_dir = [] { return DirResult(std::unexpected(std::string("无目录"))); };
  paths.data_dir = paths.config_dir;
  paths.resource = [](std::string_view) { return DirResult(std::unexpected(std::string("无"))); };
  paths.start_logging = [] {
    return std::expected<app::logging::LoggingState, std::string>(
        std::unexpected(std::string("建日志目录 /x 失败：Permission denied")));
  };
  std::vector<std::string> lines;
  app::ManagedStates states;
  kovrin::testing::LogCapture logs;
  SetupOutcome out =
      run_setup_stages(states, paths, [&](std::string_view l) { lines.emplace_back(l); });
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0],
            "[logging::init] Kovrin tracing 日志管线初始化失败；已写 bootstrap 诊断：建日志目录 /x "
            "失败：Permission denied");
  EXPECT_EQ(out.logging, nullptr);
  EXPECT_EQ(states.get<app::logging::LoggingState>(), nullptr);
  EXPECT_NE(out.telemetry, nullptr);
}

}  // namespace
}  // namespace kovrin::shell
