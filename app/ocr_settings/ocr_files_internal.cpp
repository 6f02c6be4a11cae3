#include "app/ocr_settings/ocr_files_internal.hpp"

#include <system_error>

#include "base/atomic_file.hpp"
#include "base/text.hpp"

namespace kovrin::app::internal {

std::expected<std::optional<std::string>, std::string> read_ocr_file(
    const std::filesystem::path& path) {
  auto bytes = read_file_bytes(path);
  if (!bytes) {
    if (bytes.error() == std::errc::no_such_file_or_directory) return std::nullopt;
    return std::unexpected(bytes.error().message());
  }
  if (!is_valid_utf8(*bytes))
    return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return std::optional<std::string>(std::move(*bytes));
}

std::expected<void, std::string> write_ocr_file(const std::filesystem::path& library_root,
                                                std::string_view name, std::string_view text,
                                                std::string_view mkdir_prefix,
                                                std::string_view write_prefix) {
  const auto dir = library_root / ".index";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(std::string(mkdir_prefix) + ec.message());
  if (auto w = write_file_atomic(dir / name, text); !w)
    return std::unexpected(std::string(write_prefix) + w.error().message());
  return {};
}

}  // namespace kovrin::app::internal
