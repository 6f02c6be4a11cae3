// A Word document the teacher picked that is the open library's index under another name (a
// link, a hard link, to the index or one of its journals): refused before anything of it is
// read, with the index held as the desktop holds it. A read of the index through a descriptor
// of our own, closed again, drops every lock the index's connections hold on it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "app/import_pipeline/testing/pipeline_fixture.hpp"
#include "app/import_word/word_import.hpp"
#include "app/index/build.hpp"
#include "app/index/testing/held_index.hpp"
#include "base/testing/fake_credential_store.hpp"
#include "base/testing/temp_dir.hpp"

namespace kovrin::app {
namespace {

namespace fs = std::filesystem;
using test_support::describe;
using test_support::kEveryPlant;
using test_support::Plant;

TEST(WordImportBesideTheIndex, APickedDocumentThatIsTheIndexIsRefusedUnread) {
  kovrin::testing::TempDir lib, downloads;
  auto built = build_index(lib.path());
  ASSERT_TRUE(built.has_value()) << built.error().message;
  SearchState search;
  **search.lock() = std::move(built->index);
  auto held = test_support::HeldDatabase::index_of(lib.path());
  ASSERT_TRUE(held.locks_seen_by_another_process());
  testing::RecordingApp app;
  kovrin::testing::FakeCredentialStore store;
  const fs::path picked = downloads.path() / "picked.docx";
  for (const Plant& p : kEveryPlant) {
    SCOPED_TRACE(describe(p));
    held.plant(p, picked);
    auto got = import_word_document(lib.path(), picked.string(), std::nullopt, std::nullopt,
                                    std::string("sk-test"), search, app, {}, store);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(fmt_app_error(got.error()), "E-CMD-IMPORT-WORD_PARSE: 读 " + picked.string() +
                                              " 失败：拒绝打开 " + picked.string() +
                                              "：它是数据库文件或数据库的日志文件");
    EXPECT_TRUE(held.locks_seen_by_another_process());
  }
  EXPECT_TRUE(app.progress().empty());
  EXPECT_FALSE(fs::exists(lib.path() / ".pending-import"));
}

}  // namespace
}  // namespace kovrin::app
