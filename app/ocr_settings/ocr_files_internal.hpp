// Writing the library's small OCR files under `.index`.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kovrin::app::internal {

// Creates `<root>/.index` and replaces `name` in it with `text` atomically. The failures carry
// `mkdir_prefix` or `write_prefix` before the system's error text.
std::expected<void, std::string> write_ocr_file(const std::filesystem::path& library_root,
                                                std::string_view name, std::string_view text,
                                                std::string_view mkdir_prefix,
                                                std::string_view write_prefix);

}  // namespace kovrin::app::internal
