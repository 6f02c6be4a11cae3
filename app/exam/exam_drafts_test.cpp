/*
 * Checks saving, loading and listing of exam drafts against real files in a temporary library
 * folder. Drafts and archives share the exams folder and are told apart by the status in the
 * record, so several tests write through one call and read back through another. A fake clock
 * fixes the times that end up in ids and records. The drift tests also build the library index,
 * because an archive's item hashes are compared with the hashes the index holds when the archives
 * are listed.
 */
#include "app/exam/exam_drafts.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/exam/exam_store.hpp"
#include "app/exam/testing/exam_fixtures.hpp"
#include "app/index/build.hpp"
#include "app/index/queries.hpp"
#include "base/clock.hpp"
#include "base/json/reader.hpp"
#include "base/testing/temp_dir.hpp"

namespace kovrin::app {
namespace {
namespace fs = std::filesystem;
using exam_testing::failure_of;
using exam_testing::question_source;
using kovrin::testing::read_file;
using kovrin::testing::TempDir;
using kovrin::testing::write_file;

// In seconds, as the records store time. The fake clock takes milliseconds, hence the factor 1000
// in the tests.
constexpr std::int64_t kNow = 1767225600;  // t85s00 in base 36

// Gives each question 5 points in one group and keeps the total in step: three ids make a total of
// 15. The exam id stays unset, so a save derives one unless the test fills it in.
ExamPlanWire plan_of(std::vector<std::string> qids, std::string name = "Final") {
  ExamPlanWire p;
  p.name = std::move(name);
  p.subject = "数学";
  p.variant = "student";
  ExamGroupWire g{"一", {}, std::nullopt};
  for (auto& q : qids) {
    g.items.push_back({q, 5, 0});
    p.total_score += 5;
  }
  p.groups = {g};
  return p;
}

class ExamDraftsTest : public ::testing::Test {
 protected:
  std::string root() const { return dir.path().string(); }
  fs::path record(const std::string& id) const { return exam_record_path(dir.path(), id); }
  std::vector<std::string> ids(const std::vector<ExamListItem>& items) {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(i.exam_id);
    return out;
  }
  // value() throws on an error, so a listing that fails ends the test instead of passing for an
  // empty list.
  std::vector<std::string> draft_ids() { return ids(exam_draft_items(root()).value()); }
  std::vector<std::string> archive_ids() { return ids(exam_archive_items(root()).value()); }
  TempDir dir;
};

TEST_F(ExamDraftsTest, DraftIdsMustPassTheRule) {
  ScopedFakeClock clock(kNow * 1000);
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {"",
       "E-CMD-PARSE 草稿 id 不合法: [E_CMD_PARSE] exam_id \"\" 非法，允许 [a-z0-9-] 长度 1..=64"},
      {"Mid-Term",
       "E-CMD-PARSE 草稿 id 不合法: [E_CMD_PARSE] exam_id \"Mid-Term\" 非法，允许 [a-z0-9-] 长度 "
       "1..=64"},
      {"mid-term", "ok"},
  };
  // The bad ids are refused before anything is stored: after the loop the draft list holds just
  // the accepted one.
  for (const auto& [id, want] : cases) {
    ExamPlanWire p = plan_of({"q-1"});
    p.exam_id = id;
    EXPECT_EQ(failure_of(save_exam_draft(root(), p)), want) << id.value_or("none");
  }
  EXPECT_EQ(draft_ids(), std::vector<std::string>{"mid-term"});
}

TEST_F(ExamDraftsTest, DerivedIdIsStoredInThePlan) {
  // The extra 999 ms must vanish: the expected time is still kNow, so the clock is cut down to
  // whole seconds, not rounded.
  ScopedFakeClock clock(kNow * 1000 + 999);
  const auto saved = save_exam_draft(root(), plan_of({"q-1"}, "期末考试"));
  ASSERT_TRUE(saved) << failure_of(saved);
  EXPECT_EQ(*saved,
            (ExamSaveResult{"exam-t85s00", "exams/exam-t85s00.json", ExamStatus::Draft, kNow}));
  const auto back = load_exam_manifest(dir.path(), "exam-t85s00");
  ASSERT_TRUE(back) << failure_of(back);
  // The derived id has to be inside the stored plan too, so that a plan loaded and saved again
  // goes to the same record.
  EXPECT_EQ(back->plan.exam_id, "exam-t85s00");
  EXPECT_EQ(back->status, ExamStatus::Draft);
  EXPECT_EQ(back->created_at, kNow);
  EXPECT_TRUE(back->item_hashes.empty());
}

TEST_F(ExamDraftsTest, SavingAgainKeepsCreatedAtUnlessTheOldRecordIsBroken) {
  ExamPlanWire p = plan_of({"q-1"});
  // A fixed id makes the three saves below hit one record.
  p.exam_id = "d-1";
  {
    ScopedFakeClock clock(kNow * 1000);
    ASSERT_TRUE(save_exam_draft(root(), p));
  }
  {
    ScopedFakeClock clock((kNow + 60) * 1000);
    p.name = "Final v2";
    ASSERT_EQ(save_exam_draft(root(), p)->updated_at, kNow + 60);
  }
  auto r = load_exam_manifest(dir.path(), "d-1").value();
  EXPECT_EQ(r.created_at, kNow);
  EXPECT_EQ(r.updated_at, kNow + 60);
  EXPECT_EQ(r.plan.name, "Final v2");

  // An unreadable old record must not block the save. Its creation time is lost, so created_at
  // starts again at kNow + 120.
  write_file(record("d-1"), "{ not json");
  {
    ScopedFakeClock clock((kNow + 120) * 1000);
    ASSERT_TRUE(save_exam_draft(root(), p));
  }
  r = load_exam_manifest(dir.path(), "d-1").value();
  EXPECT_EQ(r.created_at, kNow + 120);
  EXPECT_EQ(r.updated_at, kNow + 120);
}

// A draft may be half finished, so it is stored as given. The conversion to ExamPlan would refuse
// this one, for example for having no groups.
TEST_F(ExamDraftsTest, DraftsAreNotValidated) {
  ScopedFakeClock clock(kNow * 1000);
  ExamPlanWire p = plan_of({});
  p.exam_id = "odd";
  p.total_score = 99;
  p.variant = "nothing at all";
  p.groups.clear();
  ASSERT_TRUE(save_exam_draft(root(), p));
  const auto loaded = load_exam_draft(root(), "odd");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(deserialize_exam_plan_wire_value(*loaded).value(), p);
}

TEST_F(ExamDraftsTest, ClockBeforeTheEpochFails) {
  // One second before the epoch, in milliseconds.
  ScopedFakeClock clock(-1000);
  EXPECT_TRUE(
      failure_of(save_exam_draft(root(), plan_of({"q"}))).starts_with("E-CMD-IO 时钟读取失败: "));
  // The clock failure has to come to light before the folder is made, so that a failed save leaves
  // nothing behind.
  EXPECT_FALSE(fs::exists(dir.path() / "exams"));
}

TEST_F(ExamDraftsTest, ExamsFolderThatCannotBeMade) {
  // A plain file under the folder's name makes creating the directory fail.
  write_file(dir.path() / "exams", "file");
  ScopedFakeClock clock(kNow * 1000);
  EXPECT_TRUE(failure_of(save_exam_draft(root(), plan_of({"q"})))
                  .starts_with("E-CMD-IO 创建 exams 目录 " + root() + "/exams 失败: "));
}

// Loading goes by id and ignores the status, so an archive can be opened as the start of a new
// draft.
TEST_F(ExamDraftsTest, LoadReturnsThePlanOfAnyRecord) {
  const auto archived =
      create_exam_record(dir.path(), plan_of({"q-1", "q-2"}), {{"q-1", "h"}}, kNow);
  ASSERT_TRUE(archived);
  const auto loaded = load_exam_draft(root(), archived->exam_id);
  ASSERT_TRUE(loaded) << failure_of(loaded);
  ExamPlanWire want = plan_of({"q-1", "q-2"});
  // The id derived at creation is part of the stored plan, so the expected plan needs it as well.
  want.exam_id = archived->exam_id;
  EXPECT_EQ(deserialize_exam_plan_wire_value(*loaded).value(), want);
  // Twelve keys are the plan alone: status, times and item hashes of the record are not handed
  // out.
  EXPECT_EQ(loaded->as_object().size(), 12u);
  // 65 characters are one more than the rule allows. The id "nope" below passes the rule and fails
  // later, when its file is read.
  EXPECT_TRUE(failure_of(load_exam_draft(root(), std::string(65, 'a')))
                  .starts_with("E-CMD-PARSE exam_id 不合法: [E_CMD_PARSE] exam_id \"aaa"));
  EXPECT_TRUE(failure_of(load_exam_draft(root(), "nope")).starts_with("E-CMD-IO 读试卷记录 "));
}

TEST_F(ExamDraftsTest, ListsSplitByStatusAndUseTheFileName) {
  // With no exams folder yet, both lists are empty arrays, not errors.
  EXPECT_EQ(list_exam_drafts(root()).value(), json::Value(json::Array{}));
  EXPECT_EQ(list_exam_archives(root()).value(), json::Value(json::Array{}));

  ExamManifest r;
  r.status = ExamStatus::Draft;
  r.plan = plan_of({"q-1", "q-2", "q-3"});
  // Added after the total was computed, so the total stays 15 while the item count becomes 3 + 4 =
  // 7.
  r.plan.groups.push_back(ExamGroupWire{
      "二", {{"q-4", 0, 0}, {"q-5", 0, 0}, {"q-6", 0, 0}, {"q-7", 0, 0}}, std::nullopt});
  // The files are named a and c, so an id taken from the plan would show up as "b" in the lists.
  r.plan.exam_id = "b";
  r.updated_at = 50;
  write_file(record("a"), exam_manifest_to_pretty_json(r).value());
  r.status = ExamStatus::Archived;
  r.updated_at = 70;
  write_file(record("c"), exam_manifest_to_pretty_json(r).value());
  // A record that cannot be parsed is left out of both lists and does not make them fail.
  write_file(record("broken"), "{");

  EXPECT_EQ(list_exam_drafts(root()).value(),
            *json::parse(R"([{"examId":"a","name":"Final","subject":"数学","totalScore":15,)"
                         R"("itemCount":7,"status":"draft","updatedAt":50}])"));
  // No index that lists files: every archive has null.
  EXPECT_EQ(
      list_exam_archives(root()).value(),
      *json::parse(R"([{"examId":"c","name":"Final","subject":"数学","totalScore":15,)"
                   R"("itemCount":7,"status":"archived","updatedAt":70,"driftedQids":null}])"));
}

TEST_F(ExamDraftsTest, SavingADraftOverAnArchiveMakesItADraft) {
  const auto archived = create_exam_record(dir.path(), plan_of({"q-1"}), {{"q-1", "h"}}, kNow);
  ASSERT_TRUE(archived);
  EXPECT_EQ(archive_ids(), std::vector<std::string>{archived->exam_id});
  EXPECT_EQ(draft_ids(), std::vector<std::string>{});

  ExamPlanWire edited = plan_of({"q-1", "q-2"});
  edited.exam_id = archived->exam_id;
  {
    // Five seconds later, to show that created_at survives from the archive while the status and
    // the item hashes do not.
    ScopedFakeClock clock((kNow + 5) * 1000);
    ASSERT_TRUE(save_exam_draft(root(), edited));
  }
  const auto r = load_exam_manifest(dir.path(), archived->exam_id).value();
  EXPECT_EQ(r.status, ExamStatus::Draft);
  EXPECT_TRUE(r.item_hashes.empty());
  EXPECT_EQ(r.created_at, kNow);
  EXPECT_EQ(r.plan, edited);
  EXPECT_EQ(archive_ids(), std::vector<std::string>{});
  EXPECT_EQ(draft_ids(), std::vector<std::string>{archived->exam_id});
}

// The library side of composing: the index's hashes of the plan's questions at that moment.
std::map<std::string, std::string> hashes_now(const fs::path& root, std::vector<std::string> qids) {
  auto index = open_library_index(root);
  EXPECT_TRUE(index);
  return fetch_content_hashes(*index, qids).value();
}

TEST_F(ExamDraftsTest, ArchivesReportQuestionsChangedSinceComposing) {
  const fs::path q1 = dir.path() / "ch1/q-1.kvq";
  const std::string original = question_source("q-1", "1 + 1 = ?");
  write_file(q1, original);
  write_file(dir.path() / "ch1/q-2.kvq", question_source("q-2", "2 + 2 = ?"));
  ASSERT_TRUE(build_index(dir.path()));

  // The index does not know q-missing, so two hashes come back for three ids.
  const auto hashes = hashes_now(dir.path(), {"q-1", "q-2", "q-missing"});
  ASSERT_EQ(hashes.size(), 2u);
  ExamPlanWire plan = plan_of({"q-1", "q-2", "q-missing"});
  plan.allow_missing = true;
  ASSERT_TRUE(create_exam_record(dir.path(), plan, hashes, kNow));
  // A second archive with no hashes at all, which has nothing to compare and must report no value.
  ASSERT_TRUE(create_exam_record(dir.path(), plan_of({"q-1"}, "Empty"), {}, kNow));
  // Lists the archives afresh at each call, so the result follows the index as it is at that
  // moment.
  const auto drifted = [&] {
    std::vector<std::optional<std::vector<std::string>>> out;
    const auto items = exam_archive_items(root());
    EXPECT_TRUE(items);
    if (items)
      for (const auto& item : *items) out.push_back(item.drifted_qids);
    return out;
  };
  using Drift = std::vector<std::optional<std::vector<std::string>>>;
  // Listing order is newest first; both have the same time, so compare as a set of two.
  const auto has = [](const Drift& d, const std::optional<std::vector<std::string>>& v) {
    return d.size() == 2 && (d[0] == v || d[1] == v);
  };

  // An empty list means compared and unchanged; no value means no comparison was possible. The
  // question q-missing had no hash when composed and is not reported.
  EXPECT_TRUE(has(drifted(), std::vector<std::string>{}));
  EXPECT_TRUE(has(drifted(), std::nullopt));  // the archive without item hashes

  // The index has to be rebuilt after each change to the file, since the comparison uses the
  // hashes stored there.
  write_file(q1, question_source("q-1", "1 + 2 = ?"));
  ASSERT_TRUE(build_index(dir.path()));
  EXPECT_TRUE(has(drifted(), std::vector<std::string>{"q-1"}));

  // A question that has gone from the library counts as changed.
  fs::remove(q1);
  ASSERT_TRUE(build_index(dir.path()));
  EXPECT_TRUE(has(drifted(), std::vector<std::string>{"q-1"}));

  // Putting the old text back clears the report, so it is the content that counts and not the fact
  // that the file was rewritten.
  write_file(q1, original);
  ASSERT_TRUE(build_index(dir.path()));
  EXPECT_TRUE(has(drifted(), std::vector<std::string>{}));
  EXPECT_TRUE(has(drifted(), std::nullopt));
}

// An index that is empty or cannot be opened costs the drift information, but the archives are
// still listed.
TEST_F(ExamDraftsTest, ArchivesWithoutAUsableIndexHaveNoDrift) {
  ASSERT_TRUE(create_exam_record(dir.path(), plan_of({"q-1"}), {{"q-1", "h"}}, kNow));
  // An index that was never filled.
  ASSERT_TRUE(open_library_index(dir.path()));
  EXPECT_EQ(exam_archive_items(root()).value().at(0).drifted_qids, std::nullopt);
  // An index that cannot be opened.
  fs::remove_all(dir.path() / ".index");
  write_file(dir.path() / ".index", "not a folder");
  EXPECT_EQ(exam_archive_items(root()).value().at(0).drifted_qids, std::nullopt);
}

}  // namespace
}  // namespace kovrin::app
