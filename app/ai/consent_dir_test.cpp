/*
 * Exercises two set-once folder cells through their public functions: reading an empty cell gives
 * an error, the first fill wins, and a second fill returns false and leaves the value alone.
 */
#include "app/ai/consent_dir.hpp"

#include <gtest/gtest.h>

#include "app/app_config/config_dir.hpp"

namespace kovrin::app {
namespace {

// Both cells are process-wide and set once, so each is exercised by exactly one test.
TEST(ConfigDirCells, AiConsentDirIsUnsetThenKeepsFirstFill) {
  // This read has to come before the first fill: nothing empties the cell again, so a repeat in
  // the same process fails here.
  auto before = ai_consent_dir();
  ASSERT_FALSE(before.has_value());
  EXPECT_EQ(before.error(), "AI 同意目录未初始化");
  EXPECT_TRUE(set_ai_consent_dir("cfg"));
  EXPECT_FALSE(set_ai_consent_dir("other"));
  ASSERT_TRUE(ai_consent_dir().has_value());
  EXPECT_EQ(*ai_consent_dir(), std::filesystem::path("cfg"));
}

TEST(ConfigDirCells, AppConfigDirIsUnsetThenKeepsFirstFill) {
  auto before = app_config_dir();
  ASSERT_FALSE(before.has_value());
  EXPECT_EQ(before.error(), "app config 目录未初始化");
  EXPECT_TRUE(set_app_config_dir("/abs/cfg"));
  EXPECT_FALSE(set_app_config_dir("/abs/other"));
  ASSERT_TRUE(app_config_dir().has_value());
  EXPECT_EQ(*app_config_dir(), std::filesystem::path("/abs/cfg"));
}

}  // namespace
}  // namespace kovrin::app
