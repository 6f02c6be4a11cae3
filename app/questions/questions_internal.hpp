// Pieces the question store's writers share.
#pragma once

#include <string>
#include <system_error>

namespace kovrin::app::internal {

// The file error code of a failed write: E-FILE-LOCKED for access denied, E-FILE-DISKFULL for
// a full disk or quota, E-FILE-WRITE for anything else.
std::string write_failure_code(const std::error_code& ec);

}  // namespace kovrin::app::internal
