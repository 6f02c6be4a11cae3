// A save's two reads of library files with the library's index held as the desktop holds it:
// the pictures its text names (the check of where the text now lies) and the question file it
// replaces. A link or a hard link to the index or to one of its journals in either place must
// be refused unread: a read of the index through a descriptor of our own, closed again, drops
// every lock the index's connections hold on it, and the next program to close the index then
// deletes its write-ahead log under them.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "app/index/testing/held_index.hpp"
#include "app/questions/save_source.hpp"
#include "app/questions/testing/question_library.hpp"
#include "base/testing/temp_dir.hpp"

namespace kovrin::app {
namespace {

namespace fs = std::filesystem;
using test_support::describe;
using test_support::holds_database_bytes;
using test_support::kEveryPlant;
using test_support::Plant;
using test_support::PlantedAs;
using testing::item_path;
using testing::question_source;

class SaveBesideTheIndex : public testing::QuestionLibrary {};

// The save names a picture that is the index under another name: it is saved (a picture is a
// warning, never a refusal), and its warning says what the file is instead of reading it.
TEST_F(SaveBesideTheIndex, APictureThatIsTheIndexIsNamedAsADatabaseAndNeverRead) {
  put("kdb00001", question_source("kdb00001"));
  scan();
  auto held = test_support::HeldDatabase::index_of(root);
  ASSERT_TRUE(held.locks_seen_by_another_process());
  const fs::path picture = root / "items/kdb00001.q/assets/db.png";
  const std::string text = question_source("kdb00001", "如图 \\includegraphics{db.png}");
  for (const Plant& p : kEveryPlant) {
    SCOPED_TRACE(describe(p));
    held.plant(p, picture);
    auto saved = save_question_source(root, "kdb00001", text, index());
    ASSERT_TRUE(saved.has_value()) << fmt_app_error(saved.error());
    ASSERT_EQ(saved->lint_warnings.size(), 1u);
    const LintItem& w = saved->lint_warnings[0];
    EXPECT_EQ(w.rule, "V-ASSET-EXIST");
    EXPECT_NE(w.message.find("`db.png`（是数据库文件或数据库的日志文件，不是图片"),
              std::string::npos)
        << w.message;
    EXPECT_TRUE(held.locks_seen_by_another_process());
  }
  const auto raws = live_raws("kdb00001");
  ASSERT_EQ(raws.size(), 1u);
  EXPECT_NE(raws[0].find("如图 \\includegraphics{db.png}"), std::string::npos) << raws[0];
}

// The question's file became the index under its name after the scan: the save's read of the
// text it replaces refuses it, and nothing is written over it or backed up from it.
TEST_F(SaveBesideTheIndex, AQuestionFileThatBecameTheIndexIsRefusedUnread) {
  const std::string before = question_source("kdb00001");
  put("kdb00001", before);
  scan();
  auto held = test_support::HeldDatabase::index_of(root);
  ASSERT_TRUE(held.locks_seen_by_another_process());
  const fs::path file = root / item_path("kdb00001");
  for (const Plant& p : kEveryPlant) {
    SCOPED_TRACE(describe(p));
    held.plant(p, file);
    auto saved =
        save_question_source(root, "kdb00001", question_source("kdb00001", "新题干"), index());
    ASSERT_FALSE(saved.has_value());
    const std::string said = fmt_app_error(saved.error());
    EXPECT_NE(said.find("读 items/kdb00001.q/source.kvq 失败："), std::string::npos) << said;
    EXPECT_NE(said.find(p.as == PlantedAs::link ? "是符号链接，拒绝打开"
                                                : "是数据库文件或数据库的日志文件，拒绝打开"),
              std::string::npos)
        << said;
    EXPECT_FALSE(holds_database_bytes(said));
    EXPECT_TRUE(held.locks_seen_by_another_process());
    // The plant is where it was: no text was renamed over it.
    std::error_code ec;
    EXPECT_EQ(fs::symlink_status(file, ec).type() == fs::file_type::symlink,
              p.as == PlantedAs::link);
    EXPECT_TRUE(fs::equivalent(file, held.file(p.file), ec));
  }
  EXPECT_TRUE(backups("kdb00001").empty());
  const auto raws = live_raws("kdb00001");
  ASSERT_EQ(raws.size(), 1u);
  EXPECT_EQ(raws[0].find("新题干"), std::string::npos) << raws[0];
}

}  // namespace
}  // namespace kovrin::app
