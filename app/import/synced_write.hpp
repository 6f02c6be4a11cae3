// Writing a new file that must not exist yet, flushed to disk before the call returns.
//
//   if (auto r = kovrin::app::write_file_synced(path, bytes); !r)
//     if (r.error() == std::errc::file_exists) …
//
// The file is created with create-new semantics (a file or link already at the path fails
// with "file exists" and is left alone), written in full, flushed and closed. The write is not
// atomic: a reader may see the file while it is being written. By default a file this call
// created is kept when a later step fails; `OnFailure::remove_created` removes it instead (only
// while the path still names the file this call created). Failures are errno values in
// std::generic_category.
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace kovrin::app {

enum class OnFailure { keep_partial, remove_created };

std::expected<void, std::error_code> write_file_synced(
    const std::filesystem::path& path, std::string_view bytes,
    OnFailure on_failure = OnFailure::keep_partial);

}  // namespace kovrin::app
