/*
 * Creates the library's `.index` directory if needed and then replaces one file in it, returning
 * failures as text with the caller's prefix.
 */
#include "app/ocr_settings/ocr_files_internal.hpp"

#include <system_error>

#include "base/atomic_file.hpp"
#include "base/text.hpp"

namespace kovrin::app::internal {

std::expected<void, std::string> write_ocr_file(const std::filesystem::path& library_root,
                                                std::string_view name, std::string_view text,
                                                std::string_view mkdir_prefix,
                                                std::string_view write_prefix) {
  const auto dir = library_root / ".index";
  std::error_code ec;
  // An existing directory is no error, and the error code overload reports failures without
  // throwing.
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(std::string(mkdir_prefix) + ec.message());
  // The atomic write needs the directory to exist, so it comes second.
  if (auto w = write_file_atomic(dir / name, text); !w)
    return std::unexpected(std::string(write_prefix) + w.error().message());
  return {};
}

}  // namespace kovrin::app::internal
