// A device of the multi-device sync tests: its library folder, its own per-user data folder
// (where its sync state lives) and its device id.
//
//   Device b{dir / "libB", dir / "dataB", "dev-B"};
//   run_cloud_sync_pull({b.host(), client, &pull_report_work, &media_push_report_work}, …);
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "app/cloud_sync/sync_db.hpp"
#include "app/error/app_error.hpp"

namespace kovrin::app::test_support {

struct Device {
  std::filesystem::path root;
  std::filesystem::path data;
  std::string id;
  SyncDbHost host() const {
    return {[d = data]() -> std::expected<std::filesystem::path, std::string> { return d; },
            [i = id]() -> std::expected<std::string, AppError> { return i; }};
  }
};

}  // namespace kovrin::app::test_support
