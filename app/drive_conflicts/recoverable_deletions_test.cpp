/*
 * Checks how question files that vanished from a library are listed, restored and dismissed, using
 * real files and an index built from them. Most tests index a file, remove it from disk, list the
 * deletions and then act on one through the command functions, comparing exact bytes and error
 * texts. Listing is more than a read: it marks each missing file as deleted in the index, and a
 * later restore clears that mark. The last test works without a library, on a bare state.
 */
#include "app/drive_conflicts/recoverable_deletions.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/index/deleted_files.hpp"
#include "app/index/storage.hpp"
#include "app/questions/testing/question_library.hpp"
#include "base/json/writer.hpp"
#include "base/testing/temp_dir.hpp"
#include "base/text.hpp"

namespace kovrin::app {
namespace {

namespace fs = std::filesystem;
using kovrin::testing::read_file;
using kovrin::testing::write_file;
using testing::question_source;

std::string shown(const AppError& e) { return fmt_app_error(e); }

// Adds to the library fixture a way to plant rows for a file that is already gone. It hands the
// question texts to the index directly instead of scanning, so a test can give one file several
// questions, or none.
class RecoverableDeletions : public testing::QuestionLibrary {
 protected:
  // Indexes `rel` as holding `questions` (each its own indexed question), then removes the file.
  void index_then_delete(const std::string& rel, const std::vector<std::string>& questions) {
    // The texts are run together without a separator line. With several questions a restore
    // therefore writes other bytes than these, since it joins the indexed texts with "%%KOVRIN-Q"
    // lines.
    std::string content;
    for (const std::string& q : questions) content += q;
    write_file(root / rel, content);
    // A failed ASSERT leaves only this helper, and the calling test carries on.
    ASSERT_TRUE(reindex_file(index(), root / rel, rel, content, questions).has_value());
    fs::remove(root / rel);
  }

  std::vector<RecoverableDeletion> listed() {
    auto list = recoverable_deletions(index());
    EXPECT_TRUE(list.has_value()) << shown(list.error());
    // After a failure, already recorded above, the test goes on with an empty list instead of
    // reading a value that is not there.
    return list.value_or(std::vector<RecoverableDeletion>{});
  }

  fs::path dismissed_file() const { return root / ".index/deletions-dismissed"; }
};

TEST_F(RecoverableDeletions, ADeletedFileIsListedRestoredInIdOrderAndThenGone) {
  const std::string a = std::string(trim(question_source("q-a", "第一题")));
  const std::string b = std::string(trim(question_source("q-b", "第二题")));
  // A file still on disk, so that the single entry expected below also shows that present files
  // are left out.
  put("keep", question_source("keep"));
  scan();
  // Given as b, then a, while the expected text has a first: the order comes from the question
  // ids, not from the order of indexing.
  index_then_delete("items/two.q/source.kvq", {b, a});
  const std::string restored = a + "\n%%KOVRIN-Q\n" + b;
  const auto list = listed();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].id, "items/two.q/source.kvq");
  EXPECT_EQ(list[0].rel, "items/two.q/source.kvq");
  EXPECT_TRUE(restored.starts_with(list[0].preview)) << list[0].preview;
  EXPECT_EQ(utf8_char_count(list[0].preview), 200u);

  ASSERT_TRUE(restore_from_backup(state, "items/two.q/source.kvq").has_value());
  EXPECT_EQ(read_file(root / "items/two.q/source.kvq"), restored);
  // The file is on disk again, which alone takes it off the list.
  EXPECT_TRUE(listed().empty());
  // Live again: the deletion mark is cleared.
  auto reply = list_recoverable_deletions(state);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(json::to_text(*reply).value(), "[]");
}

TEST_F(RecoverableDeletions, ARestoredQuestionIsByteForByteTheFileThatWasDeleted) {
  // What indexing trims off around a question's text, and what the restore must put back.
  struct Case {
    std::string qid, file;
  };
  const auto with_id = [&](const std::string& qid) {
    return std::string(trim(question_source(qid, "题干 " + qid)));
  };
  // Each file is one question wrapped in different white space: none, LF, CRLF, tabs, a lone CR, a
  // byte order mark, or the wide spaces U+3000 and U+00A0, before the text, after it or on both
  // sides. The index holds the trimmed text, so these outer bytes have to come from what it
  // recorded about the file.
  const std::vector<Case> cases = {
      {"q-lf", with_id("q-lf") + "\n"},
      {"q-none", with_id("q-none")},
      {"q-crlf", with_id("q-crlf") + "\r\n\r\n"},
      {"q-blanks", with_id("q-blanks") + "\n\n \t \n"},
      {"q-bom", std::string(kUtf8Bom) + with_id("q-bom") + "\n"},
      {"q-many", with_id("q-many") + std::string(30, '\n')},
      {"q-crlf-many", with_id("q-crlf-many") + "\r\n\r\n\r\n\r\n\r\n\r\n"},
      {"q-nine-spaces", with_id("q-nine-spaces") + std::string(9, ' ') + "\n"},
      {"q-mixed-twelve", with_id("q-mixed-twelve") + "\n \n\t\n \n\t\n \n"},
      {"q-blank-line-first", "\n" + with_id("q-blank-line-first") + "\n"},
      {"q-bom-blank-lines", std::string(kUtf8Bom) + "\r\n\r\n" + with_id("q-bom-blank-lines")},
      {"q-wide-space", "\u3000" + with_id("q-wide-space") + "\u3000\u00a0\n"},
      {"q-long-indent", with_id("q-long-indent") + "\n" + std::string(40, '\t') + "\n"},
      {"q-lone-cr", "\r" + with_id("q-lone-cr") + "\r\r"},
  };
  for (const Case& c : cases) put(c.qid, c.file);
  scan();
  for (const Case& c : cases) fs::remove(root / testing::item_path(c.qid));
  // All files are gone at once and each must be listed before the first is restored, so no case
  // can pass because its file was still there.
  ASSERT_EQ(listed().size(), cases.size());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.qid);
    auto restored = restore_from_backup(state, testing::item_path(c.qid));
    ASSERT_TRUE(restored.has_value()) << shown(restored.error());
    EXPECT_EQ(read_file(root / testing::item_path(c.qid)), c.file);
  }
  EXPECT_TRUE(listed().empty());
}

TEST_F(RecoverableDeletions, ThePreviewIsTheFirstTwoHundredCharacters) {
  scan();
  std::string body;
  // This character takes three bytes in UTF-8. A limit counted in bytes would yield far fewer than
  // 200 characters and could cut one in two, which the validity check below would catch.
  for (int i = 0; i < 300; ++i) body += "题";
  const std::string text = std::string(trim(question_source("q-long", body)));
  index_then_delete("items/q-long.q/source.kvq", {text});
  // A file with a row but no question texts: it is listed with an empty preview, yet there is
  // nothing to restore it from. It is planted second and expected first, so the list does not
  // follow the order of planting.
  index_then_delete("items/none.q/source.kvq", {});
  const auto list = listed();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, "items/none.q/source.kvq");
  EXPECT_EQ(list[0].preview, "");
  EXPECT_EQ(utf8_char_count(list[1].preview), 200u);
  EXPECT_TRUE(text.starts_with(list[1].preview));
  EXPECT_TRUE(is_valid_utf8(list[1].preview));
  // A file whose texts are gone cannot be written back.
  auto r = restore_from_backup(state, "items/none.q/source.kvq");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(shown(r.error()), "E-CMD-IO: 无索引片段可重建：items/none.q/source.kvq");
}

TEST_F(RecoverableDeletions, RestoringOverAFileThatCameBackIsRefused) {
  scan();
  const std::string text = std::string(trim(question_source("q-1", "索引里的")));
  index_then_delete(testing::item_path("q-1"), {text});
  ASSERT_EQ(listed().size(), 1u);
  // The path is taken again by a file with other content, and no scan follows. The index still has
  // the old text to offer, so the refusal comes from the file on disk and not from a lack of
  // texts.
  put("q-1", "回来的文件");
  auto r = restore_from_backup(state, testing::item_path("q-1"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(shown(r.error()),
            "E-CMD-IO: 目标文件已存在，未覆盖：" + (root / testing::item_path("q-1")).string());
  EXPECT_EQ(read_file(root / testing::item_path("q-1")), "回来的文件");
}

TEST_F(RecoverableDeletions, RestoreRefusesUnsafeIdsAndLinkedFolders) {
  kovrin::testing::TempDir outside;
  fs::create_symlink(outside.path(), root / "linked");
  scan();
  index_then_delete("plain/x.kvq", {std::string(trim(question_source("q-x")))});
  // The index row now names a folder that has become a link leading out of the library.
  fs::remove_all(root / "plain");
  fs::create_symlink(outside.path(), root / "plain");
  struct Case {
    std::string id, text;
  };
  // The first two ids are refused for their text alone, the third for the link found on disk. Its
  // row exists and has a text, so nothing but the link stands in the way.
  const Case cases[] = {
      {"", "E-CMD-IO: 路径不能为空"},
      {"../x.kvq", "E-CMD-IO: 不允许路径上跳（含 ..）：../x.kvq"},
      {"plain/x.kvq", "E-CMD-IO: 路径包含符号链接：" + (root / "plain").string()},
  };
  for (const Case& c : cases) {
    auto r = restore_from_backup(state, c.id);
    ASSERT_FALSE(r.has_value()) << c.id;
    EXPECT_EQ(shown(r.error()), c.text);
  }
  // No refused restore may have written through the link.
  EXPECT_TRUE(fs::is_empty(outside.path()));
}

TEST_F(RecoverableDeletions, DismissingRemembersTheIdOnceAndReplacesTheListWhole) {
  scan();
  index_then_delete("a.kvq", {std::string(trim(question_source("q-a")))});
  index_then_delete("b.kvq", {std::string(trim(question_source("q-b")))});
  ASSERT_EQ(listed().size(), 2u);
  ASSERT_TRUE(dismiss_deletion(state, "a.kvq", false).has_value());
  EXPECT_EQ(read_file(dismissed_file()), "a.kvq\n");
  // A second name of the old list keeps the old text: the list was replaced, not rewritten.
  const fs::path second = root / "old-list";
  fs::create_hard_link(dismissed_file(), second);
  ASSERT_TRUE(dismiss_deletion(state, "b.kvq", false).has_value());
  EXPECT_EQ(read_file(second), "a.kvq\n");
  // Both orders pass: the test fixes which lines the list holds, not how they are sorted.
  const std::string both = read_file(dismissed_file());
  EXPECT_TRUE(both == "a.kvq\nb.kvq\n" || both == "b.kvq\na.kvq\n") << both;
  // The inode tells an untouched file from one replaced by an equal copy, which comparing the text
  // alone could not.
  struct stat before {};
  ::stat(dismissed_file().c_str(), &before);
  ASSERT_TRUE(dismiss_deletion(state, "b.kvq", false).has_value());
  struct stat after {};
  ::stat(dismissed_file().c_str(), &after);
  EXPECT_EQ(before.st_ino, after.st_ino);  // already there: the file is left as it was
  EXPECT_EQ(read_file(dismissed_file()), both);
  EXPECT_TRUE(listed().empty());
  // The index keeps the rows of a dismissed file.
  EXPECT_EQ(raws_of_source_file(index(), "a.kvq").value().size(), 1u);
}

TEST_F(RecoverableDeletions, APermanentDismissalPurgesTheRowsAndLeavesTheList) {
  scan();
  index_then_delete("a.kvq", {std::string(trim(question_source("q-a")))});
  ASSERT_EQ(listed().size(), 1u);
  ASSERT_TRUE(dismiss_deletion(state, "a.kvq", true).has_value());
  // With its rows purged the file is unknown to the index, so it drops off the list without an
  // entry among the dismissed ones.
  EXPECT_TRUE(raws_of_source_file(index(), "a.kvq").value().empty());
  EXPECT_TRUE(listed().empty());
  EXPECT_FALSE(fs::exists(dismissed_file()));
  // An id the index does not hold deletes nothing and succeeds.
  EXPECT_TRUE(dismiss_deletion(state, "never.kvq", true).has_value());
}

// A default state holds no index, so each command stops before its own work starts and answers
// with the same text.
TEST(RecoverableDeletionCommands, WithoutALoadedLibraryEachFailsWithItsText) {
  SearchState empty;
  std::vector<AppError> errors;
  errors.push_back(list_recoverable_deletions(empty).error());
  errors.push_back(restore_from_backup(empty, "a.kvq").error());
  errors.push_back(dismiss_deletion(empty, "a.kvq", false).error());
  for (const AppError& e : errors) EXPECT_EQ(shown(e), "E-CMD-IO: 题库尚未加载");
}

}  // namespace
}  // namespace kovrin::app
