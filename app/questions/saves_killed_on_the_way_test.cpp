// A save killed before each call by which it changes a file of the question (in the question's
// folder, its backups and its quarantine): whichever call it dies before, the text it was
// replacing is in the question's file or whole in a backup, no backup is cut or empty, and the
// next save goes through, sweeps what the killed one left and keeps what it replaces as the newest
// backup. The save runs in a process of its own with the disk shim preloaded
// (testing/disk_shim.c), which counts those calls and kills the process before the n-th; n rises
// until a save gets through without meeting it.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/index/build.hpp"
#include "app/index/lib_db.hpp"
#include "app/library/library_commands.hpp"
#include "app/questions/save_source.hpp"
#include "app/questions/testing/question_library.hpp"
#include "base/testing/rerun.hpp"
#include "base/testing/temp_dir.hpp"

namespace kovrin::app {
namespace {

namespace fs = std::filesystem;
using kovrin::testing::read_file;
using kovrin::testing::write_file;
using testing::item_path;
using testing::question_source;

constexpr const char* kLibraryVariable = "KOVRIN_KILLED_SAVE_LIBRARY";
// As many older backups as a question keeps, so that the save prunes one too.
constexpr int kKeptBackups = 20;

std::string older_text(int i) { return question_source("q-1", fmt::format("第 {} 个旧版本", i)); }

// The names in `folder`, sorted (none for a missing folder).
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

// The texts of the question's backups (files named as backups), oldest name first.
std::vector<std::string> backup_texts(const fs::path& root) {
  std::vector<std::string> out;
  for (const std::string& name : names_in(question_backup_dir(root, "q-1")))
    if (name.size() == 24 && name.ends_with(".kvq") && is_backup_stamp(name.substr(0, 20)))
      out.push_back(read_file(question_backup_dir(root, "q-1") / name));
  return out;
}

TEST(SavesKilledOnTheWay, TheReplacedTextIsInTheFileOrWholeInABackup) {
  const std::string replaced = question_source("q-1", "被替换的题干");
  const std::string saving = question_source("q-1", "新保存的题干");
  if (kovrin::testing::in_rerun()) {
    // The save the test kills on its way.
    const fs::path root = std::getenv(kLibraryVariable);
    auto index = open_library_index(root);
    ASSERT_TRUE(index.has_value()) << index.error().message;
    auto saved = save_question_source(root, "q-1", saving, *index);
    ASSERT_TRUE(saved.has_value()) << fmt_app_error(saved.error());
    return;
  }

  // With as many older backups as are kept, so that the save prunes one; and with none, so that
  // it makes the backup folder.
  for (const int older : {kKeptBackups, 0}) {
    SCOPED_TRACE(fmt::format("{} older backups", older));
    std::set<std::string> whole = {replaced};
    for (int i = 0; i < older; ++i) whole.insert(older_text(i));
    int kills = 0;
    for (int at = 1;; ++at) {
      ASSERT_LT(at, 100) << "the save never got through";
      SCOPED_TRACE(fmt::format("killed before change {}", at));
      kovrin::testing::TempDir dir;  // a folder of its own each time, as a fresh start sweeps it
      auto made = create_library_at(dir.path().string(), "库", "数学", "高中", false);
      ASSERT_TRUE(made.has_value()) << fmt_app_error(made.error());
      const fs::path root = made->path;
      write_file(root / item_path("q-1"), replaced);
      for (int i = 0; i < older; ++i)
        write_file(question_backup_file(root, "q-1", fmt::format("{:020}", 1000000000 + i)),
                   older_text(i));
      ASSERT_TRUE(build_index(root).has_value());

      const std::string index = (root / ".index").string();
      std::vector<std::pair<std::string, std::string>> env = {
          {"LD_PRELOAD", KOVRIN_DISK_SHIM},
          {"KOVRIN_SHIM_CHANGES_UNDER",
           (root / "items/q-1.q").string() + ":" + index + "/backup:" + index + "/corrupt"},
          {"KOVRIN_SHIM_KILL_AT", std::to_string(at)},
          {kLibraryVariable, root.string()}};
#if defined(__SANITIZE_ADDRESS__)
      // A sanitizer build refuses a preloaded library ahead of its runtime unless told not to.
      const char* asan = std::getenv("ASAN_OPTIONS");
      env.emplace_back("ASAN_OPTIONS", std::string(asan ? asan : "") + (asan && *asan ? ":" : "") +
                                           "verify_asan_link_order=0");
#endif
      const auto run = kovrin::testing::rerun_current_test({}, env);
      const bool got_through = run.passed();
      if (!got_through) {
        ASSERT_EQ(run.exit_code, 128 + SIGKILL) << run.output;
        ++kills;
      }

      const std::string in_file = read_file(root / item_path("q-1"));
      ASSERT_TRUE(in_file == replaced || in_file == saving) << "the file is cut:\n" << in_file;
      const std::vector<std::string> texts = backup_texts(root);
      for (const std::string& t : texts)
        EXPECT_TRUE(whole.contains(t)) << "a cut or empty backup:\n" << t << "\n" << run.output;
      if (in_file == saving) {
        // The text it replaced is kept, as the newest backup.
        ASSERT_FALSE(texts.empty()) << run.output;
        EXPECT_EQ(texts.back(), replaced) << run.output;
      }
      if (got_through) {
        EXPECT_EQ(in_file, saving);
        EXPECT_EQ(texts.size(), static_cast<std::size_t>(std::min(older + 1, kKeptBackups)));
        // Each call a save makes to change these files was met once, and none let the replaced
        // text go: its new text, its backup and their names and flushes, the pruning.
        EXPECT_GE(kills, 8);
        std::printf(
            "a save beside %d older backups was killed before each of its %d changes of "
            "the question's files\n",
            older, kills);
        break;
      }

      // The next save goes through over what the killed one left, and leaves no temporary file.
      auto index_now = open_library_index(root);
      ASSERT_TRUE(index_now.has_value()) << index_now.error().message;
      const std::string next = question_source("q-1", "再一次保存");
      auto saved = save_question_source(root, "q-1", next, *index_now);
      ASSERT_TRUE(saved.has_value()) << fmt_app_error(saved.error());
      ASSERT_TRUE(saved->backup_path.has_value());
      EXPECT_EQ(read_file(*saved->backup_path), in_file);
      EXPECT_EQ(read_file(root / item_path("q-1")), next);
      const std::vector<std::string> after = backup_texts(root);
      ASSERT_FALSE(after.empty());
      EXPECT_EQ(after.back(), in_file);
      EXPECT_EQ(names_in(root / "items/q-1.q"), std::vector<std::string>{"source.kvq"});
      for (const std::string& name : names_in(question_backup_dir(root, "q-1")))
        EXPECT_TRUE(name.size() == 24 && name.ends_with(".kvq")) << name << " is left";
    }
  }
}

}  // namespace
}  // namespace kovrin::app
