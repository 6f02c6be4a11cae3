#include "app/dev_mode/dev_mode_records.hpp"

#include <gtest/gtest.h>

#include "app/testing/record_cases.hpp"

namespace kovrin::app {
namespace {

using testing::check_reads;

TEST(DevModeState, ReplyIsTheOneKeyObject) {
  EXPECT_EQ(serialize_dev_mode_state(false), R"({"enabled":false})");
  EXPECT_EQ(serialize_dev_mode_state(true), R"({"enabled":true})");
}

TEST(DevModeState, ReadsTheSettingsFile) {
  EXPECT_EQ(deserialize_dev_mode_file(R"({"since":"x","enabled":true})").value(),
            DevModeState{true});
  EXPECT_EQ(deserialize_dev_mode_file("[false]").value(), DevModeState{false});
  check_reads<DevModeState>(
      deserialize_dev_mode_file, nullptr,
      {
          {"{}", "missing field `enabled`"},
          {R"({"enabled":1})", "invalid type: integer `1`, expected a boolean"},
          {R"({"enabled":"true"})", "invalid type: string \"true\", expected a boolean"},
          {R"({"enabled":true,"enabled":false})", "duplicate field `enabled`"},
          {"[true,false]", "trailing characters"},
          {"true", "invalid type: boolean `true`, expected struct SettingsFile"},
      });
}

}  // namespace
}  // namespace kovrin::app
