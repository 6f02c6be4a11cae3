/*
 * Runs the conflict resolutions on small libraries on disk and checks what they leave behind: the
 * bytes under the canonical name, the archived names, the backups, the index and the exact error
 * texts. A typical test writes a canonical item and its copy, calls scan(), resolves the conflict
 * and compares. Races are staged through hooks of the question store, which call back into the
 * test while a resolution waits for a lock or is about to replace a file. These hooks are shared
 * state, so each test that sets one puts it back before its assertions can end the test.
 */
#include "app/drive_conflicts/conflict_resolution.hpp"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "app/index/deleted_files.hpp"
#include "app/questions/question_lock.hpp"
#include "app/questions/question_writes.hpp"
#include "app/questions/save_source.hpp"
#include "app/questions/testing/question_library.hpp"
#include "base/digest.hpp"
#include "base/json/writer.hpp"
#include "base/testing/log_capture.hpp"
#include "base/testing/temp_dir.hpp"
#include "base/text.hpp"
#include "src/lint.hpp"

namespace kovrin::app {
namespace {

namespace fs = std::filesystem;
using kovrin::testing::read_file;
using kovrin::testing::write_file;
using testing::question_source;

// A copy lies in the same folder as its canonical file and has the same name with a marker before
// the extension: "source (冲突副本).kvq" stands beside "source.kvq". Tests that write just the copy
// get the orphan case.
constexpr const char* kCopy = "items/q-1.q/source (冲突副本).kvq";
constexpr const char* kCanonical = "items/q-1.q/source.kvq";

class ConflictResolution : public testing::QuestionLibrary {
 protected:
  // Writes the bytes and nothing else, so the index does not learn of the file here; the tests
  // that go through the state call scan() afterwards.
  void put_file(const fs::path& rel, const std::string& text) { write_file(root / rel, text); }

  // The names in the archive folder.
  std::vector<std::string> archived() const {
    // Before the first archiving the folder does not exist; the error code then makes the iterator
    // an end iterator and the result is empty instead of a thrown exception. An archived question
    // folder counts as one name, since the walk does not descend. Directory order is unspecified,
    // hence the sort.
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(root / ".index/conflicts", ec))
      out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  // Comparing digests keeps a failure message short, at the cost of not showing which bytes
  // differ.
  std::string sha(const fs::path& rel) const { return sha256_hex(read_file(root / rel)); }
};

// The tests compare E-CMD-IO errors through this form and the E-FILE errors through coded().
std::string shown(const AppError& e) { return fmt_app_error(e); }
// The "CODE: detail" form, which a file error of a known code also has.
std::string coded(const AppError& e) { return coded_error_text(e); }

// The id is compared with the canonical file's, here q-2 against q-1. The empty backup list at the
// end shows that the refusal comes before the backup step, not just before the write.
TEST_F(ConflictResolution, AMergeWithAnotherIdIsRefusedAndNothingChanges) {
  const std::string old = question_source("q-1", "旧题干");
  put("q-1", old);
  put_file(kCopy, question_source("q-1", "副本题干"));
  scan();
  auto r = resolve_conflict(state, kCopy, question_source("q-2", "合并"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(coded(r.error()),
            "E-FILE-MISSINGID: 合并结果的 META id 是 `q-2`，与正本原 id `q-1` "
            "不一致；改名应走「另存」流程，冲突合并只解决同一道题的内容分歧");
  EXPECT_EQ(read_file(root / kCanonical), old);
  EXPECT_TRUE(exists(kCopy));
  EXPECT_TRUE(backups("q-1").empty());
}

// A merge whose file another writer keeps locked past the wait fails as locked, naming the file
// as the library names it, and changes nothing.
TEST_F(ConflictResolution, AMergeWhoseFileIsLockedFailsAsLockedAndChangesNothing) {
  const std::string old = question_source("q-1", "旧题干");
  put("q-1", old);
  put_file(kCopy, question_source("q-1", "副本题干"));
  scan();
  // The lock stays held until the test ends, so the merge cannot get it however long it waits.
  auto other = lock_question_files(root, {kCanonical});
  ASSERT_TRUE(other.has_value()) << other.error().text;
  // A short limit keeps the test from waiting the full number of seconds. It is restored right
  // after the call and before any ASSERT, because a failing ASSERT returns from the test and would
  // leave 30 ms in force for later ones.
  internal::question_lock_wait_limit() = std::chrono::milliseconds(30);
  auto r = resolve_conflict(state, kCopy, question_source("q-1", "合并"));
  internal::question_lock_wait_limit() = std::chrono::seconds(kQuestionLockWaitSeconds);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(coded(r.error()),
            "E-FILE-LOCKED: 写正本失败 items/q-1.q/source.kvq：题目 items/q-1.q/source.kvq "
            "正被另一写入占用，等待超时");
  EXPECT_EQ(read_file(root / kCanonical), old);
  EXPECT_TRUE(exists(kCopy));
  EXPECT_TRUE(backups("q-1").empty());
}

// A merge of a file that another writer changed after the merge read it leaves that writer's
// text and names the file as the library names it, as every other refusal of the merge does.
TEST_F(ConflictResolution, AMergeOfAFileChangedSinceItWasReadNamesItRelativeToTheLibrary) {
  put("q-1", question_source("q-1", "旧题干"));
  put_file(kCopy, question_source("q-1", "副本题干"));
  scan();
  const std::string other = question_source("q-1", "另一写入的题干");
  // Another writer holds the file's lock once the merge has read it, and writes the file; the
  // merge, which waits for the lock, then finds what it read gone.
  auto held = lock_question_files(root, {kCanonical});
  ASSERT_TRUE(held.has_value()) << held.error().text;
  // The order inside the probe matters: the other text is written first, and then assigning an
  // empty QuestionLock lets the old lock go. Released first, the merge could take the lock while
  // its own reading was still current, and would succeed.
  internal::question_lock_wait_probe() = [&](std::string_view) {
    write_file(root / kCanonical, other);
    *held = QuestionLock();
  };
  auto r = resolve_conflict(state, kCopy, question_source("q-1", "合并"));
  // The probe holds references to locals of this test, so it must be gone before they are.
  internal::question_lock_wait_probe() = nullptr;
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(shown(r.error()),
            "E-CMD-IO: 写正本失败 items/q-1.q/source.kvq：items/q-1.q/source.kvq "
            "在读取后已被改动，未覆盖");
  // The refusal keeps the other writer's text, not the one the merge started from, and leaves the
  // copy in place so that the conflict can be resolved again.
  EXPECT_EQ(read_file(root / kCanonical), other);
  EXPECT_TRUE(exists(kCopy));
  EXPECT_TRUE(backups("q-1").empty());
}

// What the disk refuses a move is told in the command's own words, made from the failed call's
// error and path: the archive folder that cannot be made, a copy that vanished before it was
// archived or before it took its canonical name.
TEST_F(ConflictResolution, AMoveTheDiskRefusesIsToldInTheCommandsOwnWords) {
  put_file("gone/x (conflict).kvq", "1");
  put_file("solo/a (conflict).mp3", "only");
  scan();
  // Declared outside the table because the last case takes the lock in its run function and gives
  // it up from inside the probe; both reach it by reference.
  std::optional<QuestionLock> held;
  struct Case {
    std::string what;
    std::function<std::expected<void, AppError>()> run;
    std::string json;
  } cases[] = {
      {"archive folder",
       [&] {
         // A plain file under the archive folder's name makes creating the folder fail with "Not a
         // directory". It is removed again before returning, so that the next case gets past this
         // step and fails on the missing copy instead.
         put_file(".index/conflicts", "a file where the archive folder goes");
         auto r = discard_conflict_copy(state, "gone/x (conflict).kvq");
         fs::remove(root / ".index/conflicts");
         return r;
       },
       R"({"kind":"command","code":"E-CMD-IO","messageKey":"errors.cmd.io","context":null,"detail":"建归档目录失败：Not a directory"})"},
      {"archived copy",
       [&] {
         // The copy is removed after the scan, so the state may still know it while the move finds
         // no file.
         fs::remove(root / "gone/x (conflict).kvq");
         return discard_conflict_copy(state, "gone/x (conflict).kvq");
       },
       R"({"kind":"command","code":"E-CMD-IO","messageKey":"errors.cmd.io","context":null,"detail":"归档副本失败 )" +
           (root / "gone/x (conflict).kvq").string() + R"(：No such file or directory"})"},
      {"adopted copy",
       [&] {
         // The copy goes while the adoption waits for its lock.
         held = lock_question_files(root, {"solo/a (conflict).mp3"}).value();
         // The copy is removed before the lock is released. The adoption therefore goes on with a
         // path that existed when it began waiting, and the move itself is what fails.
         internal::question_lock_wait_probe() = [&](std::string_view) {
           fs::remove(root / "solo/a (conflict).mp3");
           held.reset();
         };
         auto r = resolve_asset_conflict(state, "solo/a (conflict).mp3", "theirs");
         internal::question_lock_wait_probe() = nullptr;
         return r;
       },
       R"({"kind":"command","code":"E-CMD-IO","messageKey":"errors.cmd.io","context":null,"detail":"采纳副本为正本失败 )" +
           (root / "solo/a (conflict).mp3").string() + "→" + (root / "solo/a.mp3").string() +
           R"(：No such file or directory"})"},
  };
  // Each case prepares the disk inside its run function, so the cases must run one after another
  // in table order; preparing them all up front would mix their faults.
  for (const Case& c : cases) {
    auto r = c.run();
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(json::to_text(serialize_app_error(r.error())).value(), c.json) << c.what;
  }
  // A failed adoption must not leave a canonical file behind, not even an empty one.
  EXPECT_FALSE(exists("solo/a.mp3"));
}

TEST_F(ConflictResolution, TheOldTextIsBackedUpBeforeTheFileChanges) {
  const std::string old = question_source("q-1", "旧题干");
  const std::string merged = question_source("q-1", "合并后的题干");
  put("q-1", old);
  put_file(kCopy, question_source("q-1", "副本题干"));
  scan();
  // Filled in by the probe during the write and compared afterwards. If the probe were not reached
  // they would stay empty and the comparisons with the old text would fail.
  std::vector<std::string> backups_at_write;
  std::string file_at_write;
  // The store stops just before the merged text takes the file's name.
  internal::replace_window_probe() = [&](internal::ReplaceWindow window, const fs::path& p) {
    // The probe is told which window it is called in; the others are skipped so that the snapshot
    // is taken at the last moment before the rename. At that point the backup must already exist
    // and the file must still hold the old text.
    if (window != internal::ReplaceWindow::renaming) return;
    backups_at_write = backups("q-1");
    file_at_write = read_file(p);
  };
  auto done = resolve_conflict(state, kCopy, merged);
  internal::replace_window_probe() = nullptr;
  ASSERT_TRUE(done.has_value()) << shown(done.error());
  EXPECT_EQ(file_at_write, old);
  EXPECT_EQ(backups_at_write, std::vector<std::string>{old});
  EXPECT_EQ(read_file(root / kCanonical), merged);
  // Re-indexed: the index holds the merged text for the file.
  EXPECT_EQ(raws_of_source_file(index(), kCanonical).value(),
            std::vector<std::string>{std::string(trim(merged))});
  EXPECT_FALSE(exists(kCopy));
  // One archived name is expected: the copy's. The replaced canonical text goes to the backups,
  // not to the archive. The pattern wants two numbers and then the copy's full name, marker
  // included.
  const std::vector<std::string> names = archived();
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(std::regex_match(names[0], std::regex("[0-9]+-[0-9]+-source \\(冲突副本\\)\\.kvq")))
      << names[0];
}

TEST_F(ConflictResolution, AFailedBackupIsLoggedAndTheMergeIsWritten) {
  put("q-1", question_source("q-1", "旧题干"));
  put_file(kCopy, question_source("q-1", "副本题干"));
  scan();
  // A file where the backup folder belongs makes every backup fail.
  write_file(root / ".index/backup", "not a folder");
  // Capturing begins before the merge so that its warning is among the records.
  kovrin::testing::LogCapture logs;
  const std::string merged = question_source("q-1", "合并");
  auto done = resolve_conflict(state, kCopy, merged);
  ASSERT_TRUE(done.has_value()) << shown(done.error());
  EXPECT_EQ(read_file(root / kCanonical), merged);
  bool warned = false;
  // Just the level and the "[resolve_conflict]" tag are matched, so the wording after the tag can
  // change without breaking the test.
  for (const LogRecord& rec : logs.records())
    if (rec.level == LogLevel::Warn && rec.message.find("[resolve_conflict]") != std::string::npos)
      warned = true;
  EXPECT_TRUE(warned);
}

// With no canonical file there is no id to compare with, so q-9 is accepted although the copy
// carries q-1 and the folder is named q-1.q. There is no replaced text to back up either, but the
// copy is still archived.
TEST_F(ConflictResolution, AnOrphanCopyBecomesTheCanonicalFileWithoutBackup) {
  put_file(kCopy, question_source("q-1", "副本"));
  scan();
  const std::string merged = question_source("q-9", "任意 id");
  auto done = resolve_conflict(state, kCopy, merged);
  ASSERT_TRUE(done.has_value()) << shown(done.error());
  EXPECT_EQ(read_file(root / kCanonical), merged);
  EXPECT_TRUE(backups("q-9").empty());
  EXPECT_EQ(archived().size(), 1u);
}

// The copy holds just "x", which does not hinder the merge: it is the merged text that gets
// linted.
TEST_F(ConflictResolution, LintWarningsAloneDoNotStopTheMerge) {
  put("q-1", question_source("q-1", "旧题干"));
  put_file(kCopy, "x");
  scan();
  // A picture name against the naming convention is only a warning.
  const std::string merged = question_source("q-1", "合并", "%% media: [Photo.PNG]\n");
  SeenIds seen;
  // Lints the same text under the same path first, to prove the premise: there is at least one
  // finding and none is an error. Without this the test would still pass if the linter stopped
  // reporting the picture name.
  const auto findings = lint_question_source(kCanonical, merged, seen, true, false).issues;
  ASSERT_FALSE(findings.empty());
  for (const LintIssue& f : findings) EXPECT_NE(f.severity, Severity::Error) << f.message;
  auto done = resolve_conflict(state, kCopy, merged);
  ASSERT_TRUE(done.has_value()) << shown(done.error());
  EXPECT_EQ(read_file(root / kCanonical), merged);
}

TEST_F(ConflictResolution, ALintErrorRefusesTheMergeBeforeAnythingChanges) {
  const std::string old = question_source("q-1", "旧题干");
  put("q-1", old);
  put_file(kCopy, "x");
  scan();
  // The text carries the canonical file's own id, q-1, so the id rule cannot be what refuses it.
  // Just the start of the message is compared, as the finding's text follows.
  auto r = resolve_conflict(state, kCopy, "%%KOVRIN-META v=0.1\n%% id: q-1\n");  // no END-META
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(shown(r.error()).starts_with("E-CMD-IO: 校验失败，拒绝写入：")) << shown(r.error());
  EXPECT_EQ(read_file(root / kCanonical), old);
  EXPECT_TRUE(exists(kCopy));
}

// A folder link inside the library must not let any command write, move or read outside it.
class LinkedFolder : public ConflictResolution {
 protected:
  // The outside folder gets a copy and a canonical partner for each kind of resolution: question
  // file, media file and question folder. Both ids in a pair agree, so if the link were followed
  // there would be something to write or move, and the tree comparison would show it. The snapshot
  // is taken after scan() so that it covers the resolutions alone.
  void SetUp() override {
    ConflictResolution::SetUp();
    write_file(outside.path() / "source.kvq", question_source("q-1", "外部"));
    write_file(outside.path() / "source (冲突副本).kvq", question_source("q-1", "外部副本"));
    write_file(outside.path() / "p.png", "outside mine");
    write_file(outside.path() / "p (conflict).png", "outside theirs");
    fs::create_directories(outside.path() / "d.q");
    write_file(outside.path() / "d.q/source.kvq", question_source("d", "外部正本"));
    fs::create_directories(outside.path() / "d (conflict).q");
    write_file(outside.path() / "d (conflict).q/source.kvq", question_source("d", "外部副本"));
    fs::create_symlink(outside.path(), root / "linked");
    scan();
    before = tree_of(outside.path());
  }

  // Gives one string per path, with "=" and the bytes added for a regular file, e.g.
  // ".../p.png=outside mine". Two equal results thus mean that nothing was added, removed, renamed
  // or rewritten. Sorting is needed because the walk has no fixed order.
  static std::vector<std::string> tree_of(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
      out.push_back(e.path().string());
      if (e.is_regular_file()) out.back() += "=" + read_file(e.path());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  kovrin::testing::TempDir outside;
  std::vector<std::string> before;
};

TEST_F(LinkedFolder, EveryResolutionIsRefusedWithTheGuardsTextAndNothingMoves) {
  // The refusal names the link itself and not the item behind it, so one text fits every case.
  const std::string refusal = "E-CMD-IO: 路径包含符号链接：" + (root / "linked").string();
  struct Case {
    std::string what;
    std::expected<void, AppError> result;
  };
  // The commands run while the table is being filled, one after another on the same outside
  // folder. The tree is compared once at the end, so a change made by any of them shows there.
  std::vector<Case> cases;
  cases.push_back({"merge", resolve_conflict(state, "linked/source (冲突副本).kvq",
                                             question_source("q-1", "合并"))});
  cases.push_back({"discard", discard_conflict_copy(state, "linked/source (冲突副本).kvq")});
  cases.push_back({"asset mine", resolve_asset_conflict(state, "linked/p (conflict).png", "mine")});
  cases.push_back(
      {"asset theirs", resolve_asset_conflict(state, "linked/p (conflict).png", "theirs")});
  cases.push_back(
      {"dir canonical", resolve_dir_conflict(state, "linked/d (conflict).q", "canonical")});
  cases.push_back({"dir copy", resolve_dir_conflict(state, "linked/d (conflict).q", "copy")});
  for (const Case& c : cases) {
    ASSERT_FALSE(c.result.has_value()) << c.what;
    EXPECT_EQ(shown(c.result.error()), refusal) << c.what;
  }
  EXPECT_EQ(tree_of(outside.path()), before);
  EXPECT_TRUE(archived().empty());
  EXPECT_TRUE(backups("q-1").empty());
}

TEST_F(ConflictResolution, AnAssetConflictKeepsTheChosenBytes) {
  struct Case {
    std::string keep;
    std::string kept;  // the bytes at the canonical name afterwards
    // One in both rounds: "mine" archives the copy, "theirs" archives the canonical file before
    // the copy takes its name.
    std::size_t archived;
  };
  const Case cases[] = {{"mine", "mine bytes", 1}, {"theirs", "their bytes", 1}};
  scan();
  int n = 0;
  for (const Case& c : cases) {
    // Each round has its own folder, m0 and then m1, so the result of one does not become the
    // input of the next. The archive is shared, which is why its size is compared with the size
    // before the call.
    const std::string dir = "m" + std::to_string(n++);
    put_file(dir + "/photo.PNG", "mine bytes");
    put_file(dir + "/photo (conflicted copy).PNG", "their bytes");
    const std::size_t before = archived().size();
    auto done = resolve_asset_conflict(state, dir + "/photo (conflicted copy).PNG", c.keep);
    ASSERT_TRUE(done.has_value()) << c.keep << ": " << shown(done.error());
    EXPECT_EQ(sha(dir + "/photo.PNG"), sha256_hex(c.kept)) << c.keep;
    EXPECT_FALSE(exists(dir + "/photo (conflicted copy).PNG")) << c.keep;
    EXPECT_EQ(archived().size(), before + c.archived) << c.keep;
  }
  // Without a canonical file the copy just takes its name.
  put_file("solo/a (conflict).mp3", "only");
  const std::size_t before = archived().size();
  // There is nothing to give up here, so the archive does not grow.
  ASSERT_TRUE(resolve_asset_conflict(state, "solo/a (conflict).mp3", "theirs").has_value());
  EXPECT_EQ(read_file(root / "solo/a.mp3"), "only");
  EXPECT_EQ(archived().size(), before);
}

TEST_F(ConflictResolution, UnknownKeepValuesAndNonCopiesGiveTheirTexts) {
  put_file("m/photo (conflict).png", "x");
  fs::create_directories(root / "d (conflict).q");
  fs::create_directories(root / "plain.q");
  scan();
  struct Case {
    std::string what;
    std::expected<void, AppError> result;
    std::string text;
  };
  // The keep value is compared exactly: neither "Mine" nor " copy" with its leading space is
  // accepted, and the message repeats it unchanged. The folder suffix is case-sensitive too, so
  // ".Q" is refused. "m/plain.png" and "plain.kvq" are not on disk, yet the error is about the id:
  // the name is judged before the file is looked for.
  std::vector<Case> cases;
  cases.push_back({"asset Mine", resolve_asset_conflict(state, "m/photo (conflict).png", "Mine"),
                   "E-CMD-IO: 未知 keep 选项（应为 mine/theirs）：Mine"});
  cases.push_back({"asset theirs of a plain file",
                   resolve_asset_conflict(state, "m/plain.png", "theirs"),
                   "E-CMD-IO: 非素材冲突副本 id：m/plain.png"});
  cases.push_back({"dir keep", resolve_dir_conflict(state, "d (conflict).q", " copy"),
                   "E-CMD-IO: 未知 keep 选项（应为 canonical/copy）： copy"});
  cases.push_back({"dir no marker", resolve_dir_conflict(state, "plain.q", "copy"),
                   "E-CMD-IO: 非目录级冲突副本 id：plain.q"});
  cases.push_back({"dir upper Q", resolve_dir_conflict(state, "d (conflict).Q", "canonical"),
                   "E-CMD-IO: 非目录级冲突副本 id：d (conflict).Q"});
  cases.push_back({"merge of a non-copy", resolve_conflict(state, "plain.kvq", "x"),
                   "E-CMD-IO: 非冲突副本 id：plain.kvq"});
  cases.push_back({"dotdot", discard_conflict_copy(state, "../x (conflict).kvq"),
                   "E-CMD-IO: 不允许路径上跳（含 ..）：../x (conflict).kvq"});
  for (const Case& c : cases) {
    ASSERT_FALSE(c.result.has_value()) << c.what;
    EXPECT_EQ(shown(c.result.error()), c.text) << c.what;
  }
}

TEST_F(ConflictResolution, AFolderConflictKeepsTheChosenFolder) {
  struct Case {
    std::string keep;
    std::string body;  // of the question left at the canonical folder
  };
  for (const Case& c : {Case{"canonical", "正本"}, Case{"copy", "副本"}}) {
    // The question id equals the folder's stem, as adopting a copy requires: "q-copy (conflicted
    // copy).q" stands for q-copy, and its source carries that id.
    const std::string qid = "q-" + c.keep;
    put(qid, question_source(qid, "正本"));
    put_file("items/" + qid + " (conflicted copy).q/source.kvq", question_source(qid, "副本"));
    scan();
    auto done = resolve_dir_conflict(state, "items/" + qid + " (conflicted copy).q", c.keep);
    ASSERT_TRUE(done.has_value()) << c.keep << ": " << shown(done.error());
    EXPECT_EQ(sha(testing::item_path(qid)), sha256_hex(question_source(qid, c.body))) << c.keep;
    EXPECT_FALSE(exists("items/" + qid + " (conflicted copy).q")) << c.keep;
    // The index is checked just for "copy", where the text at the canonical path changes and a
    // missing re-index would leave the old body behind.
    if (c.keep == "copy") {
      auto raws = raws_of_source_file(index(), testing::item_path(qid)).value();
      ASSERT_EQ(raws.size(), 1u);
      EXPECT_NE(raws[0].find("副本"), std::string::npos);
    }
  }
  // One folder per round: the copy in the first, the canonical folder in the second.
  EXPECT_EQ(archived().size(), 2u);
}

TEST_F(ConflictResolution, AFolderCopyWithAnotherIdIsNotAdopted) {
  put("q-1", question_source("q-1", "正本"));
  put_file("items/q-1 (conflict).q/source.kvq", question_source("", "无 id"));
  // There is no q-2.q folder, so the expected id q-2 can come only from the copy's own folder
  // name. The id is checked even when nothing would be replaced.
  put_file("items/q-2 (conflict).q/source.kvq", question_source("q-3", "别的题"));
  scan();
  struct Case {
    std::string id, text;
  };
  const Case cases[] = {
      {"items/q-1 (conflict).q",
       "E-FILE-MISSINGID: 副本 source.kvq 的 META id 是 `<缺失>`，与正本 qid `q-1` "
       "不一致；目录级冲突只采纳同一道题的副本"},
      {"items/q-2 (conflict).q",
       "E-FILE-MISSINGID: 副本 source.kvq 的 META id 是 `q-3`，与正本 qid `q-2` "
       "不一致；目录级冲突只采纳同一道题的副本"},
  };
  for (const Case& c : cases) {
    auto r = resolve_dir_conflict(state, c.id, "copy");
    ASSERT_FALSE(r.has_value()) << c.id;
    EXPECT_EQ(coded(r.error()), c.text);
    EXPECT_TRUE(exists(c.id));
  }
  EXPECT_EQ(read_file(root / testing::item_path("q-1")), question_source("q-1", "正本"));
  // The id check comes before the canonical folder is archived; in the other order a refused copy
  // would leave the question without its folder.
  EXPECT_TRUE(archived().empty());
}

TEST_F(ConflictResolution, ArchivingTwiceInOneMillisecondNeverCollides) {
  put_file("a/x (conflict).kvq", "1");
  put_file("b/x (conflict).kvq", "2");
  // Both items have the same file name, so within one millisecond the counter alone keeps their
  // archive names apart.
  ASSERT_TRUE(archive_conflict_copy(root, "a/x (conflict).kvq").has_value());
  ASSERT_TRUE(archive_conflict_copy(root, "b/x (conflict).kvq").has_value());
  const std::vector<std::string> names = archived();
  ASSERT_EQ(names.size(), 2u);
  std::smatch m0, m1;
  const std::regex form("([0-9]+)-([0-9]+)-x \\(conflict\\)\\.kvq");
  ASSERT_TRUE(std::regex_match(names[0], m0, form)) << names[0];
  ASSERT_TRUE(std::regex_match(names[1], m1, form)) << names[1];
  const auto a = std::stoull(m0[2]), b = std::stoull(m1[2]);
  // The counter may have been advanced by earlier tests, so just the difference is checked. The
  // names are sorted as text, which need not be the order of archiving: with counters 9 and 10 in
  // one millisecond, "-10-" sorts before "-9-". Hence max and min.
  EXPECT_EQ(std::max(a, b), std::min(a, b) + 1);
  // A vanished item is reported with its path.
  auto gone = archive_conflict_copy(root, "a/x (conflict).kvq");
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(app_error_detail(gone.error())
                  .starts_with("归档副本失败 " + (root / "a/x (conflict).kvq").string() + "："))
      << shown(gone.error());
}

// The first archiving of a process takes sequence number 0. Run only by the test below, in a
// process of its own; it leaves the name it archived under in the file KOVRIN_ARCHIVE_NAME_OUT.
TEST(ArchiveSequence, DISABLED_FirstArchivingOfAProcess) {
  // Set by the parent test. Running this test by hand without the variable fails at the next line.
  const char* out = std::getenv("KOVRIN_ARCHIVE_NAME_OUT");
  ASSERT_NE(out, nullptr);
  kovrin::testing::TempDir dir;
  write_file(dir.path() / "x (conflict).kvq", "1");
  ASSERT_TRUE(archive_conflict_copy(dir.path(), "x (conflict).kvq").has_value());
  // The library is new and one item was archived, so the loop writes a single name.
  for (const auto& e : fs::directory_iterator(dir.path() / ".index/conflicts"))
    write_file(out, e.path().filename().string());
}

// The counter belongs to the process and other tests may already have used it, so the test starts
// its own binary again and lets the child do the first archiving.
TEST(ArchiveSequence, StartsAtZeroInAFreshProcess) {
  kovrin::testing::TempDir dir;
  const std::string out = (dir.path() / "name").string();
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  // The first element is the program name by convention. The flag makes GoogleTest run DISABLED_
  // tests, and the filter narrows the run to that one; without the filter the child would run this
  // test too and start further children.
  std::vector<std::string> args = {
      self, "--gtest_also_run_disabled_tests",
      "--gtest_filter=ArchiveSequence.DISABLED_FirstArchivingOfAProcess"};
  // posix_spawn takes arrays of mutable char pointers that end in a null pointer. The pointers
  // lead into the strings of args and env_entry, which must stay alive and unchanged until the
  // call returns.
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string env_entry = "KOVRIN_ARCHIVE_NAME_OUT=" + out;
  // The child gets this one variable and inherits nothing else from the environment.
  std::vector<char*> envp = {env_entry.data(), nullptr};
  pid_t pid = 0;
  // Returns an error number directly, 0 meaning success, and does not report through errno.
  ASSERT_EQ(::posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), envp.data()), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // GoogleTest exits with 0 when no test failed, so this carries the child's assertions over to
  // the parent. A child ended by a signal fails the first half. The name file is read after the
  // wait, when the child has finished writing it.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const std::string name = read_file(out);
  EXPECT_TRUE(std::regex_match(name, std::regex("[0-9]+-0-x \\(conflict\\)\\.kvq"))) << name;
}

}  // namespace
}  // namespace kovrin::app
