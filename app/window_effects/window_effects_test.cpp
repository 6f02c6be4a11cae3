/*
 * Checks how a window gets its native backdrop and page class, and how the last reported theme is
 * remembered, using a fake window that records what it is asked to do. window_sync_theme stores a
 * theme and applies it, current_theme reads it back, and on_main_page_load applies the stored
 * theme again after a load. Failures are observed as warnings in a log capture, which has to exist
 * before the call under test.
 */
#include "app/window_effects/window_effects.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "base/testing/log_capture.hpp"

namespace kovrin::app {
namespace {

// The two lists count different things: backdrops gets an entry for an attempt even when it fails,
// while scripts gets one only when the evaluation succeeds.
struct FakeWindow : ThemedWindow {
  bool backdrop_ok = true;
  bool script_ok = true;
  std::vector<bool> backdrops;  // the variants asked for, dark = true
  std::vector<std::string> scripts;
  std::expected<void, std::string> apply_backdrop(bool dark) override {
    backdrops.push_back(dark);
    if (!backdrop_ok) return std::unexpected("no material here");
    return {};
  }
  std::expected<void, std::string> evaluate_script(std::string_view s) override {
    if (!script_ok) return std::unexpected("view gone");
    scripts.emplace_back(s);
    return {};
  }
};

std::vector<std::string> warnings(const kovrin::testing::LogCapture& logs) {
  std::vector<std::string> out;
  for (const auto& r : logs.records()) {
    if (r.level == LogLevel::Warn) out.push_back(r.message);
  }
  return out;
}

TEST(ApplyNativeMaterial, MarksThePageOnlyWhenTheBackdropWorked) {
  // In the second row the script would have succeeded, so zero scripts shows that a failed
  // backdrop stops the work before the page is touched. In the third row the script is tried and
  // refused, which shows in the warning and not in the list.
  const struct {
    bool backdrop_ok, script_ok;
    std::size_t scripts;
    std::vector<std::string> warnings;
  } cases[] = {
      {true, true, 1, {}},
      {false,
       true,
       0,
       {"[window_effects] apply_mica 失败（Windows 10 上预期会失败）：no material here"}},
      {true, false, 0, {"[window_effects] native-vibrancy class 注入失败：view gone"}},
  };
  for (const auto& c : cases) {
    FakeWindow w;
    w.backdrop_ok = c.backdrop_ok;
    w.script_ok = c.script_ok;
    kovrin::testing::LogCapture logs;
    apply_native_material(w, true);
    EXPECT_EQ(w.scripts.size(), c.scripts);
    if (c.scripts) {
      EXPECT_EQ(w.scripts[0], "document.documentElement.classList.add('native-vibrancy')");
    }
    EXPECT_EQ(warnings(logs), c.warnings);
  }
}

TEST(WindowSyncTheme, StateFollowsEveryReportEvenWhenTheMaterialFails) {
  NativeThemeState state;
  FakeWindow w;
  w.backdrop_ok = false;
  kovrin::testing::LogCapture logs;
  EXPECT_EQ(current_theme(state), NativeTheme::Light);
  window_sync_theme(state, w, true);
  EXPECT_EQ(current_theme(state), NativeTheme::Dark);
  window_sync_theme(state, w, false);
  EXPECT_EQ(current_theme(state), NativeTheme::Light);
  EXPECT_EQ(w.backdrops, (std::vector<bool>{true, false}));
  EXPECT_TRUE(w.scripts.empty());
  EXPECT_EQ(warnings(logs).size(), 2u);  // one per attempt
}

TEST(OnMainPageLoad, OnlyTheFinishedMainPageReappliesTheLastTheme) {
  NativeThemeState state;
  FakeWindow main;
  window_sync_theme(state, main, true);
  // The sync above has already applied the material once; clearing the records leaves only what
  // the page loads cause.
  main.backdrops.clear();
  main.scripts.clear();

  on_main_page_load("main", PageLoadEvent::Started, &main, &state);
  on_main_page_load("import-web-1", PageLoadEvent::Finished, &main, &state);
  EXPECT_TRUE(main.backdrops.empty());

  on_main_page_load("main", PageLoadEvent::Finished, &main, &state);
  EXPECT_EQ(main.backdrops, std::vector<bool>{true});  // a reload after "dark" stays dark
  EXPECT_EQ(main.scripts.size(), 1u);

  // The state still holds dark at this point, so the light request can come only from the null
  // state pointer.
  on_main_page_load("main", PageLoadEvent::Finished, &main, nullptr);  // no state: light
  EXPECT_EQ(main.backdrops.back(), false);
}

TEST(OnMainPageLoad, MissingMainWindowIsAWarning) {
  kovrin::testing::LogCapture logs;
  on_main_page_load("main", PageLoadEvent::Finished, nullptr, nullptr);
  EXPECT_EQ(warnings(logs), std::vector<std::string>{
                                "[window_effects] 未找到 label=\"main\" 的主窗口，跳过原生材质"});
}

TEST(NativeThemeState, PoisonedLockIsReadAndWrittenAllTheSame) {
  NativeThemeState state;
  FakeWindow w;
  window_sync_theme(state, w, true);
  try {
    // The exception unwinds while the guard is held, which is what poisons the lock.
    auto held = state.theme.lock();
    throw 1;
  } catch (int) {
  }
  ASSERT_TRUE(state.theme.is_poisoned());
  EXPECT_EQ(current_theme(state), NativeTheme::Dark);
  window_sync_theme(state, w, false);
  EXPECT_EQ(current_theme(state), NativeTheme::Light);
}

}  // namespace
}  // namespace kovrin::app
