#include "app/index/index_readers.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/index/queries.hpp"
#include "app/index/testing/index_test_util.hpp"

namespace kovrin::app {
namespace {

namespace fs = std::filesystem;
using testutil::question;

// The library-relative file of question `qid`, or "-" when the index does not know it.
std::string file_of(LibIndex& index, const std::string& qid) {
  auto found = src_file_of_qid(index, qid);
  EXPECT_TRUE(found) << found.error();
  return found && *found ? **found : "-";
}

class IndexReaders : public ::testing::Test {
 protected:
  // Writes question `qid` and indexes it through a writing handle of its own.
  void add(const std::string& qid) {
    const std::string rel = "items/" + qid + ".q/source.kvq";
    const std::string text = question({"id: " + qid}, "\\begin{question}\n题\n\\end{question}\n");
    testutil::write_file(dir.path() / rel, text);
    LibIndex writer = testutil::open_or_die(dir.path());
    std::vector<std::string> texts;
    push_if_question_source(text, texts);
    ASSERT_TRUE(reindex_file(writer, dir.path() / rel, rel, text, texts));
  }
  kovrin::testing::TempDir dir;
};

// A first call on a library without an index makes it as a writer's opening does; every handle
// is read-only, and a kept handle sees what writers commit after it was opened.
TEST_F(IndexReaders, KeptHandlesAreReadOnlyAndSeeLaterCommits) {
  LibraryIndexReaders readers(dir.path());
  {
    auto lease = readers.acquire();
    ASSERT_TRUE(lease) << lease.error();
    EXPECT_TRUE(fs::is_regular_file(dir.path() / ".index" / "lib.db"));
    EXPECT_TRUE(index_is_read_only(lease->index()));
    EXPECT_EQ(file_of(lease->index(), "q1"), "-");
  }
  add("q1");
  auto lease = readers.acquire();
  ASSERT_TRUE(lease) << lease.error();
  EXPECT_EQ(readers.idle(), 0u);  // the kept handle is the one leased
  EXPECT_EQ(file_of(lease->index(), "q1"), "items/q1.q/source.kvq");
  auto write = testutil::open_or_die(dir.path());
  EXPECT_FALSE(index_is_read_only(write));
}

// Calls at once get handles of their own; no more than `keep` wait idle afterwards.
TEST_F(IndexReaders, ConcurrentLeasesHoldTheirOwnHandlesAndAFewAreKept) {
  add("q1");
  LibraryIndexReaders readers(dir.path(), 3);
  std::vector<LibraryIndexReaders::Lease> leases;
  for (int i = 0; i < 5; ++i) {
    auto lease = readers.acquire();
    ASSERT_TRUE(lease) << lease.error();
    for (auto& other : leases) EXPECT_NE(&other.index(), &lease->index());
    leases.push_back(std::move(*lease));
  }
  EXPECT_EQ(readers.idle(), 0u);
  leases.clear();
  EXPECT_EQ(readers.idle(), 3u);
  auto again = readers.acquire();
  ASSERT_TRUE(again);
  EXPECT_EQ(readers.idle(), 2u);
}

// A rebuild removes the index files and makes new ones: the next call reads the new index,
// and a handle of the old file that comes back afterwards is not kept.
TEST_F(IndexReaders, AReplacedIndexFileIsOpenedAgain) {
  add("old");
  LibraryIndexReaders readers(dir.path());
  auto first = readers.acquire();
  ASSERT_TRUE(first) << first.error();
  std::optional<LibraryIndexReaders::Lease> held(std::move(*first));
  ASSERT_EQ(file_of(held->index(), "old"), "items/old.q/source.kvq");
  {
    auto idle = readers.acquire();  // a second handle, kept idle
    ASSERT_TRUE(idle);
  }
  ASSERT_EQ(readers.idle(), 1u);

  struct Case {
    std::string what;
    std::function<void()> replace;
  } cases[] = {
      {"removed and made again",
       [&] {
         for (const char* name : {"lib.db", "lib.db-wal", "lib.db-shm"})
           fs::remove(dir.path() / ".index" / name);
         fs::remove_all(dir.path() / "items");
         add("new1");
       }},
      {"replaced whole by another library's",
       [&] {
         kovrin::testing::TempDir other;
         {
           LibIndex built = testutil::open_or_die(other.path());
           const std::string rel = "items/new2.q/source.kvq";
           const std::string text =
               question({"id: new2"}, "\\begin{question}\n题\n\\end{question}\n");
           testutil::write_file(other.path() / rel, text);
           std::vector<std::string> texts;
           push_if_question_source(text, texts);
           ASSERT_TRUE(reindex_file(built, other.path() / rel, rel, text, texts));
         }
         // As a careful copy does: the log of the file it replaces goes first.
         for (const char* name : {"lib.db-wal", "lib.db-shm"})
           fs::remove(dir.path() / ".index" / name);
         fs::rename(other.path() / ".index" / "lib.db", dir.path() / ".index" / "lib.db");
       }},
  };
  std::string latest;
  for (const Case& c : cases) {
    c.replace();
    latest = c.what == cases[0].what ? "new1" : "new2";
    auto lease = readers.acquire();
    ASSERT_TRUE(lease) << c.what << ": " << lease.error();
    EXPECT_EQ(file_of(lease->index(), latest), "items/" + latest + ".q/source.kvq") << c.what;
    EXPECT_EQ(file_of(lease->index(), "old"), "-") << c.what;
  }
  held.reset();  // a handle of the first file
  EXPECT_EQ(readers.idle(), 1u);
  auto lease = readers.acquire();
  ASSERT_TRUE(lease);
  EXPECT_EQ(file_of(lease->index(), "new2"), "items/new2.q/source.kvq");
}

// Where the index cannot be opened, the call fails as a call that opened it itself fails.
TEST_F(IndexReaders, AFailureIsTheOneOfTheWritersOpening) {
  const fs::path root = dir.path() / "lib";
  fs::create_directories(root);
  { std::ofstream(root / ".index") << "not a folder"; }
  LibraryIndexReaders readers(root);
  auto lease = readers.acquire();
  ASSERT_FALSE(lease);
  auto direct = open_library_index(root);
  ASSERT_FALSE(direct);
  EXPECT_EQ(lease.error().message, direct.error().message);
  EXPECT_EQ(readers.idle(), 0u);
}

}  // namespace
}  // namespace kovrin::app
