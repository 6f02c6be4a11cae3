/*
 * Reads and writes a library's stored OCR provider choice. Reading turns the file text into a JSON
 * document, retires an unknown provider kind inside that document, and then decodes it into
 * OcrSettings. When a kind was retired, the read also calls the writer, so reading can change the
 * disk. The writer builds its complete text in memory before it touches a file.
 */
#include "app/ocr_settings/ocr_settings_file.hpp"

#include "app/ocr_settings/ocr_files_internal.hpp"
#include "base/atomic_file.hpp"
#include "base/json/reader.hpp"

namespace kovrin::app {
namespace {

constexpr std::string_view kFileName = "ocr-settings.json";

constexpr auto kOptionalProvider = json::optional_of(kOcrProviderJson);
constexpr json::FieldDesc kSettingsFields[] = {
    json::field<&OcrSettings::active_provider>("active_provider", kOptionalProvider,
                                               {.has_default = true}),
    json::field<&OcrSettings::removed_provider_notice>("removed_provider_notice",
                                                       {.has_default = true}),
};
constexpr auto kSettingsFileJson = json::record<OcrSettings>("OcrSettings", kSettingsFields);

// Clears a stored choice whose kind the program no longer knows and gives that kind.
std::optional<std::string> retire_removed_provider(json::Value& document) {
  // An array document can still decode as settings, as [{"kind": "mathpix"}] does, but retirement
  // looks only into objects.
  if (!document.is_object()) return std::nullopt;
  json::Value* active = document.find("active_provider");
  if (!active || json::from_value(*active, kOcrProviderJson)) return std::nullopt;
  if (!active->is_object()) return std::nullopt;
  const json::Value* kind = active->find("kind");
  if (!kind || !kind->is_string()) return std::nullopt;
  const std::string& k = kind->as_string();
  // A known kind that gets this far failed to decode for another reason, such as custom without a
  // name. It stays in place so that the later decoding reports the error and the choice is not
  // wiped.
  if (k == "mineru_saas" || k == "mathpix" || k == "custom") return std::nullopt;
  // Copied first, because k refers into the value that the next line replaces.
  std::string retired = k;
  *active = json::Value(nullptr);
  return retired;
}

}  // namespace

std::filesystem::path ocr_settings_path(const std::filesystem::path& library_root) {
  return library_root / ".index" / kFileName;
}

std::expected<OcrSettings, std::string> read_ocr_settings(
    const std::filesystem::path& library_root) {
  auto text = read_optional_utf8_file(ocr_settings_path(library_root));
  if (!text) return std::unexpected("读取 ocr-settings.json 失败：" + text.error());
  if (!*text) return OcrSettings{};
  auto document = json::parse(**text, json::RepeatedKey::refuse);
  if (!document) return std::unexpected("解析 ocr-settings.json 失败：" + document.error().text());
  // Has to run before the decoding below, which would refuse the unknown kind.
  std::optional<std::string> retired = retire_removed_provider(*document);
  auto settings = json::from_value(*document, kSettingsFileJson);
  if (!settings) return std::unexpected("解析 ocr-settings.json 失败：" + settings.error().text());
  // Drops a notice that came from the file; only a retirement in this same read may set one.
  settings->removed_provider_notice.reset();
  if (retired) {
    // If the rewrite fails, the old kind is still stored and the next read tries again.
    if (auto w = write_ocr_active_provider(library_root, *settings); !w)
      return std::unexpected(std::move(w.error()));
    settings->removed_provider_notice = std::move(*retired);
  }
  return std::move(*settings);
}

std::expected<void, std::string> write_ocr_active_provider(
    const std::filesystem::path& library_root, const OcrSettings& settings) {
  std::string text;
  json::Writer w(text, json::Layout::pretty);
  w.begin_object();
  w.key("active_provider");
  if (settings.active_provider) {
    serialize_ocr_provider(w, *settings.active_provider);
  } else {
    w.null();
  }
  w.end_object();
  if (auto done = w.finish(); !done)
    return std::unexpected("序列化设置失败：" + done.error().message);
  return internal::write_ocr_file(library_root, kFileName, text, "创建 .index 目录失败：",
                                  "原子写设置失败：");
}

}  // namespace kovrin::app
