/*
 * Builds the catalogue of built-in OCR choices and describes its JSON form. Each entry goes
 * through one helper that derives the identifier from the provider, so catalogue lookups and
 * stored keys agree on the same name. A lookup builds the catalogue anew, compares identifiers and
 * copies the match into a configuration without a base address. No state is kept between calls.
 */
#include "app/ocr_settings/ocr_presets.hpp"

#include "app/ocr_settings/ocr_ident.hpp"

namespace kovrin::app {
namespace {

constexpr json::VariantDesc kExecutions[] = {
    json::unit_variant("cloud", "Cloud"),
    json::unit_variant("custom", "Custom"),
};

// The order of these lines is the key order of the JSON reply, which the presets test compares
// byte for byte.
constexpr json::FieldDesc kPresetFields[] = {
    json::field<&OcrProviderPreset::provider>("provider", kOcrProviderJson),
    json::field<&OcrProviderPreset::ident>("ident"),
    json::field<&OcrProviderPreset::label>("label"),
    json::field<&OcrProviderPreset::region>("region"),
    json::field<&OcrProviderPreset::execution>("execution", kOcrExecutionJson),
    json::field<&OcrProviderPreset::api_format>("api_format", kOcrApiFormatJson),
    json::field<&OcrProviderPreset::needs_api_key>("needs_api_key"),
    json::field<&OcrProviderPreset::is_default>("is_default"),
    json::field<&OcrProviderPreset::supports_math>("supports_math"),
    json::field<&OcrProviderPreset::supports_tables>("supports_tables"),
    json::field<&OcrProviderPreset::cost_hint>("cost_hint"),
    json::field<&OcrProviderPreset::note>("note"),
};

OcrProviderPreset preset(OcrProvider provider, std::string label, std::string region,
                         OcrExecution execution, OcrApiFormat format, bool needs_api_key,
                         bool is_default, bool supports_math, bool supports_tables,
                         std::string cost_hint, std::string note) {
  // Must come before the provider is moved into the result: a moved-from name could be empty, and
  // a custom entry would then get another identifier.
  std::string ident = ocr_provider_ident(provider);
  return {std::move(provider), std::move(ident), std::move(label),     std::move(region),
          execution,           format,           needs_api_key,        is_default,
          supports_math,       supports_tables,  std::move(cost_hint), std::move(note)};
}

}  // namespace

// The header's extern declarations give these constants external linkage; constexpr alone would
// keep them local to this source file.
constexpr json::Type<OcrExecution> kOcrExecutionJson =
    json::enumeration<OcrExecution>("OcrExecution", kExecutions);
constexpr json::Type<OcrProviderPreset> kOcrProviderPresetJson =
    json::record<OcrProviderPreset>("OcrProviderPreset", kPresetFields);
constexpr json::Type<std::vector<OcrProviderPreset>> kOcrProviderPresetListJson =
    json::list_of(kOcrProviderPresetJson);

std::vector<OcrProviderPreset> ocr_provider_presets() {
  std::vector<OcrProviderPreset> out;
  // The four flags are, in order: key needed, default, math, tables.
  out.push_back(preset({OcrProviderKind::MineruSaas, ""}, "MinerU SaaS", "国内",
                       OcrExecution::Cloud, OcrApiFormat::MineruCompatible, true, true, true, true,
                       "约 ¥0.005-0.01/页", "默认 OCR 引擎，数学公式和版面还原优先。"));
  out.push_back(preset({OcrProviderKind::Mathpix, ""}, "Mathpix", "国际", OcrExecution::Cloud,
                       OcrApiFormat::Mathpix, true, false, true, false, "约 $0.005/张",
                       "数学公式和 LaTeX 输出最准，国际服务。"));
  // The name decides the identifier: "Custom" gives "custom:custom", the one custom identifier a
  // catalogue lookup can find.
  out.push_back(preset({OcrProviderKind::Custom, "Custom"}, "自定义", "用户配置",
                       OcrExecution::Custom, OcrApiFormat::MineruCompatible, false, false, true,
                       true, "用户负责", "含用户本地 MinerU：填 baseURL 后直连本机或自管服务。"));
  return out;
}

std::optional<OcrProviderConfig> preset_provider_config(std::string_view ident) {
  for (auto& p : ocr_provider_presets()) {
    // The whole identifier must match, so "custom:mineru" finds nothing although the MinerU cloud
    // entry exists as "mineru_saas".
    if (p.ident == ident)
      return OcrProviderConfig{p.ident, std::nullopt, p.api_format, p.execution};
  }
  return std::nullopt;
}

std::optional<OcrProviderConfig> builtin_ocr_provider_config(const OcrProvider& provider) {
  return preset_provider_config(ocr_provider_ident(provider));
}

}  // namespace kovrin::app
