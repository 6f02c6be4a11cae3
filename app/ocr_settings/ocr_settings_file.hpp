// A library's remembered OCR choice, `<library>/.index/ocr-settings.json`: read (retiring a
// stored choice of a service kind the program no longer offers, once, with a notice) and
// written whole. The file is a preference only; every OCR import names its provider itself.
//
//   auto s = kovrin::app::read_ocr_settings(root);   // or "解析 ocr-settings.json 失败：…"
//   s->active_provider = kovrin::app::OcrProvider{kovrin::app::OcrProviderKind::Mathpix};
//   kovrin::app::write_ocr_active_provider(root, *s);
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "app/commands/replies.hpp"

namespace kovrin::app {

// `<root>/.index/ocr-settings.json`.
std::filesystem::path ocr_settings_path(const std::filesystem::path& library_root);

// The settings; both fields absent when there is no file (nothing is created). A stored choice
// of an unknown kind is cleared, the file rewritten with null and the kind returned as
// `removed_provider_notice`; a notice stored in the file is never returned. Fails with
// "读取 ocr-settings.json 失败：…", "解析 ocr-settings.json 失败：…" (nothing written) or the
// rewrite's failure text.
std::expected<OcrSettings, std::string> read_ocr_settings(
    const std::filesystem::path& library_root);

// Replaces the file with {"active_provider": …} (two-space indentation, no final line break);
// the notice is never written. Fails with "创建 .index 目录失败：…", "序列化设置失败：…" or
// "原子写设置失败：…".
std::expected<void, std::string> write_ocr_active_provider(
    const std::filesystem::path& library_root, const OcrSettings& settings);

}  // namespace kovrin::app
