// Pieces shared by the ingest and store sources of this module only.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "app/media_store/media_ingest.hpp"

namespace kovrin::app::internal {

MediaIngestError io_failure(MediaIngestError::Kind kind, int err, std::string detail);
MediaIngestError errno_failure(MediaIngestError::Kind kind, int err);

// Copies the bytes of `source` into a new or truncated `target` (links not followed), flushed
// to disk; the errno of the failing step.
std::expected<void, int> copy_file_to(const std::filesystem::path& source,
                                      const std::filesystem::path& target);

// rename(2); the errno on failure.
std::expected<void, int> rename_onto(const std::filesystem::path& from,
                                     const std::filesystem::path& to);

}  // namespace kovrin::app::internal
