// What the window's web view may load from local files (its asset protocol): the back end
// widens the scope by one folder with everything below it, or by single files it wrote or
// names to the interface. The window shell implements it; without a window nothing widens.
//
//   scope.allow_file("/home/t/缓存/rich-ab12.png");   // that file, not its folder
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace kovrin::app {

class AssetScope {
 public:
  virtual ~AssetScope() = default;
  virtual std::expected<void, std::string> allow_directory(const std::filesystem::path& dir) = 0;
  // One file the back end wrote where the interface asked (a figure in its render cache), or
  // that a reply names for the interface to show (an OCR candidate's page image): that file
  // alone, not the folder around it, which may be any folder.
  virtual std::expected<void, std::string> allow_file(const std::filesystem::path& file) = 0;
};

}  // namespace kovrin::app
