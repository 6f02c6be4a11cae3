// The command errors that the pull and the conflict code build themselves.
#pragma once

#include <string>

#include "app/error/app_error.hpp"

namespace kovrin::app {

inline constexpr std::string_view kCloudSyncCommandKey = "errors.cloudSync.command";

// E-CMD-IO with the cloud sync command key and `detail`.
inline AppError sync_io_error(std::string detail) {
  return command_error("E-CMD-IO", kCloudSyncCommandKey, std::move(detail));
}

// The same error over a failure of the question store (recoded).
inline constexpr ErrorCoding kSyncIo = ErrorCoding::command("E-CMD-IO", kCloudSyncCommandKey);

}  // namespace kovrin::app
