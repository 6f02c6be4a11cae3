// The built-in catalogue of OCR services (MinerU cloud, Mathpix, the template of a user-defined
// service) and the resolved configuration of one OCR service.
//
//   for (const auto& p : kovrin::app::ocr_provider_presets()) show(p.label, p.is_default);
//   auto c = kovrin::app::builtin_ocr_provider_config({kovrin::app::OcrProviderKind::Mathpix});
//   // c->name "mathpix", no base_url, format mathpix, execution cloud
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/ocr/ocr_records.hpp"
#include "base/json/codec.hpp"

namespace kovrin::app {

// Whether the system talks to a known hosted service or to the user's own configuration.
enum class OcrExecution { Cloud, Custom };

struct OcrProviderPreset {
  OcrProvider provider;
  std::string ident;  // ocr_provider_ident(provider), computed when the catalogue is built
  std::string label;
  std::string region;
  OcrExecution execution = OcrExecution::Cloud;
  OcrApiFormat api_format = OcrApiFormat::MineruCompatible;
  bool needs_api_key = false;
  bool is_default = false;
  bool supports_math = false;
  bool supports_tables = false;
  std::string cost_hint;
  std::string note;

  friend bool operator==(const OcrProviderPreset&, const OcrProviderPreset&) = default;
};

// The settings of one OCR service, as recognition needs them.
struct OcrProviderConfig {
  std::string name;                     // the provider's identifier
  std::optional<std::string> base_url;  // custom providers only; the built-ins use their own
  OcrApiFormat api_format = OcrApiFormat::MineruCompatible;
  OcrExecution execution = OcrExecution::Cloud;

  friend bool operator==(const OcrProviderConfig&, const OcrProviderConfig&) = default;
};

extern const json::Type<OcrExecution> kOcrExecutionJson;  // "cloud", "custom"
// Twelve keys in field order; the provider compact, the formats as plain strings.
extern const json::Type<OcrProviderPreset> kOcrProviderPresetJson;
extern const json::Type<std::vector<OcrProviderPreset>> kOcrProviderPresetListJson;

// The three entries, newly built on every call: MinerU SaaS (the only default), Mathpix,
// 自定义 (provider Custom "Custom", identifier "custom:custom").
std::vector<OcrProviderPreset> ocr_provider_presets();

// The configuration of the catalogue entry whose identifier is `ident`: that ident, no base
// address, the entry's format and execution. None when the catalogue has no such entry.
std::optional<OcrProviderConfig> preset_provider_config(std::string_view ident);

// preset_provider_config of the provider's identifier. For a custom choice this finds only the
// catalogue's template entry ("Custom"); resolution takes custom choices from the library's
// custom providers instead.
std::optional<OcrProviderConfig> builtin_ocr_provider_config(const OcrProvider& provider);

}  // namespace kovrin::app
