/*
 * Runs the folder commands against a real library in a temporary directory and checks replies,
 * folders.json and the index separately. The helpers read the file and the mirror table directly,
 * so a command's reply is not the only evidence of what it did. Refusals are checked by code and
 * detail, often together with the unchanged bytes of the file. Later tests break the file, the
 * write or the index on purpose, edit from several threads and push the tree to its depth limit.
 */
#include "app/folder_commands/folder_commands.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <thread>

#include "app/commands/replies.hpp"
#include "app/index/lib_db.hpp"
#include "app/index/testing/index_conn.hpp"
#include "app/library/folder_tree.hpp"
#include "app/library/library_commands.hpp"
#include "app/library/testing/library_fixtures.hpp"
#include "base/clock.hpp"
#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "base/testing/file_size_limit.hpp"

namespace kovrin::app {
namespace {

namespace fs = std::filesystem;
using testing::as_command;
using testing::read_file;
using testing::write_file;

// The command's reply text, as the interface receives it.
std::string compact(const FolderTree& tree) { return respond_folder_tree(tree).value(); }

// Every test starts from a new library without folders. The helpers work on ids where names could
// be ambiguous, and on names where a readable picture of the tree is wanted.
class FolderCommands : public ::testing::Test {
 protected:
  // A failed assertion here ends the set-up, and GoogleTest then skips the test body, so `lib` is
  // set whenever a test runs.
  void SetUp() override {
    auto made = create_library_at(dir.path().string(), "库", "数学", "高中", false);
    ASSERT_TRUE(made.has_value()) << fmt_app_error(made.error());
    lib = made->path;
  }

  fs::path file() const { return fs::path(lib) / "folders.json"; }

  // Top-level folder ids with their items and children: "a[q1](b) c".
  std::string shape() {
    // Reads the file instead of calling folder_tree, so the picture shows what was stored.
    auto tree = read_folders_json(lib);
    EXPECT_TRUE(tree.has_value());
    // A std::function because the lambda calls itself for the children.
    std::function<std::string(const std::vector<FolderNode>&)> walk =
        [&](const std::vector<FolderNode>& fs) {
          std::string out;
          for (const auto& f : fs) {
            if (!out.empty()) out += " ";
            out += f.name;
            if (!f.items.empty()) {
              out += "[";
              // The comma goes before every item but the first: q1 and q2 give "[q1,q2]".
              for (std::size_t i = 0; i < f.items.size(); ++i) out += (i ? "," : "") + f.items[i];
              out += "]";
            }
            if (!f.children.empty()) out += "(" + walk(f.children) + ")";
          }
          return out;
        };
    return walk(tree->folders);
  }

  // Creates a folder named `name` (top level or below `parent`) and gives its id.
  std::string make(const std::string& name, std::optional<std::string> parent = std::nullopt) {
    // The id is found by comparing the tree before and after the call, which needs no knowledge of
    // where the new folder was placed.
    auto before = read_folders_json(lib);
    auto reply = folder_create(lib, parent, name);
    EXPECT_TRUE(reply.has_value()) << (reply ? "" : fmt_app_error(reply.error()));
    auto tree = read_folders_json(lib);
    std::vector<std::string> ids;
    std::function<void(const std::vector<FolderNode>&)> walk = [&](const auto& fs) {
      for (const auto& f : fs) {
        ids.push_back(f.id);
        walk(f.children);
      }
    };
    walk(tree->folders);
    std::vector<std::string> old;
    // After the swap `old` holds the ids read after the creation, and `ids` is empty and takes
    // those from before. With A present and B just made, `old` is {A, B} and `ids` is {A}, so the
    // loop returns B.
    std::swap(ids, old);
    walk(before->folders);
    for (const auto& id : old)
      if (std::find(ids.begin(), ids.end(), id) == ids.end()) return id;
    // Reached when no new folder appeared, for example after a refused creation.
    return "";
  }

  // The mirror rows as "folder:qid", sorted.
  std::vector<std::string> members() {
    // Opens the index anew on each call and queries the table itself, so the rows seen are those
    // the command left behind. Sorting makes the result comparable whatever the insertion order.
    auto index = open_library_index(lib);
    EXPECT_TRUE(index.has_value());
    auto st = testing_conn(*index).prepare(
        "SELECT folder_id || ':' || qid FROM folder_members ORDER BY folder_id, qid");
    std::vector<std::string> out;
    while (*st->step()) out.push_back(*st->read_text(0));
    return out;
  }

  // Adds a mirror row that folders.json knows nothing of, so that a test can tell the two sources
  // apart.
  void insert_member(const std::string& folder, const std::string& qid) {
    auto index = open_library_index(lib);
    ASSERT_TRUE(index.has_value());
    auto st =
        testing_conn(*index).prepare("INSERT INTO folder_members(folder_id, qid) VALUES (?1, ?2)");
    ASSERT_TRUE(st->bind_text(1, folder) && st->bind_text(2, qid));
    ASSERT_TRUE(st->execute().has_value());
  }

  testing::TempDir dir;
  std::string lib;
};

TEST_F(FolderCommands, EveryCommandRefusesAPathThatIsNoLibrary) {
  const fs::path plain = dir.path() / "plain";
  fs::create_directories(plain);
  const std::string p = plain.string();
  // Drops the value and keeps the error, because the commands return different types and must fit
  // one function type in the table below.
  auto error_of = [](const auto& r) -> std::expected<void, AppError> {
    if (r) return {};
    return std::unexpected(r.error());
  };
  // Stored as lambdas so that each command runs inside the loop, next to its checks.
  const std::vector<std::function<std::expected<void, AppError>()>> calls = {
      [&] { return error_of(folder_tree(p)); },
      [&] { return error_of(folder_create(p, std::nullopt, "n")); },
      [&] { return error_of(folder_rename(p, "a", "n")); },
      [&] { return error_of(folder_move(p, "a", std::nullopt)); },
      [&] { return error_of(folder_delete(p, "a")); },
      [&] { return error_of(folder_add_question(p, "a", "q")); },
      [&] { return error_of(folder_remove_question(p, "a", "q")); },
      [&] { return error_of(folder_set_question_folders(p, "q", {})); },
      [&] { return error_of(folders_of_question(p, "q")); },
  };
  for (const auto& call : calls) {
    auto r = call();
    ASSERT_FALSE(r.has_value());
    const auto& e = as_command(r.error());
    EXPECT_EQ(e.code, "E-CMD-NOT-LIBRARY-ROOT");
    EXPECT_EQ(e.message_key, "errors.cmd.notLibraryRoot");
    EXPECT_EQ(e.detail, "路径不是已登记的题库根目录（缺 .kovrinlib 标记），拒绝扫描：" + p);
  }
  // The refused commands must not leave a file or an index in a folder that is no library.
  EXPECT_TRUE(fs::is_empty(plain));
}

TEST_F(FolderCommands, TreeOfALibraryWithoutTheFileIsEmptyAndCreatesNothing) {
  // The default tree carries the current time, so the clock is fixed to make the whole reply
  // comparable.
  kovrin::ScopedFakeClock clock(1740816309000);
  auto reply = folder_tree(lib);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(compact(*reply),
            R"({"schema":"0.2","modificationTime":"2025-03-01T08:05:09Z","folders":[]})");
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(FolderCommands, CreateAppendsAtTheTopOrBelowAParent) {
  kovrin::ScopedFakeClock clock(1740816309000);
  // Two folders with the same name and one with an empty name: none of these is refused.
  const std::string a = make("代数");
  const std::string b = make("代数");
  const std::string c = make("", a);
  EXPECT_EQ(a.size(), 13u);
  EXPECT_NE(a, b);
  // The empty name of the child shows as a pair of brackets with nothing inside.
  EXPECT_EQ(shape(), "代数() 代数");

  // One second later, so the time in the reply can only come from this call.
  clock.set(1740816310000);
  auto reply = folder_create(lib, c, "深");
  ASSERT_TRUE(reply.has_value());
  // The reply is the tree as written, with the new modification time.
  auto on_disk = json::parse(read_file(file()));
  ASSERT_TRUE(on_disk.has_value());
  // The file is parsed and written again before comparing, so its layout on disk does not matter.
  EXPECT_EQ(compact(*reply), json::to_text(*on_disk).value());
  EXPECT_EQ(reply->modification_time, "2025-03-01T08:05:10Z");

  const std::string before = read_file(file());
  auto refused = folder_create(lib, std::string("nope"), "x");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(as_command(refused.error()).code, "E-CMD-FOLDERS-CREATE");
  EXPECT_EQ(as_command(refused.error()).message_key, "errors.folders.create");
  EXPECT_EQ(as_command(refused.error()).detail, "父 folder 不存在");
  EXPECT_EQ(read_file(file()), before);
}

TEST_F(FolderCommands, RenameKeepsEverythingElse) {
  const std::string a = make("A");
  const std::string b = make("B", a);
  make("C");
  ASSERT_TRUE(folder_add_question(lib, a, "q1").has_value());
  ASSERT_TRUE(folder_rename(lib, a, "甲").has_value());
  EXPECT_EQ(shape(), "甲[q1](B) C");
  // Looked up by id, to show that the child kept its id as well as its name.
  EXPECT_EQ(find_folder(read_folders_json(lib)->folders, b)->name, "B");
  auto missing = folder_rename(lib, "nope", "x");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(as_command(missing.error()).code, "E-CMD-FOLDERS-RENAME");
  EXPECT_EQ(as_command(missing.error()).detail, "folder 不存在");
}

TEST_F(FolderCommands, MoveChecksInOrderAndAppendsAtTheEnd) {
  const std::string a = make("A");
  const std::string b = make("B", a);
  const std::string c = make("C", b);
  const std::string d = make("D");
  ASSERT_TRUE(folder_add_question(lib, b, "q").has_value());

  // Each row breaks a rule, and some break more than one, which shows the order of the checks. A
  // "ghost" below itself meets the self test first; a missing parent is reported before a missing
  // folder could be.
  const struct {
    std::string id;
    std::optional<std::string> parent;
    std::string message;
  } refused[] = {
      {a, a, "不能移动到自身或其子孙下"},
      {a, c, "不能移动到自身或其子孙下"},
      {"ghost", std::string("ghost"), "不能移动到自身或其子孙下"},
      {a, std::string("ghost"), "目标父 folder 不存在"},
      {"ghost", d, "folder 不存在"},
      {"ghost", std::nullopt, "folder 不存在"},
  };
  const std::string before = read_file(file());
  for (const auto& r : refused) {
    auto reply = folder_move(lib, r.id, r.parent);
    ASSERT_FALSE(reply.has_value()) << r.message;
    EXPECT_EQ(as_command(reply.error()).code, "E-CMD-FOLDERS-MOVE");
    EXPECT_EQ(as_command(reply.error()).message_key, "errors.folders.move");
    EXPECT_EQ(as_command(reply.error()).detail, r.message);
  }
  // Comparing once after the loop covers all six refusals.
  EXPECT_EQ(read_file(file()), before);

  // B leaves A together with its question and its child C, and lands behind D.
  ASSERT_TRUE(folder_move(lib, b, std::nullopt).has_value());
  EXPECT_EQ(shape(), "A D B[q](C)");
  ASSERT_TRUE(folder_move(lib, b, d).has_value());
  EXPECT_EQ(shape(), "A D(B[q](C))");
  ASSERT_TRUE(folder_move(lib, a, d).has_value());
  EXPECT_EQ(shape(), "D(B[q](C) A)");
  // A move to the present parent puts the folder last.
  ASSERT_TRUE(folder_move(lib, b, d).has_value());
  EXPECT_EQ(shape(), "D(A B[q](C))");
}

// q1 sits in both A and C. Deleting A must remove the rows of A and of its child B but leave C's
// row for the same question.
TEST_F(FolderCommands, DeleteDropsTheSubtreeAndItsMirrorRows) {
  const std::string a = make("A");
  const std::string b = make("B", a);
  const std::string c = make("C");
  ASSERT_TRUE(folder_add_question(lib, a, "q1").has_value());
  ASSERT_TRUE(folder_add_question(lib, b, "q2").has_value());
  ASSERT_TRUE(folder_add_question(lib, c, "q1").has_value());
  ASSERT_TRUE(folder_delete(lib, a).has_value());
  EXPECT_EQ(shape(), "C[q1]");
  EXPECT_EQ(members(), std::vector<std::string>{c + ":q1"});

  // Unlike adding or removing a question, deleting is not repeatable: the id is gone the second
  // time.
  auto again = folder_delete(lib, a);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(as_command(again.error()).code, "E-CMD-FOLDERS-DELETE");
  EXPECT_EQ(as_command(again.error()).detail, "folder 不存在");
}

TEST_F(FolderCommands, AddAndRemoveAreIdempotentButRewriteTheFile) {
  kovrin::ScopedFakeClock clock(1740816309000);
  const std::string a = make("A");
  // The commands do not check that a question exists; the id is stored as given.
  ASSERT_TRUE(folder_add_question(lib, a, "no-such-question").has_value());
  // Moved on by 91 seconds, from 08:05:09 to 08:06:40. The new time in the reply shows that a call
  // without effect on the items still rewrites the file.
  clock.set(1740816400000);
  auto second = folder_add_question(lib, a, "no-such-question");
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(shape(), "A[no-such-question]");
  EXPECT_EQ(second->modification_time, "2025-03-01T08:06:40Z");
  EXPECT_EQ(members(), std::vector<std::string>{a + ":no-such-question"});

  clock.set(1740816500000);
  // Removing a question that is not in the folder succeeds and also moves the file's time.
  ASSERT_TRUE(folder_remove_question(lib, a, "other").has_value());
  EXPECT_EQ(read_folders_json(lib)->modification_time, "2025-03-01T08:08:20Z");
  ASSERT_TRUE(folder_remove_question(lib, a, "no-such-question").has_value());
  EXPECT_EQ(shape(), "A");
  EXPECT_TRUE(members().empty());

  // The commands run while this array is being filled; the loop only looks at their replies.
  const struct {
    std::expected<FolderTree, AppError> reply;
    std::string_view code;
  } missing[] = {
      {folder_add_question(lib, "ghost", "q"), "E-CMD-FOLDERS-ADD"},
      {folder_remove_question(lib, "ghost", "q"), "E-CMD-FOLDERS-REMOVE"},
  };
  for (const auto& m : missing) {
    ASSERT_FALSE(m.reply.has_value());
    EXPECT_EQ(as_command(m.reply.error()).code, m.code);
    EXPECT_EQ(as_command(m.reply.error()).detail, "folder 不存在");
  }
}

TEST_F(FolderCommands, SetQuestionFoldersReplacesMembershipOrChangesNothing) {
  const std::string a = make("A");
  const std::string b = make("B");
  const std::string c = make("C");
  ASSERT_TRUE(folder_add_question(lib, a, "q").has_value());
  ASSERT_TRUE(folder_add_question(lib, a, "r").has_value());

  // B is listed twice on purpose: the question still appears there once, in the tree and in the
  // mirror. A, not listed, loses q but keeps r.
  ASSERT_TRUE(folder_set_question_folders(lib, "q", {b, c, b}).has_value());
  EXPECT_EQ(shape(), "A[r] B[q] C[q]");
  EXPECT_EQ(members(), (std::vector<std::string>{a + ":r", b + ":q", c + ":q"}));

  const std::string before = read_file(file());
  // The valid id comes first, so the edit has already succeeded for A when "ghost" fails. The file
  // must show no trace of that.
  auto refused = folder_set_question_folders(lib, "q", {a, "ghost"});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(as_command(refused.error()).code, "E-CMD-FOLDERS-SET");
  EXPECT_EQ(as_command(refused.error()).message_key, "errors.folders.set");
  EXPECT_EQ(as_command(refused.error()).detail, "folder 不存在");
  EXPECT_EQ(read_file(file()), before);

  ASSERT_TRUE(folder_set_question_folders(lib, "q", {}).has_value());
  EXPECT_EQ(shape(), "A[r] B C");
  EXPECT_EQ(members(), std::vector<std::string>{a + ":r"});
}

TEST_F(FolderCommands, FoldersOfQuestionAnswersFromTheMirror) {
  const std::string a = make("A");
  auto none = folders_of_question(lib, "q");
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(json::to_text(*none).value(), "[]");
  ASSERT_TRUE(folder_add_question(lib, a, "q").has_value());
  // This folder is in the index but not in the file, so a reply with two ids proves that the
  // answer comes from the mirror.
  insert_member("mirror-only", "q");
  auto both = folders_of_question(lib, "q");
  ASSERT_TRUE(both.has_value());
  ASSERT_EQ(both->as_array().size(), 2u);
}

TEST_F(FolderCommands, AnUnreadableFileIsReportedAndNeverReplaced) {
  // A directory in the file's place makes reading fail while the path exists, which must not be
  // taken for a missing file and answered with the default tree.
  fs::create_directories(file());
  auto r = folder_create(lib, std::nullopt, "A");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(as_command(r.error()).code, "E-CMD-FOLDERS-READ");
  EXPECT_EQ(as_command(r.error()).message_key, "errors.folders.read");
  EXPECT_TRUE(as_command(r.error()).detail.starts_with("读 folders.json 失败："));
  EXPECT_TRUE(fs::is_directory(file()));

  fs::remove(file());
  // JSON that breaks off in the middle: the file can be read but not parsed. A creation must then
  // leave these bytes alone instead of starting a new tree.
  write_file(file(), "{\"folders\": [");
  auto bad = folder_tree(lib);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(as_command(bad.error()).detail.starts_with("folders.json 解析失败："));
  EXPECT_FALSE(folder_create(lib, std::nullopt, "A").has_value());
  EXPECT_EQ(read_file(file()), "{\"folders\": [");
}

TEST_F(FolderCommands, AFailedWriteKeepsTheOldFileAndTheMirror) {
  const std::string a = make("A");
  const std::string before = read_file(file());
  // An optional, so that the limit can be ended at a chosen point. It covers the one command and
  // is lifted before the checks, which open the index themselves.
  std::optional<kovrin::testing::ScopedFileSizeLimit> limit(std::in_place, 8);
  auto r = folder_add_question(lib, a, "q");
  limit.reset();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(as_command(r.error()).code, "E-CMD-FOLDERS-WRITE");
  EXPECT_TRUE(as_command(r.error()).detail.starts_with("写 folders.json 失败："));
  EXPECT_EQ(read_file(file()), before);
  // The mirror step comes after the write, so a failed write must leave no row.
  EXPECT_TRUE(members().empty());
}

TEST_F(FolderCommands, AMirrorFailureComesAfterTheFileWasWritten) {
  const std::string a = make("A");
  // The index folder cannot be made, so the index cannot be opened.
  fs::remove_all(fs::path(lib) / ".index");
  // A plain file now holds the name the index folder needs.
  write_file(fs::path(lib) / ".index", "not a folder");
  auto r = folder_add_question(lib, a, "q");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(as_command(r.error()).code, "E-CMD-FOLDERS-SYNC");
  EXPECT_EQ(as_command(r.error()).message_key, "errors.folders.sync");
  // The error does not mean that nothing happened: the question is already in the file.
  EXPECT_EQ(shape(), "A[q]");

  auto of = folders_of_question(lib, "q");
  ASSERT_FALSE(of.has_value());
  EXPECT_EQ(as_command(of.error()).code, "E-CMD-FOLDERS-OF");
  EXPECT_EQ(as_command(of.error()).message_key, "errors.folders.of");

  // Once the index can be opened again, repeating the call brings the mirror in step.
  fs::remove(fs::path(lib) / ".index");
  ASSERT_TRUE(folder_add_question(lib, a, "q").has_value());
  EXPECT_EQ(members(), std::vector<std::string>{a + ":q"});
}

// Each thread adds a different question to the same folder. Without a lock around reading and
// writing, one thread could save a tree that lacks another's question, and the count would fall
// below eight.
TEST_F(FolderCommands, ConcurrentEditsOfOneLibraryAreAllKept) {
  const std::string a = make("A");
  constexpr int kWriters = 8;
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kWriters; ++i) {
    threads.emplace_back([&, i] {
      // The threads wait until all have started, so that the edits overlap as much as possible.
      ++ready;
      while (ready.load() < kWriters) std::this_thread::yield();
      // Spell the library path differently in half of the calls.
      const std::string path = i % 2 ? lib : lib + "/.";
      // The lock has to treat both spellings as one library; otherwise the even and odd threads
      // would not exclude one another.
      EXPECT_TRUE(folder_add_question(path, a, "q" + std::to_string(i)).has_value());
    });
  }
  for (auto& t : threads) t.join();
  auto tree = read_folders_json(lib);
  ASSERT_TRUE(tree.has_value());
  // Folder A is the only one in the library, so it is the first entry.
  EXPECT_EQ(tree->folders[0].items.size(), static_cast<std::size_t>(kWriters));
  // The mirror rows are updated under the same lock, so their number must match too.
  EXPECT_EQ(members().size(), static_cast<std::size_t>(kWriters));
}

}  // namespace
}  // namespace kovrin::app

namespace kovrin::app {
namespace {

TEST_F(FolderCommands, TreesDeeperThanTheFileCanHoldAreRefused) {
  // A chain of the deepest allowed tree still reads back.
  std::string parent = make("0");
  // The first folder is level 1, and the loop adds levels 2 to 62, each below the one before.
  // `parent` ends as the deepest folder.
  for (std::size_t depth = 2; depth <= kMaxFolderDepth; ++depth)
    parent = make(std::to_string(depth), parent);
  ASSERT_TRUE(read_folders_json(lib).has_value());

  const std::string before = read_file(file());
  // This would be level 63, one more than allowed.
  auto deeper = folder_create(lib, parent, "too deep");
  ASSERT_FALSE(deeper.has_value());
  EXPECT_EQ(as_command(deeper.error()).code, "E-CMD-FOLDERS-CREATE");
  EXPECT_EQ(as_command(deeper.error()).detail, "文件夹层级过深：最多 62 层");

  // Moving a two-level subtree under the deepest folder would also pass the limit.
  const std::string top = make("top");
  make("child", top);
  // The subtree has two levels, so below level 62 it would reach level 64. The move itself is
  // valid; the depth check after the edit refuses it, under the move's own code.
  auto moved = folder_move(lib, top, parent);
  ASSERT_FALSE(moved.has_value());
  EXPECT_EQ(as_command(moved.error()).code, "E-CMD-FOLDERS-MOVE");
  EXPECT_EQ(as_command(moved.error()).detail, "文件夹层级过深：最多 62 层");
  EXPECT_NE(read_file(file()), before);  // the two new top-level folders were written
  // The refused move must leave a file that can still be read.
  EXPECT_TRUE(read_folders_json(lib).has_value());
}

}  // namespace
}  // namespace kovrin::app
