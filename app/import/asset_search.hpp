// Finding a question's image beside it during import: <folder>/<stem>.<extension> for each
// extension in turn.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kovrin::app {

// The files <folder>/<stem>.<extension> that exist as regular files (links followed), in the
// order of the extensions, found one at a time so a caller may stop at any match. Files that
// cannot be looked at are passed over.
class AssetSearch {
 public:
  AssetSearch(std::filesystem::path folder, std::string stem, std::vector<std::string> extensions);
  std::optional<std::filesystem::path> next();
  std::vector<std::filesystem::path> rest();  // every remaining match

 private:
  std::filesystem::path folder_;
  std::string stem_;
  std::vector<std::string> extensions_;
  std::size_t pos_ = 0;
};

AssetSearch find_asset_with_extension(const std::filesystem::path& folder, std::string_view stem,
                                      const std::vector<std::string>& extensions);

}  // namespace kovrin::app
