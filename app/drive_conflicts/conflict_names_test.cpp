/*
 * Checks the name rules on literal strings alone, with no files on disk. Tables of cases cover the
 * canonical partners and the splitting of names, and single checks cover sibling paths,
 * root-relative paths and the media extensions.
 */
#include "app/drive_conflicts/conflict_names.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kovrin::app {
namespace {

// Each id goes through both functions, so one row can show them differing: "a/abc (conflict)" has
// a question partner but no media partner, having no extension to keep.
struct CanonicalCase {
  std::string id;
  std::optional<std::string> question;  // canonical_rel_for_copy
  std::optional<std::string> asset;     // canonical_rel_for_asset_copy
};

TEST(ConflictNames, CanonicalPartnersOfIds) {
  const CanonicalCase cases[] = {
      {"items/a.q/题目 (冲突副本).kvq", "items/a.q/题目.kvq", "items/a.q/题目.kvq"},
      {"题目 (冲突副本).kvq", "题目.kvq", "题目.kvq"},
      {"x/photo (conflicted copy).PNG", "x/photo.kvq", "x/photo.PNG"},
      {"x\\y\\photo (Case Conflict).jpg", "x/y/photo.kvq", "x/y/photo.jpg"},
      {"abc (1).kvq", std::nullopt, std::nullopt},
      {"a/abc (conflict)", "a/abc.kvq", std::nullopt},  // no extension: the whole name is the stem
      {"a/b (x) (conflict).kvq", "a/b (x).kvq", "a/b (x).kvq"},
      {".png", std::nullopt, std::nullopt},
  };
  for (const CanonicalCase& c : cases) {
    EXPECT_EQ(canonical_rel_for_copy(c.id), c.question) << c.id;
    EXPECT_EQ(canonical_rel_for_asset_copy(c.id), c.asset) << c.id;
  }
}

TEST(ConflictNames, FileNamePartsFollowTheOneRule) {
  struct Case {
    std::string path, name, stem;
    std::optional<std::string> ext;
  };
  // Only the last full stop splits, as "x.tar.gz" shows, and neither a leading one nor the name
  // ".." yields an extension.
  const Case cases[] = {
      {"a/b/photo (conflict).PNG", "photo (conflict).PNG", "photo (conflict)", "PNG"},
      {".png", ".png", ".png", std::nullopt},
      {"dir\\noext", "noext", "noext", std::nullopt},
      {"a/..", "..", "..", std::nullopt},
      {"x.tar.gz", "x.tar.gz", "x.tar", "gz"},
  };
  for (const Case& c : cases) {
    const FileNameParts parts = file_name_parts(c.path);
    EXPECT_EQ(parts.name, c.name) << c.path;
    EXPECT_EQ(parts.stem, c.stem) << c.path;
    EXPECT_EQ(parts.ext, c.ext) << c.path;
  }
}

TEST(ConflictNames, SiblingAndRelativePaths) {
  // Backslashes in the folder part come out as "/", and a name without a folder gets no leading
  // separator.
  EXPECT_EQ(sibling_rel_path("a\\b\\c.kvq", "d.kvq"), "a/b/d.kvq");
  EXPECT_EQ(sibling_rel_path("c.kvq", "d.kvq"), "d.kvq");
  EXPECT_EQ(rel_path_with_slashes("/lib", "/lib/items/a.q/x.kvq"), "items/a.q/x.kvq");
  EXPECT_EQ(rel_path_with_slashes("/lib", "/lib"), "");
  // A sibling folder whose name begins with the root's name is not under it.
  EXPECT_EQ(rel_path_with_slashes("/lib", "/library/x.kvq"), "/library/x.kvq");
}

TEST(ConflictNames, AssetExtensionsAreComparedLowerCased) {
  EXPECT_TRUE(is_conflict_asset_extension("PNG"));
  EXPECT_TRUE(is_conflict_asset_extension("m4v"));
  // Question files are no media, so their extension is refused here; their copies are found by
  // another walk.
  EXPECT_FALSE(is_conflict_asset_extension("kvq"));
  EXPECT_FALSE(is_conflict_asset_extension(""));
}

}  // namespace
}  // namespace kovrin::app
