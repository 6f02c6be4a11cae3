/*
 * Pins the exact JSON text written for the setting and what the reader accepts or refuses, down to
 * the wording of its errors.
 */
#include "app/render_settings/render_settings_records.hpp"

#include <gtest/gtest.h>

#include "app/testing/record_cases.hpp"

namespace kovrin::app {
namespace {

using testing::check_reads;

TEST(RenderSettings, ReplyIsTheOneKeyObject) {
  EXPECT_EQ(serialize_render_settings("typst"), R"({"engine":"typst"})");
  EXPECT_EQ(serialize_render_settings("xelatex"), R"({"engine":"xelatex"})");
}

TEST(RenderSettings, ReadsTheSettingsFile) {
  EXPECT_EQ(deserialize_render_settings_file(R"({"engine":"xelatex","x":[1]})").value(),
            (RenderSettings{"xelatex"}));
  // A record can also be read from an array that lists the field values in order, so this gives
  // the same result as {"engine":"typst"}.
  EXPECT_EQ(deserialize_render_settings_file(R"(["typst"])").value(), (RenderSettings{"typst"}));
  // Each pair is an input and its expected error; a repeated known key is refused, although
  // unknown keys are skipped.
  check_reads<RenderSettings>(
      deserialize_render_settings_file, nullptr,
      {
          {"{}", "missing field `engine`"},
          {R"({"engine":1})", "invalid type: integer `1`, expected a string"},
          {R"({"engine":"typst","engine":"xelatex"})", "duplicate field `engine`"},
          {"[]", "invalid length 0, expected struct SettingsFile with 1 element"},
          {R"("typst")", "invalid type: string \"typst\", expected struct SettingsFile"},
      });
}

}  // namespace
}  // namespace kovrin::app
