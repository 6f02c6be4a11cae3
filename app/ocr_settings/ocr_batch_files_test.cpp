/*
 * Checks the extension test with a table of paths and the two done-file sets with real files in a
 * temporary directory, where one file is reached through a symlink and another is deleted before
 * the sets are built.
 */
#include "app/ocr_settings/ocr_batch_files.hpp"

#include <gtest/gtest.h>

#include "base/testing/temp_dir.hpp"

namespace kovrin::app {
namespace {

namespace fs = std::filesystem;

ImportBatchFile file(std::string path, BatchFileStatus status) {
  ImportBatchFile f;
  f.batch_id = "b1";
  f.file_path = std::move(path);
  f.status = status;
  return f;
}

TEST(IsOcrSourceFile, ByTheLastExtensionOfTheFileName) {
  struct Case {
    std::string path;
    bool source;
  };
  // Covers trailing "/" and "/.", names that are only a dot and an extension, and "a.pdf.bak",
  // where the last extension decides.
  const Case cases[] = {
      {"a.PDF", true},    {"scan.JPEG", true}, {"b.tar.png", true},  {"/x/y/第一页.jpg", true},
      {"dir.pdf/", true}, {"p.Jpg/.", true},   {".png", false},      {"a.", false},
      {"a.tif", false},   {"/x/..", false},    {"..", false},        {"", false},
      {"/", false},       {"pdf", false},      {"a.pdf.bak", false}, {"x/.jpeg", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_ocr_source_file(c.path), c.source) << c.path;
}

TEST(DoneBatchFiles, StoredAndCanonicalPathsOfDoneFilesOnly) {
  testing::TempDir dir;
  testing::write_file(dir.path() / "real" / "a.pdf", "%PDF");
  testing::write_file(dir.path() / "real" / "gone.pdf", "%PDF");
  // Makes the stored path "link/a.pdf" differ from its canonical form "real/a.pdf", so the two
  // functions must give different answers for one file.
  fs::create_directory_symlink(dir.path() / "real", dir.path() / "link");
  const std::string via_link = (dir.path() / "link" / "a.pdf").string();
  const std::string gone = (dir.path() / "real" / "gone.pdf").string();
  const std::vector<ImportBatchFile> files = {
      file(via_link, BatchFileStatus::Done),
      file(gone, BatchFileStatus::Done),
      file("relative/a.pdf", BatchFileStatus::Done),
      file((dir.path() / "real" / "pending.pdf").string(), BatchFileStatus::Pending),
      file((dir.path() / "real" / "a.pdf").string(), BatchFileStatus::Failed),
  };
  // The stored set still lists this path, since it never looks at the disk; the canonical set must
  // lose it.
  fs::remove(gone);
  EXPECT_EQ(done_batch_file_paths(files),
            (std::set<std::string>{via_link, gone, "relative/a.pdf"}));
  // One path is left of five: the deleted and the relative one drop out, and the last two are not
  // done. The expected value is made canonical too, as the temporary directory may itself lie
  // behind a symlink.
  EXPECT_EQ(done_batch_file_canonical_paths(files),
            (std::set<std::string>{fs::canonical(dir.path() / "real" / "a.pdf").string()}));
}

}  // namespace
}  // namespace kovrin::app
