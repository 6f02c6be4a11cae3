// Pieces shared by the ingest and store sources of this module only.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "app/media_store/media_ingest.hpp"
#include "base/unique_fd.hpp"

namespace kovrin::app::internal {

MediaIngestError io_failure(MediaIngestError::Kind kind, int err, std::string detail);
MediaIngestError errno_failure(MediaIngestError::Kind kind, int err);

// `source` open for reading, unless it is a database of the process or of `library` (none
// given: of the process only); Read with the refusal's or the system's text.
std::expected<UniqueFd, MediaIngestError> open_source(const std::filesystem::path& source,
                                                      const std::filesystem::path& library);

// Copies the bytes of `source` (open_source) into a new or truncated `target` (links not
// followed), flushed to disk; Read for the source, Write with the errno of a failing write.
std::expected<void, MediaIngestError> copy_file_to(const std::filesystem::path& source,
                                                   const std::filesystem::path& target,
                                                   const std::filesystem::path& library);

// rename(2); the errno on failure.
std::expected<void, int> rename_onto(const std::filesystem::path& from,
                                     const std::filesystem::path& to);

}  // namespace kovrin::app::internal
