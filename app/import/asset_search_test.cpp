#include "app/import/asset_search.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "base/testing/temp_dir.hpp"

namespace kovrin::app {
namespace {
namespace fs = std::filesystem;

void touch(const fs::path& p, std::string_view content = "x") {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

TEST(AssetSearch, RegularFilesInExtensionOrder) {
  testing::TempDir dir;
  const fs::path d = dir.path();
  const std::vector<std::string> exts = {"png", "jpg", "jpeg", "pdf"};
  touch(d / "a.jpg");
  touch(d / "a.png");
  fs::create_directories(d / "b.png");  // a folder does not count
  touch(d / "target.bin");
  fs::create_symlink(d / "target.bin", d / "b.jpg");   // a link to a file counts
  fs::create_symlink(d / "missing.bin", d / "b.pdf");  // a dangling link does not
  touch(d / "figs" / "c.jpeg");

  struct Case {
    std::string stem;
    std::vector<fs::path> found;
  } cases[] = {
      {"a", {d / "a.png", d / "a.jpg"}},
      {"b", {d / "b.jpg"}},
      {"figs/c", {d / "figs" / "c.jpeg"}},
      {"none", {}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(find_asset_with_extension(d, c.stem, exts).rest(), c.found) << c.stem;

  auto search = find_asset_with_extension(d, "a", exts);
  EXPECT_EQ(search.next(), d / "a.png");
  EXPECT_EQ(search.next(), d / "a.jpg");
  EXPECT_EQ(search.next(), std::nullopt);
}

}  // namespace
}  // namespace kovrin::app
