#include "app/import/asset_search.hpp"

#include <system_error>
#include <utility>

namespace kovrin::app {
namespace fs = std::filesystem;

AssetSearch::AssetSearch(fs::path folder, std::string stem, std::vector<std::string> extensions)
    : folder_(std::move(folder)), stem_(std::move(stem)), extensions_(std::move(extensions)) {}

std::optional<fs::path> AssetSearch::next() {
  while (pos_ < extensions_.size()) {
    fs::path candidate = folder_ / (stem_ + "." + extensions_[pos_++]);
    std::error_code ec;
    fs::file_status st = fs::status(candidate, ec);  // follows links
    if (!ec && fs::is_regular_file(st)) return candidate;
  }
  return std::nullopt;
}

std::vector<fs::path> AssetSearch::rest() {
  std::vector<fs::path> out;
  while (auto p = next()) out.push_back(std::move(*p));
  return out;
}

AssetSearch find_asset_with_extension(const fs::path& folder, std::string_view stem,
                                      const std::vector<std::string>& extensions) {
  return AssetSearch(folder, std::string(stem), extensions);
}

}  // namespace kovrin::app
