/*
 * Reads a file and sorts the outcome into text, absent or failed, so that a missing file can be
 * handled as a normal case.
 */
#include "app/ai_usage/files_internal.hpp"

#include <system_error>

#include "base/atomic_file.hpp"
#include "base/text.hpp"

namespace kovrin::app::internal {

std::expected<std::optional<std::string>, std::string> read_optional_text(
    const std::filesystem::path& path) {
  auto bytes = read_file_bytes(path);
  if (!bytes) {
    // Other read errors stay failures, so they are not mistaken for an absent file.
    if (bytes.error() == std::errc::no_such_file_or_directory) return std::nullopt;
    return std::unexpected(bytes.error().message());
  }
  if (!is_valid_utf8(*bytes))
    return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return std::optional<std::string>(std::move(*bytes));
}

}  // namespace kovrin::app::internal
