// An asset scope for tests: it records, in order, the files and folders the back end lets the
// window show, and allows them all. One thread at a time.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "app/asset_scope/asset_scope.hpp"

namespace kovrin::app::test_support {

class RecordingScope final : public AssetScope {
 public:
  std::vector<std::filesystem::path> files;
  std::vector<std::filesystem::path> dirs;
  std::expected<void, std::string> allow_file(const std::filesystem::path& file) override {
    files.push_back(file);
    return {};
  }
  std::expected<void, std::string> allow_directory(const std::filesystem::path& dir) override {
    dirs.push_back(dir);
    return {};
  }
};

}  // namespace kovrin::app::test_support
