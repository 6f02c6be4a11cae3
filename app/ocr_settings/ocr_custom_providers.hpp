// A library's own OCR services (a local or self-hosted MinerU, any service speaking the MinerU
// or Mathpix protocol), kept as a list in `<library>/.index/ocr-custom-providers.json`. Keys
// never enter the file; they live in the credential store under the provider's identifier.
//
//   auto list = kovrin::app::load_ocr_custom_providers(root);   // or "解析 OCR custom provider
//   失败：…" list->push_back({"本地 MinerU", "custom:mineru", "http://127.0.0.1:8000",
//                    kovrin::app::OcrApiFormat::MineruCompatible});
//   kovrin::app::save_ocr_custom_providers(root, *list);
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "app/ocr/ocr_records.hpp"
#include "base/json/codec.hpp"

namespace kovrin::app {

struct OcrCustomProviderConfig {
  std::string name;
  std::string ident;  // recomputed from `name` on every load
  std::string base_url;
  OcrApiFormat api_format = OcrApiFormat::MineruCompatible;

  friend bool operator==(const OcrCustomProviderConfig&, const OcrCustomProviderConfig&) = default;
};

// The four keys in field order, every one required on reading (any order, further keys
// ignored, a repeated key refused), or an array of the four values.
extern const json::Type<OcrCustomProviderConfig> kOcrCustomProviderConfigJson;
extern const json::Type<std::vector<OcrCustomProviderConfig>> kOcrCustomProviderListJson;

// `<root>/.index/ocr-custom-providers.json`.
std::filesystem::path ocr_custom_providers_path(const std::filesystem::path& library_root);

// The list in file order; empty when there is no file (nothing is created). Entries of the
// retired protocol "aliyun_duguang" are dropped and the file is rewritten without them; an
// ident that disagrees with its name is logged and replaced (on disk at the next save). Fails
// with "读取 OCR custom provider 失败：…", "解析 OCR custom provider 失败：…" (nothing written) or
// the rewrite's failure text.
std::expected<std::vector<OcrCustomProviderConfig>, std::string> load_ocr_custom_providers(
    const std::filesystem::path& library_root);

// Replaces the whole file (two-space indentation, "[]" for none, no final line break). Fails
// with "建 .index 目录失败：…", "序列化 OCR custom provider 失败：…" or "原子写 OCR custom provider
// 失败：…".
std::expected<void, std::string> save_ocr_custom_providers(
    const std::filesystem::path& library_root, const std::vector<OcrCustomProviderConfig>& list);

// Logs "[ocr::custom_provider] 清 <what> 失败：<error>" when `result` failed.
void warn_ocr_custom_cleanup_failed(std::string_view what,
                                    const std::expected<void, std::string>& result);

}  // namespace kovrin::app
