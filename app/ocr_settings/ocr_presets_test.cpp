/*
 * Fixes the catalogue from three sides: the exact bytes of the JSON reply, the rules its entries
 * keep, and the configuration each provider choice resolves to. The expected reply comes from a
 * data file, so a change to any entry has to be made there as well.
 */
#include "app/ocr_settings/ocr_presets.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "app/ocr_settings/ocr_commands.hpp"
#include "base/testing/temp_dir.hpp"

namespace kovrin::app {
namespace {

// The fixture is typed from the catalogue table, independently of the code.
std::string fixture() {
  // Found through the source directory macro, not through the working directory of the test run.
  return testing::read_file(std::filesystem::path(KOVRIN_SOURCE_DIR) /
                            "app/ocr_settings/testdata/presets.json");
}

TEST(OcrProviderPresets, ListPresetsReplyIsTheCatalogueByteForByte) {
  auto reply = respond_ocr_presets(ocr_list_presets());
  ASSERT_TRUE(reply);
  // Tells a fixture without content apart from a real mismatch in the next check.
  ASSERT_FALSE(fixture().empty());
  EXPECT_EQ(*reply, fixture());
}

TEST(OcrProviderPresets, ExactlyOneDefaultAndOnlyTheTemplateIsCustom) {
  auto presets = ocr_provider_presets();
  // Has to stop the test on failure, because entries 0 and 2 are indexed below.
  ASSERT_EQ(presets.size(), 3u);
  int defaults = 0;
  // Counts over the whole list, so a second default fails just as a missing one does.
  for (const auto& p : presets) defaults += p.is_default ? 1 : 0;
  EXPECT_EQ(defaults, 1);
  EXPECT_TRUE(presets[0].is_default);
  EXPECT_EQ(presets[2].execution, OcrExecution::Custom);
  EXPECT_FALSE(presets[2].needs_api_key);
  EXPECT_EQ(presets[2].ident, "custom:custom");
}

TEST(OcrProviderPresets, BuiltinConfigOfEachChoice) {
  struct Case {
    OcrProvider provider;
    std::optional<OcrProviderConfig> config;
  };
  const Case cases[] = {
      {{OcrProviderKind::MineruSaas, ""},
       OcrProviderConfig{"mineru_saas", std::nullopt, OcrApiFormat::MineruCompatible,
                         OcrExecution::Cloud}},
      {{OcrProviderKind::Mathpix, ""},
       OcrProviderConfig{"mathpix", std::nullopt, OcrApiFormat::Mathpix, OcrExecution::Cloud}},
      // Only the template's own name finds a catalogue entry among custom choices.
      {{OcrProviderKind::Custom, "Custom"},
       OcrProviderConfig{"custom:custom", std::nullopt, OcrApiFormat::MineruCompatible,
                         OcrExecution::Custom}},
      {{OcrProviderKind::Custom, "本地 MinerU"}, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(builtin_ocr_provider_config(c.provider), c.config) << c.provider.name;
}

}  // namespace
}  // namespace kovrin::app
