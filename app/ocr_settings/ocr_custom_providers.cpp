/*
 * Reads and writes a library's list of custom OCR services as one JSON file. Loading goes through
 * parsing, dropping retired entries, decoding the rest and recomputing idents, and it calls the
 * save function only if something was dropped. Any failure ends the load with a prefixed text, so
 * callers never get a partial list. Nothing here locks the file, so a load followed by a save
 * replaces whatever was written in between.
 */
#include "app/ocr_settings/ocr_custom_providers.hpp"

#include "app/ocr_settings/ocr_files_internal.hpp"
#include "app/ocr_settings/ocr_ident.hpp"
#include "base/atomic_file.hpp"
#include "base/json/reader.hpp"
#include "base/log.hpp"

namespace kovrin::app {
namespace {

constexpr std::string_view kFileName = "ocr-custom-providers.json";
constexpr std::string_view kLogTarget = "kovrin_local_lib::ocr::custom_provider";

// The order here is the order of keys in the file and of values in the array form, so moving a
// line changes both.
constexpr json::FieldDesc kConfigFields[] = {
    json::field<&OcrCustomProviderConfig::name>("name"),
    json::field<&OcrCustomProviderConfig::ident>("ident"),
    json::field<&OcrCustomProviderConfig::base_url>("base_url"),
    json::field<&OcrCustomProviderConfig::api_format>("api_format", kOcrApiFormatJson),
};

// Only the object form is recognised; an array entry with the retired protocol goes on to
// decoding.
bool is_retired(const json::Value& element) {
  if (!element.is_object()) return false;
  const json::Value* format = element.find("api_format");
  return format && format->is_string() && format->as_string() == "aliyun_duguang";
}

}  // namespace

constexpr json::Type<OcrCustomProviderConfig> kOcrCustomProviderConfigJson =
    json::record<OcrCustomProviderConfig>("OcrCustomProviderConfig", kConfigFields);
constexpr json::Type<std::vector<OcrCustomProviderConfig>> kOcrCustomProviderListJson =
    json::list_of(kOcrCustomProviderConfigJson);

std::filesystem::path ocr_custom_providers_path(const std::filesystem::path& library_root) {
  return library_root / ".index" / kFileName;
}

std::expected<std::vector<OcrCustomProviderConfig>, std::string> load_ocr_custom_providers(
    const std::filesystem::path& library_root) {
  auto text = read_optional_utf8_file(ocr_custom_providers_path(library_root));
  if (!text) return std::unexpected("读取 OCR custom provider 失败：" + text.error());
  // No file is a normal state and differs from an empty file, whose text goes to the parser.
  if (!*text) return std::vector<OcrCustomProviderConfig>{};
  auto document = json::parse(**text, json::RepeatedKey::refuse);
  if (!document)
    return std::unexpected("解析 OCR custom provider 失败：" + document.error().text());
  // Elements stay undecoded at first, because the record decoder would reject a retired protocol
  // and fail the whole list.
  auto elements = json::from_value(*document, json::list_of(json::kValue));
  if (!elements)
    return std::unexpected("解析 OCR custom provider 失败：" + elements.error().text());

  bool dropped = false;
  std::vector<OcrCustomProviderConfig> list;
  for (const json::Value& element : *elements) {
    if (is_retired(element)) {
      dropped = true;
      continue;
    }
    auto config = json::from_value(element, kOcrCustomProviderConfigJson);
    if (!config) return std::unexpected("解析 OCR custom provider 失败：" + config.error().text());
    list.push_back(std::move(*config));
  }
  for (auto& config : list) {
    // The name decides because keys are stored under the ident derived from it.
    std::string ident = ocr_provider_ident({OcrProviderKind::Custom, config.name});
    if (ident != config.ident) {
      log_warn(kLogTarget, "[ocr::custom_provider] 配置里 ident 与 name 不一致（" + config.ident +
                               " vs 由 name 推出的 " + ident + "），以 name 为准");
      config.ident = std::move(ident);
    }
  }
  // This runs after the idents are corrected, so the rewritten file carries them too. If the
  // rewrite fails, the load fails.
  if (dropped) {
    if (auto saved = save_ocr_custom_providers(library_root, list); !saved)
      return std::unexpected(std::move(saved.error()));
  }
  return list;
}

std::expected<void, std::string> save_ocr_custom_providers(
    const std::filesystem::path& library_root, const std::vector<OcrCustomProviderConfig>& list) {
  auto text = json::to_text(list, kOcrCustomProviderListJson, json::Layout::pretty);
  if (!text) return std::unexpected("序列化 OCR custom provider 失败：" + text.error().message);
  return internal::write_ocr_file(library_root, kFileName, *text, "建 .index 目录失败：",
                                  "原子写 OCR custom provider 失败：");
}

void warn_ocr_custom_cleanup_failed(std::string_view what,
                                    const std::expected<void, std::string>& result) {
  if (result) return;
  log_warn(kLogTarget,
           "[ocr::custom_provider] 清 " + std::string(what) + " 失败：" + result.error());
}

}  // namespace kovrin::app
