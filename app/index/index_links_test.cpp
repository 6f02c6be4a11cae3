// The scan's reader beside the index it writes: the walk passes links over, but the reader
// opens each file again by its name, which by then may name the index (a sync tool renaming a
// link or another file over a question file), and a hard link to the index is a regular file
// to the walk. Either is refused unread: a read of the index through a descriptor of our own,
// closed again, drops every lock the process's connections hold on it, and the next program to
// close the index deletes its write-ahead log under them.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/index/build.hpp"
#include "app/index/build_internal.hpp"
#include "app/index/queries.hpp"
#include "app/index/testing/held_index.hpp"
#include "app/index/testing/index_test_util.hpp"
#include "base/testing/temp_dir.hpp"
#include "src/question_files.hpp"

namespace kovrin::app {
namespace {

namespace fs = std::filesystem;
using test_support::describe;
using test_support::HeldDatabase;
using test_support::holds_database_bytes;
using test_support::kEveryPlant;
using test_support::Plant;
using test_support::PlantedAs;
using testutil::question;
using testutil::write_file;

std::string q(std::string_view id) {
  return question({"id: " + std::string(id)},
                  "\\begin{question}\n题 " + std::string(id) + "\n\\end{question}\n");
}

class ScanBesideTheIndex : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(root() / "items/kdb00001.q/source.kvq", q("kdb00001"));
    write_file(root() / "items/kdb00002.q/source.kvq", q("kdb00002"));
    auto built = build_index(root());
    ASSERT_TRUE(built.has_value()) << built.error().message;
    index.emplace(std::move(built->index));
    held.emplace(test_support::HeldDatabase::index_of(root()));
    ASSERT_TRUE(held->locks_seen_by_another_process());
  }

  fs::path root() const { return dir.path() / "lib"; }
  fs::path file() const { return root() / "items/kdb00001.q/source.kvq"; }

  std::string integrity() {
    auto c = Connection::open(root() / ".index/lib.db", {.create = false});
    if (!c) return c.error().message;
    return testutil::value(*c, "PRAGMA integrity_check");
  }

  kovrin::testing::TempDir dir;
  std::optional<LibIndex> index;  // the index the first scan made, held as the window holds it
  std::optional<HeldDatabase> held;
};

// The walk saw a regular file; then one of the index's files is renamed over it, and the reader
// opens the name. What it reads is the refusal, whichever way the index came there.
TEST_F(ScanBesideTheIndex, AFileSwappedForTheIndexBetweenTheWalkAndTheReadIsRefused) {
  for (const Plant& p : kEveryPlant) {
    SCOPED_TRACE(describe(p));
    fs::remove(file());  // the last turn's plant, never written through
    write_file(file(), q("kdb00001"));
    auto walked = walk_question_files(root());
    ASSERT_TRUE(walked.has_value());
    ASSERT_NE(std::find(walked->begin(), walked->end(), file()), walked->end())
        << ::testing::PrintToString(*walked);
    // Planted beside, then renamed over the walked name in one step, as a sync tool does.
    const fs::path beside = file().parent_path() / ".source.kvq.swap";
    held->plant(p, beside);
    fs::rename(beside, file());

    const build_internal::StoredStates stored;
    const fs::path lib = root();  // the reader keeps a reference to it
    build_internal::FileReader reader(*walked, lib, stored, IndexBuildOptions{.workers = 1});
    std::vector<build_internal::ReadFile> read;
    for (std::size_t i = 0; i < walked->size(); ++i) read.push_back(reader.take(i));
    for (std::size_t i = 0; i < walked->size(); ++i) {
      EXPECT_FALSE(holds_database_bytes(read[i].file.bytes)) << (*walked)[i];
      if ((*walked)[i] != file()) continue;
      EXPECT_EQ(read[i].kind, build_internal::ReadFile::Kind::Unreadable);
      EXPECT_EQ(read[i].error,
                file().string() + ": " +
                    (p.as == PlantedAs::link ? "是符号链接，拒绝打开"
                                             : "是数据库文件或数据库的日志文件，拒绝打开"));
    }
    EXPECT_TRUE(held->locks_seen_by_another_process());
  }
  EXPECT_EQ(integrity(), "ok");
}

// A real scan of a library in which a question file is the index under another name: a link
// is passed over by the walk; a hard link is a file the scan refuses by name, failing as for
// any file it cannot read, and the index keeps its locks, its log and its rows.
TEST_F(ScanBesideTheIndex, AScanOfALibraryHoldingTheIndexAsAQuestionFileReadsNothingOfIt) {
  for (const Plant& p : kEveryPlant) {
    SCOPED_TRACE(describe(p));
    held->plant(p, file());
    auto built = build_index(root());
    if (p.as == PlantedAs::link) {
      ASSERT_TRUE(built.has_value()) << built.error().message;
      EXPECT_TRUE(built->stats.invalid_utf8_files.empty());
      // The link is no question file: its question leaves the index, the other stays.
      auto counts = index_counts(built->index);
      ASSERT_TRUE(counts.has_value());
      EXPECT_EQ(counts->questions, 1);
    } else {
      ASSERT_FALSE(built.has_value());
      EXPECT_EQ(built.error().message,
                file().string() + ": 是数据库文件或数据库的日志文件，拒绝打开");
    }
    EXPECT_TRUE(held->locks_seen_by_another_process());
    EXPECT_TRUE(fs::exists(held->wal()));
  }
  fs::remove(file());
  write_file(file(), q("kdb00001"));
  auto again = build_index(root());
  ASSERT_TRUE(again.has_value()) << again.error().message;
  EXPECT_EQ(index_counts(again->index)->questions, 2);
  EXPECT_EQ(integrity(), "ok");
}

}  // namespace
}  // namespace kovrin::app
