/*
 * Runs composing, loading and PDF copying end to end against a throwaway library on disk. A
 * typical test writes question sources and builds the index, pins the clock, runs a command, then
 * checks the reply and reads the record back, so that what was said and what was stored are both
 * compared. The index has to exist before a plan that names questions is composed, since the
 * questions are looked up there. Failures are compared as text, code and message together, so
 * rewording a message breaks these tests.
 */
#include "app/handout/handout_commands.hpp"

#include <gtest/gtest.h>

#include <string>

#include "app/db/testing/held_database.hpp"
#include "app/exam/testing/exam_fixtures.hpp"
#include "app/handout/handout_store.hpp"
#include "app/index/build.hpp"
#include "base/clock.hpp"
#include "base/testing/temp_dir.hpp"

namespace kovrin::app {
namespace {

namespace fs = std::filesystem;
using exam_testing::failure_of;
using exam_testing::question_source;
using kovrin::testing::read_file;
using kovrin::testing::write_file;

// In seconds, as the records store their times; the fake clock takes milliseconds, hence the `*
// 1000` in the tests. In base 36 it is `t6u2ps`, the six-digit stamp of the expected ids.
constexpr std::int64_t kNow = 1765000000;

// The arithmetic behind the expected ids: 64 characters less 8 for `handout-` and 1 for the dash
// before the stamp leave 55 for slug and stamp together. A six-digit stamp therefore leaves 49 for
// the slug, a five-digit one 50.
TEST(GenerateHandoutId, FormAndLength) {
  const std::string sixty(60, 'a');
  const struct {
    std::string title;
    std::uint64_t now;
    std::string id;
  } cases[] = {
      {"第一章 函数", kNow, "handout-document-t6u2ps"},
      {"Unit 3: Functions", kNow, "handout-unit-3-functions-t6u2ps"},
      {sixty, kNow, "handout-" + std::string(49, 'a') + "-t6u2ps"},
      // A 7-digit stamp keeps its last 6 digits and the slug its first 49 characters.
      {sixty, 2176782336 /* 36^6 */, "handout-" + std::string(49, 'a') + "-000000"},
      // A 5-digit stamp leaves room for 50 slug characters.
      {sixty, 36 * 36 * 36 * 36, "handout-" + std::string(50, 'a') + "-10000"},
      // The cut may leave a '-' at the end of the slug.
      {std::string(48, 'b') + " c", kNow, "handout-" + std::string(48, 'b') + "--t6u2ps"},
      {"", 0, "handout-document-0"},
  };
  // Beyond the exact comparison, each id has to pass the document id validator, including the one
  // with a double dash and the one with an all-zero stamp.
  for (const auto& c : cases) {
    const std::string id = generate_handout_id(c.title, c.now);
    EXPECT_EQ(id, c.id) << c.title;
    EXPECT_LE(id.size(), 64u);
    EXPECT_TRUE(validate_document_id(id)) << id;
  }
}

// GoogleTest builds a new fixture object per test, so each starts with its own empty library: no
// questions and no index until the test adds them.
class HandoutCommandsTest : public ::testing::Test {
 protected:
  kovrin::testing::TempDir dir;
  fs::path root() const { return dir.path(); }

  // Writes all sources first and indexes them in one go. A failed `ASSERT_TRUE` in here leaves
  // only this helper; the calling test runs on with the failure recorded.
  void add_questions(std::initializer_list<std::string> ids) {
    for (const std::string& id : ids) {
      write_file(root() / "ch1" / (id + ".kvq"), question_source(id, "题目 " + id));
    }
    ASSERT_TRUE(build_index(root()));
  }

  // Leaves `document_id` unset, so composing the result generates an id; a test that wants a fixed
  // one sets it afterwards.
  static HandoutPlanWire plan(std::vector<HandoutBlockWire> blocks, std::string title = "函数") {
    HandoutPlanWire p;
    p.document_kind = "handout";
    p.title = std::move(title);
    p.subject = "数学";
    p.answer_display = AnswerDisplay::Inline;
    p.blocks = std::move(blocks);
    return p;
  }

  // A record that does not parse throws out of `value()`, which ends the test as failed.
  HandoutManifest stored(const std::string& id) const {
    return parse_handout_manifest(read_file(handout_record_path(root(), id))).value();
  }
};

TEST_F(HandoutCommandsTest, ComposesANewHandoutUnderAGeneratedId) {
  add_questions({"q-1", "q-2"});
  // The extra 999 ms show that the save time is cut to whole seconds, not rounded: the reply and
  // both stored times still say `kNow`.
  ScopedFakeClock clock(kNow * 1000 + 999);
  const auto r =
      compose_handout(root(), plan({HandoutExample{"q-1", {"q-2"}}}, "Unit 3: Functions"));
  ASSERT_TRUE(r) << failure_of(r);
  EXPECT_EQ(serialize_handout_compose_result(*r),
            R"({"documentId":"handout-unit-3-functions-t6u2ps",)"
            R"("documentPath":"handouts/handout-unit-3-functions-t6u2ps.json",)"
            R"("documentKind":"handout","updatedAt":1765000000})");
  const HandoutManifest m = stored(r->document_id);
  EXPECT_EQ(m.plan.document_id, r->document_id);
  EXPECT_EQ(m.created_at, kNow);
  EXPECT_EQ(m.updated_at, kNow);
}

TEST_F(HandoutCommandsTest, TwoComposesInOneSecondWithOneTitleGiveTwoRecords) {
  add_questions({"q-1"});
  // The clock stands still, so both calls first arrive at `handout-same-t6u2ps`; the second has to
  // find it taken and move on to the stamp of `kNow + 1`.
  ScopedFakeClock clock(kNow * 1000);
  const auto a = compose_handout(root(), plan({HandoutExample{"q-1", {}}}, "Same"));
  const auto b = compose_handout(root(), plan({HandoutPractice{{"q-1"}}}, "Same"));
  ASSERT_TRUE(a) << failure_of(a);
  ASSERT_TRUE(b) << failure_of(b);
  EXPECT_EQ(a->document_id, "handout-same-t6u2ps");
  EXPECT_NE(a->document_id, b->document_id);
  EXPECT_EQ(b->document_id, generate_handout_id("Same", kNow + 1));
  // The different block kinds tell the records apart: had the second save overwritten the first,
  // no example would be found under the first id.
  EXPECT_TRUE(std::holds_alternative<HandoutExample>(stored(a->document_id).plan.blocks[0]));
  EXPECT_TRUE(std::holds_alternative<HandoutPractice>(stored(b->document_id).plan.blocks[0]));
  EXPECT_EQ(b->updated_at, kNow);  // the stamp moved on, the save time did not
}

TEST_F(HandoutCommandsTest, AGivenIdReplacesItsRecordAndKeepsCreatedAt) {
  add_questions({"q-1"});
  ScopedFakeClock clock(kNow * 1000);
  auto p = plan({HandoutExample{"q-1", {}}});
  p.document_id = "my-notes";
  // The plan is taken by value, so `p` stays intact and can be changed and composed again under
  // the same id.
  ASSERT_TRUE(compose_handout(root(), p));
  // A minute later, so that a kept `createdAt` and a renewed `updatedAt` differ.
  clock.set((kNow + 60) * 1000);
  p.title = "新标题";
  const auto r = compose_handout(root(), p);
  ASSERT_TRUE(r) << failure_of(r);
  EXPECT_EQ(r->document_id, "my-notes");
  EXPECT_EQ(r->updated_at, kNow + 60);
  const HandoutManifest m = stored("my-notes");
  EXPECT_EQ(m.created_at, kNow);
  EXPECT_EQ(m.updated_at, kNow + 60);
  EXPECT_EQ(m.plan.title, "新标题");
}

TEST_F(HandoutCommandsTest, RefusalsWriteNothing) {
  add_questions({"q-1"});
  auto exam = plan({HandoutPageBreak{}});
  exam.document_kind = "exam";
  // A separate empty library, because `root()` already has an `.index` and could not show that
  // none was made.
  kovrin::testing::TempDir bare;
  EXPECT_EQ(failure_of(compose_handout(bare.path(), exam)),
            R"(E-CMD-PARSE documentKind "exam" 无效，讲义命令仅接受 handout)");
  EXPECT_FALSE(fs::exists(bare.path() / ".index"));  // refused before the index is opened

  EXPECT_EQ(failure_of(compose_handout(root(), plan({HandoutPageBreak{}}))),
            "E-CMD-PARSE [E_CMD_PARSE] pageBreak 不能作为第一块");

  // The first missing question in block order decides.
  EXPECT_EQ(failure_of(compose_handout(
                root(), plan({HandoutHeading{"h", 1}, HandoutExample{"q-1", {"q-x", "q-y"}},
                              HandoutPractice{{"q-a"}}}))),
            "E-CMD-MISSING-QID qid q-x 在题库中不存在");
  EXPECT_FALSE(fs::exists(root() / "handouts"));
}

// No index is built beforehand, yet the save succeeds: a library without one does not stop a plan
// that names no question.
TEST_F(HandoutCommandsTest, BlocksWithoutQuestionsNeedNoIndexRows) {
  const auto r =
      compose_handout(root(), plan({HandoutCover{}, HandoutHeading{"h", 1},
                                    HandoutKnowledgeSummary{"要点"}, HandoutPageBreak{}}));
  ASSERT_TRUE(r) << failure_of(r);
  EXPECT_TRUE(fs::exists(handout_record_path(root(), r->document_id)));
}

// The plan needs nothing from the index and still fails, so the index is opened whatever the
// blocks are. Only the start of the message is compared, as the rest depends on the cause
// reported.
TEST_F(HandoutCommandsTest, IndexThatCannotOpen) {
  write_file(root() / ".index", "a file where the folder should be");
  const std::string f = failure_of(compose_handout(root(), plan({HandoutCover{}})));
  EXPECT_TRUE(f.starts_with("E-CMD-IO 打开题库索引失败: ")) << f;
}

TEST_F(HandoutCommandsTest, LoadGivesThePlanWithoutTimes) {
  add_questions({"q-1"});
  auto p = plan({HandoutExample{"q-1", {}}});
  p.document_id = "h-1";
  ASSERT_TRUE(compose_handout(root(), p));
  const auto loaded = load_handout(root(), "h-1");
  ASSERT_TRUE(loaded) << failure_of(loaded);
  EXPECT_EQ(serialize_handout_plan(*loaded),
            R"({"documentKind":"handout","documentId":"h-1","title":"函数","subject":"数学",)"
            R"("answerDisplay":"inline","showSource":false,"showDifficulty":false,)"
            R"("blocks":[{"kind":"example","qid":"q-1","variationQids":[]}]})");
  EXPECT_EQ(failure_of(load_handout(root(), "never")),
            "E-CMD-IO 读取讲义记录 " + (root() / "handouts" / "never.json").string() +
                " 失败: No such file or directory");
}

TEST_F(HandoutCommandsTest, CopyPdfIsConfinedToHandoutFilesOfTheBuildFolder) {
  const fs::path build = root() / ".index" / "build";
  const fs::path good = build / "handout-h-1" / "handout-20260101T000000Z.pdf";
  write_file(good, "%PDF-1.7 handout");
  write_file(build / "exam-1" / "exam-x.pdf", "%PDF exam");
  write_file(root() / "handout-outside.pdf", "%PDF outside");
  write_file(build / "handout-h-1" / "handout-a.PDF", "%PDF upper");
  fs::create_directory_symlink(root(), build / "handout-link");
  const fs::path out = dir.path() / "out" / "copy.pdf";
  fs::create_directories(out.parent_path());

  // The one success comes first and fills `out`, giving the later refusals contents they could
  // damage. `failure_of` answers "ok" when there is no error.
  ASSERT_EQ(failure_of(copy_handout_pdf(root(), good, out)), "ok");
  EXPECT_EQ(read_file(out), "%PDF-1.7 handout");

  const std::string ext = "E-CMD-PARSE 讲义 PDF 源和目标扩展名必须为 .pdf";
  const std::string where = "E-CMD-PARSE 讲义 PDF 源必须是当前题库渲染缓存中的 handout-*.pdf";
  EXPECT_EQ(failure_of(copy_handout_pdf(root(), good, dir.path() / "out" / "copy.PDF")), ext);
  EXPECT_EQ(failure_of(copy_handout_pdf(root(), build / "handout-h-1" / "handout-a.PDF", out)),
            ext);
  // `std::filesystem` takes a name that is just `.pdf` as a stem without an extension, so it fails
  // the extension rule.
  EXPECT_EQ(failure_of(copy_handout_pdf(root(), good, dir.path() / "out" / ".pdf")), ext);
  EXPECT_EQ(failure_of(copy_handout_pdf(root(), build / "exam-1" / "exam-x.pdf", out)), where);
  EXPECT_EQ(failure_of(copy_handout_pdf(root(), root() / "handout-outside.pdf", out)), where);
  // A link inside the build folder that leads out is judged by where it leads.
  EXPECT_EQ(
      failure_of(copy_handout_pdf(root(), build / "handout-link" / "handout-outside.pdf", out)),
      where);
  // A missing source with an acceptable name is reported as a read error, not as one outside the
  // cache.
  EXPECT_EQ(failure_of(copy_handout_pdf(root(), build / "handout-none.pdf", out)),
            "E-CMD-IO 读取讲义 PDF 源失败: No such file or directory");
  EXPECT_EQ(read_file(out), "%PDF-1.7 handout");  // no refusal touched the destination

  // The source is a good handout of the first library, but `other` has no build folder to compare
  // it with.
  kovrin::testing::TempDir other;
  EXPECT_EQ(failure_of(copy_handout_pdf(other.path(), good, out)),
            "E-CMD-IO 读取题库渲染缓存目录失败: No such file or directory");
  // The folder `no` does not exist, and the copy does not create it.
  const std::string f = failure_of(copy_handout_pdf(root(), good, root() / "no" / "dir.pdf"));
  EXPECT_TRUE(f.starts_with("E-CMD-IO 导出讲义 PDF 失败: ")) << f;
}

// A handout of the build folder that is a hard link to the library's index: never opened, the
// destination untouched, and the index keeps its locks.
TEST_F(HandoutCommandsTest, CopyPdfNeverOpensADatabase) {
  // POSIX record locks are dropped when the process closes any descriptor of the file, so merely
  // opening and closing the link could cost the index its locks.
  test_support::HeldDatabase db(root() / ".index" / "lib.db");
  const fs::path build = root() / ".index" / "build" / "handout-h-1";
  fs::create_directories(build);
  // A hard link has no target to resolve: its name and folder satisfy the confinement rules, so
  // the refusal must come from what the file itself is.
  fs::create_hard_link(db.path(), build / "handout-db.pdf");
  const fs::path out = dir.path() / "out" / "copy.pdf";
  write_file(out, "%PDF before");
  const std::string refused = failure_of(copy_handout_pdf(root(), build / "handout-db.pdf", out));
  EXPECT_TRUE(refused.starts_with("E-CMD-IO 读取讲义 PDF 源失败: 拒绝打开")) << refused;
  EXPECT_EQ(read_file(out), "%PDF before");
  // Asked from another process because POSIX record locks never conflict within the process that
  // holds them.
  EXPECT_TRUE(db.locks_seen_by_another_process());
}

}  // namespace
}  // namespace kovrin::app
