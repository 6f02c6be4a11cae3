/*
 * Exercises staging, cleanup and checkpointing of OCR page groups against a temporary library with
 * a job database on disk. The fixture claims pages through the job store, so a group carries the
 * lease token its checkpoints must match, and results are read back from the files and by SQL.
 * Staging runs first over in-memory writers that can be told to fail at a chosen id or image, then
 * over the library's own candidate store. Time comes from a fake clock, which one test stops at
 * the epoch to make the checkpoints fail.
 */
#include "app/ocr_jobs/page_group.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "app/import_store/candidate_store.hpp"
#include "app/import_store/import_events.hpp"
#include "app/ocr_jobs/testing/sqlite_cli.hpp"
#include "base/clock.hpp"
#include "base/testing/log_capture.hpp"
#include "base/testing/temp_dir.hpp"

namespace kovrin::app {
namespace {

namespace fs = std::filesystem;
using kovrin::testing::read_file;
using kovrin::testing::write_file;
using test_support::ocr_jobs_db_path;
using test_support::sqlite_cli;

// In seconds, as the claim takes it; the fake clock counts milliseconds, hence the `kNow * 1000`
// wherever it is set.
constexpr std::int64_t kNow = 1700000000;

// `std::get` throws when the error holds another alternative, so an error of the wrong kind fails
// the test instead of yielding an empty text.
std::string detail(const AppError& e) { return std::get<AppError::External>(e.value).detail; }

// Without a page the `ocr` part stays disengaged, which gives a candidate that belongs to no page.
// The window index is fixed at 2, so its window JSON is expected in `windows/2.json` unless a test
// changes it.
StagedOcrCandidate candidate(std::string id, std::optional<std::uint32_t> page, std::string seam,
                             std::vector<std::string> images = {}) {
  StagedOcrCandidate c;
  c.candidate.item_id = std::move(id);
  if (page) {
    c.candidate.ocr.emplace();
    c.candidate.ocr->page_index = *page;
  }
  c.seam_key = std::move(seam);
  c.image_names = std::move(images);
  c.window_json = R"({"w":1})";
  c.window_index = 2;
  return c;
}

// The candidate writers over real staging folders, with a save that can be made to fail.
struct FakeStore {
  // Set by the fixture to the library's `.pending-import`, so that cleanup, which is given the
  // library root, looks at the same folders.
  fs::path pending;
  std::string fail_save_of;
  std::string fail_asset_of;
  // Ids in call order. `saved` gains an id only after its file is written, while `deleted` gains
  // it before the removal and so records the request itself.
  std::vector<std::string> saved, emitted, deleted;

  fs::path dir(std::string_view id) const { return pending / std::string(id); }
  // The writers capture `this`, so the FakeStore has to outlive the returned store and stay where
  // it is. Failure switches are read at call time and can be set after the store is made.
  CandidateStagingStore store() {
    CandidateStagingStore s;
    // Follows the order of the list; an empty optional means that all the folders exist.
    s.first_missing_candidate_dir = [this](const std::vector<std::string>& ids) {
      for (const auto& id : ids)
        if (!fs::exists(dir(id))) return std::optional<std::string>(id);
      return std::optional<std::string>();
    };
    s.write_candidate_artifact = [this](
                                     std::string_view id, std::string_view rel,
                                     std::string_view bytes) -> std::expected<void, std::string> {
      write_file(dir(id) / std::string(rel), bytes);
      return {};
    };
    s.write_candidate_asset = [this](std::string_view id, std::string_view name,
                                     std::string_view bytes) -> std::expected<void, std::string> {
      // Fails before writing, so a refused image leaves no partial file. Images handled before it
      // are already on disk, which gives the rollback something to remove.
      if (name == fail_asset_of) return std::unexpected(std::string("磁盘满"));
      write_file(dir(id) / "assets" / std::string(name), bytes);
      return {};
    };
    s.save_candidate = [this](const CandidateQuestion& c) -> std::expected<void, std::string> {
      if (c.item_id == fail_save_of) return std::unexpected(std::string("写 candidate.json 失败"));
      write_file(dir(c.item_id) / "candidate.json", c.item_id);
      saved.push_back(c.item_id);
      return {};
    };
    s.delete_candidate = [this](std::string_view id) -> std::expected<void, std::string> {
      deleted.emplace_back(id);
      // Removing a folder that does not exist is no error for `remove_all`, so deletion succeeds
      // even for an id that never got a folder.
      fs::remove_all(dir(id));
      return {};
    };
    s.emit_staged_events = [this](std::vector<CandidateQuestion> all) {
      for (auto& c : all) emitted.push_back(c.item_id);
    };
    return s;
  }
};

class PageGroup : public ::testing::Test {
 protected:
  // A failed ASSERT here keeps the test body from running, so the tests can use `db` and `job_id`
  // unchecked. The import gate stays null; a test that needs one sets it.
  void SetUp() override {
    auto opened = open_ocr_jobs_db(dir.path());
    ASSERT_TRUE(opened) << opened.error();
    db.emplace(std::move(*opened));
    auto made = create_or_resume_ocr_job(*db, {"h", "s", "p", 12}, 40);
    ASSERT_TRUE(made);
    job_id = made->job_id;
    fake.pending = dir.path() / ".pending-import";
    write_file(dir.path() / "cache" / "a.bin", "AAA");
    write_file(dir.path() / "cache" / "b.bin", "BBB");
    ctx.library_root = dir.path();
    // Candidates refer to images by the middle field. `a.png` and `b.png` are the names the cache
    // knows, so any other name counts as absent from it.
    ctx.cache_images = {{"s/a.png", "a.png", dir.path() / "cache" / "a.bin"},
                        {"s/b.png", "b.png", dir.path() / "cache" / "b.bin"}};
  }
  // Reads the database file by its path instead of through `db`, so a query sees what was
  // committed and not the state of the fixture's connection.
  std::string cli(std::string_view sql) { return sqlite_cli(ocr_jobs_db_path(dir.path()), sql); }
  // The outer layer of the result reports a database error and the inner one whether the pages
  // were handed out; both must hold before the claim is copied out. The pages then stay in
  // processing under the claim's token.
  OcrPageClaim claim(std::vector<std::uint32_t> pages) {
    auto c = claim_ocr_page(*db, job_id, pages, kNow);
    EXPECT_TRUE(c && *c);
    return **c;
  }
  // Declared first and so destroyed last: the connection in `db` closes before the folder that
  // holds its file goes away.
  kovrin::testing::TempDir dir;
  // Runs from construction, before SetUp, so the job row is also created at the fixed time.
  ScopedFakeClock clock{kNow * 1000};
  std::optional<Connection> db;
  std::string job_id;
  FakeStore fake;
  OcrRunContext ctx;
};

// 4294967295 is the largest 32-bit page index and must be printed unsigned. The `-q` after the
// page number is what keeps page 1 from being a prefix of page 10.
TEST(OcrCandidateItemId, KeepsPagesApart) {
  EXPECT_EQ(ocr_candidate_item_id("j1", 3, 0), "ocr-j1-p3-q0");
  EXPECT_EQ(ocr_candidate_item_id("j", 4294967295u, 12), "ocr-j-p4294967295-q12");
}

// Two candidates of one page share the page text but have their own seam key, window and images.
// The quotes and the newline in the text must reach `ocr_raw.json` as JSON escapes; in the raw
// string below, `\n` is a backslash and an n.
TEST_F(PageGroup, StagedFolderHoldsEveryArtefact) {
  OcrPageGroupWork work{claim({3}), "第三页 \"引号\"\n", {}};
  work.candidates.push_back(candidate("ocr-x-p3-q0", 3, "k", {"a.png"}));
  work.candidates.push_back(candidate("ocr-x-p3-q1", 3, "", {"a.png", "b.png"}));
  auto store = fake.store();
  auto ids = stage_ocr_page_group(ctx, work, store);
  ASSERT_TRUE(ids) << fmt_app_error(ids.error());
  EXPECT_EQ(*ids, (std::vector<std::string>{"ocr-x-p3-q0", "ocr-x-p3-q1"}));
  const fs::path d = fake.dir("ocr-x-p3-q1");
  EXPECT_EQ(read_file(d / "ocr_raw.json"), R"({"text":"第三页 \"引号\"\n"})");
  EXPECT_EQ(read_file(d / "seam-key.txt"), "");
  // An empty seam key still gets its file. Existence is checked on its own because comparing the
  // content with an empty text says little about whether the file is there.
  EXPECT_TRUE(fs::exists(d / "seam-key.txt"));
  EXPECT_EQ(read_file(fake.dir("ocr-x-p3-q0") / "seam-key.txt"), "k");
  EXPECT_EQ(read_file(d / "windows" / "2.json"), R"({"w":1})");
  EXPECT_EQ(read_file(d / "assets" / "b.png"), "BBB");
  EXPECT_EQ(read_file(fake.dir("ocr-x-p3-q0") / "assets" / "a.png"), "AAA");
  // Images go only to the candidates that reference them: q0 names `a.png` alone.
  EXPECT_FALSE(fs::exists(fake.dir("ocr-x-p3-q0") / "assets" / "b.png"));
  EXPECT_EQ(read_file(d / "candidate.json"), "ocr-x-p3-q1");
  EXPECT_EQ(fake.emitted, *ids);
}

// The folder of q2 exists beforehand, so only q0 and q1 are this call's own. q0 is saved, the save
// of q1 fails and q2 is never saved; the rollback then deletes q0 and q1 and leaves q2 with its
// old file.
TEST_F(PageGroup, AFailedSaveRemovesOnlyTheFoldersThisCallMade) {
  write_file(fake.dir("ocr-x-p1-q2") / "old.txt", "earlier attempt");
  OcrPageGroupWork work{claim({1}), "t", {}};
  for (auto id : {"ocr-x-p1-q0", "ocr-x-p1-q1", "ocr-x-p1-q2"})
    work.candidates.push_back(candidate(id, 1, ""));
  fake.fail_save_of = "ocr-x-p1-q1";
  auto store = fake.store();
  auto ids = stage_ocr_page_group(ctx, work, store);
  ASSERT_FALSE(ids);
  EXPECT_EQ(fmt_app_error(ids.error()),
            "E-CMD-OCR-FAILED: OCR 识别失败：E-CMD-OCR-STAGE: 写 candidate.json 失败");
  // Staging failures are marked retryable, so the caller may run the page group again.
  EXPECT_TRUE(std::get<AppError::External>(ids.error().value).retryable);
  EXPECT_EQ(fake.saved, std::vector<std::string>{"ocr-x-p1-q0"});
  EXPECT_EQ(fake.deleted, (std::vector<std::string>{"ocr-x-p1-q0", "ocr-x-p1-q1"}));
  EXPECT_FALSE(fs::exists(fake.dir("ocr-x-p1-q0")));
  EXPECT_FALSE(fs::exists(fake.dir("ocr-x-p1-q1")));
  EXPECT_EQ(read_file(fake.dir("ocr-x-p1-q2") / "old.txt"), "earlier attempt");
  // Events go out only after all the saves, so the successful save of q0 is not announced for a
  // group that was rolled back.
  EXPECT_TRUE(fake.emitted.empty());
}

// Covers two failures at different stages: images the cache does not have, found before any write,
// and an image whose write fails after staging has begun.
TEST_F(PageGroup, MissingOrUnwritableImagesFailTheGroup) {
  OcrPageGroupWork work{claim({1}), "t", {}};
  work.candidates.push_back(candidate("ocr-x-p1-q0", 1, "", {"a.png", "z\"q.png", "y.png"}));
  auto store = fake.store();
  auto missing = stage_ocr_page_group(ctx, work, store);
  ASSERT_FALSE(missing);
  // The names are listed sorted, `y.png` before `z"q.png` although the candidate has them the
  // other way round, and a quote inside a name is escaped. `a.png` is cached and so not listed.
  EXPECT_EQ(detail(missing.error()),
            "OCR 识别失败：E-CMD-OCR-STAGE: OCR 页缓存缺少候选引用的图片 [\"y.png\", "
            "\"z\\\"q.png\"]，需重新 OCR");
  // The cache check comes before the first write: not even the parent folder was created.
  EXPECT_FALSE(fs::exists(fake.pending));

  // Both images are cached now, so the group passes the check and fails in the asset writer, after
  // `a.png` was written.
  work.candidates[0].image_names = {"a.png", "b.png"};
  fake.fail_asset_of = "b.png";
  // Captured from here on, so the first record belongs to the second call.
  kovrin::testing::LogCapture logs;
  auto unwritable = stage_ocr_page_group(ctx, work, store);
  ASSERT_FALSE(unwritable);
  // The error names the candidate and the image; the writer's own reason appears only in the log.
  EXPECT_EQ(detail(unwritable.error()),
            "OCR 识别失败：E-CMD-OCR-STAGE: 候选图片暂存失败：[(\"ocr-x-p1-q0\", \"b.png\")]");
  EXPECT_FALSE(fs::exists(fake.dir("ocr-x-p1-q0")));
  ASSERT_FALSE(logs.records().empty());
  EXPECT_EQ(logs.records()[0].message, "[ocr::pipeline] 候选图片暂存失败：磁盘满");
}

// A gate whose holder failed stops both staging and cleanup before they touch the disk. Staging
// reports this as an AppError with the lock code, cleanup as a plain text with a prefix before
// that code.
TEST_F(PageGroup, APoisonedGateWritesNothing) {
  ctx.import_gate = std::make_shared<PoisonMutex<std::monostate>>();
  try {
    // The guard needs a name so that it is still held at the throw; unwinding then destroys it
    // during an exception, which poisons the mutex.
    auto held = ctx.import_gate->lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  OcrPageGroupWork work{claim({1}), "t", {candidate("ocr-x-p1-q0", 1, "")}};
  auto store = fake.store();
  auto ids = stage_ocr_page_group(ctx, work, store);
  ASSERT_FALSE(ids);
  EXPECT_TRUE(fmt_app_error(ids.error()).starts_with("E-CMD-LOCK")) << fmt_app_error(ids.error());
  EXPECT_FALSE(fs::exists(fake.pending));
  auto cleaned = clean_interrupted_page_group_candidates(ctx.import_gate, dir.path(), "x", {1});
  ASSERT_FALSE(cleaned);
  EXPECT_TRUE(cleaned.error().starts_with("获取导入互斥锁失败：E-CMD-LOCK")) << cleaned.error();
}

// A note already present is kept and the new text follows on its own line. Two failed images of
// one candidate give two lines in the order of the failures, and a failure for the unknown id "c"
// is ignored.
TEST_F(PageGroup, ImageNotes) {
  std::vector<CandidateQuestion> cs(2);
  cs[0].item_id = "a";
  cs[0].note = "旧";
  cs[1].item_id = "b";
  note_failed_image_staging(cs, {{"a", "x.png"}, {"b", "y.png"}, {"b", "z.png"}, {"c", "w.png"}});
  // Must match the production text exactly; the doubled backslash stands for the single one of the
  // LaTeX command.
  const auto note = [](std::string n) {
    return "图片 " + n + " 暂存失败，正文中的 \\includegraphics{assets/" + n +
           "} 引用暂时指向不存在的文件，请人工核查原始文档或重新识别";
  };
  EXPECT_EQ(cs[0].note, "旧\n" + note("x.png"));
  EXPECT_EQ(cs[1].note, note("y.png") + "\n" + note("z.png"));
}

// Cleaning pages 1 and 3 of job j1 takes `ocr-j1-p1-q0`, `ocr-j1-p1-q7` and `ocr-j1-p3-q1`. Page
// 10, job j2 and the name without a question part must stay, so matching has to include the `-q`
// after the page number.
TEST_F(PageGroup, CleanupRemovesOnlyThePagesFolders) {
  // Runs before `.pending-import` exists and without a gate: nothing to clean is a success.
  EXPECT_TRUE(clean_interrupted_page_group_candidates(nullptr, dir.path(), "j1", {1}));
  for (auto name : {"ocr-j1-p1-q0", "ocr-j1-p1-q7", "ocr-j1-p10-q0", "ocr-j1-p1", "ocr-j2-p1-q0",
                    "ocr-j1-p3-q1"})
    write_file(fake.pending / name / "candidate.json", "{}");
  // This file and the link below both have names that match page 1, so it is their type alone that
  // spares them.
  write_file(fake.pending / "ocr-j1-p1-q9", "a plain file");
  write_file(dir.path() / "elsewhere" / "keep.txt", "keep");
  // Points at a folder with content: following the link while deleting would destroy `keep.txt`
  // outside the staging area.
  fs::create_directory_symlink(dir.path() / "elsewhere", fake.pending / "ocr-j1-p1-q8");
  auto r = clean_interrupted_page_group_candidates(std::make_shared<PoisonMutex<std::monostate>>(),
                                                   dir.path(), "j1", {1, 3});
  ASSERT_TRUE(r) << r.error();
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(fake.pending))
    left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"ocr-j1-p10-q0", "ocr-j1-p1", "ocr-j2-p1-q0",
                                         "ocr-j1-p1-q9", "ocr-j1-p1-q8"}));
  EXPECT_EQ(read_file(dir.path() / "elsewhere" / "keep.txt"), "keep");
}

// Pages 3 and 4 are claimed. Page 3 gets "k" and the empty key in candidate order, page 4 an empty
// list because it has no candidates. The candidate of page 9 and the one without a page contribute
// nothing, as neither belongs to a claimed page.
TEST_F(PageGroup, CompletedCheckpointStoresSeamKeysPerPage) {
  OcrPageGroupWork work{claim({3, 4}), "t", {}};
  work.candidates.push_back(candidate("a", 3, "k"));
  work.candidates.push_back(candidate("b", 3, ""));
  work.candidates.push_back(candidate("c", 9, "far"));
  work.candidates.push_back(candidate("d", std::nullopt, "none"));
  EXPECT_EQ(page_group_seam_keys(work), (OcrSeamKeys{{3, {"k", ""}}, {4, {}}}));
  auto done = checkpoint_page_group_completed(dir.path(), work);
  ASSERT_TRUE(done) << fmt_app_error(done.error());
  // A completed page without candidates stores `[]`, whereas a failed page keeps NULL, so the two
  // can be told apart.
  EXPECT_EQ(cli("SELECT page_index || ' ' || status || ' ' || seam_keys_json FROM ocr_pages "
                "WHERE page_index IN (3, 4) ORDER BY page_index;"),
            "3 completed [\"k\",\"\"]\n4 completed []\n");
  // A second finish of the same claim finds no page under its token.
  auto again = checkpoint_page_group_completed(dir.path(), work);
  ASSERT_FALSE(again);
  EXPECT_EQ(detail(again.error()), "OCR 识别失败：OCR 页组 lease 已失效，未写入过期 worker 结果");
  // With no pages in the claim there is nothing to finish, and the checkpoint succeeds even with
  // an empty token.
  OcrPageGroupWork empty{OcrPageClaim{job_id, {}, ""}, "", {}};
  EXPECT_TRUE(checkpoint_page_group_completed(dir.path(), empty));
}

// Goes through one claim in order: the clock fails, the failure is recorded, then a second attempt
// finds the lease gone. The failed checkpoint returns nothing, so its own errors can be seen only
// in the log.
TEST_F(PageGroup, FailedCheckpointIsBestEffort) {
  OcrPageGroupWork work{claim({5}), "t", {}};
  kovrin::testing::LogCapture logs;
  // At the epoch the time cannot be read, so the checkpoint is skipped before it writes and the
  // page stays in processing.
  clock.set(0);
  checkpoint_page_group_failed(ctx, work, "E-CMD-OCR-STAGE", "m");
  clock.set(kNow * 1000);
  EXPECT_EQ(cli("SELECT status FROM ocr_pages WHERE page_index=5;"), "processing\n");
  ASSERT_EQ(logs.records().size(), 1u);
  EXPECT_EQ(logs.records()[0].target, "kovrin_local_lib::ocr::pipeline::stage");
  EXPECT_EQ(logs.records()[0].message,
            "[ocr::pipeline] 写页组失败 checkpoint 跳过：E-CMD-OCR-FAILED: OCR "
            "识别失败：E-CMD-OCR-CLOCK: "
            "读取系统时间失败（时钟为 Unix 纪元起点）；系统时钟停在 1970-01-01 "
            "或更早，请校正系统时间后重试");
  // The completed checkpoint meets the same clock error but returns it to the caller instead of
  // logging it.
  clock.set(0);
  auto completed = checkpoint_page_group_completed(dir.path(), work);
  clock.set(kNow * 1000);
  ASSERT_FALSE(completed);
  EXPECT_EQ(std::get<AppError::External>(completed.error().value).code, "E-CMD-OCR-FAILED");

  // The claim is still valid because neither attempt above wrote to the row. `quote()` makes the
  // NULL seam keys visible, which would otherwise print as nothing.
  checkpoint_page_group_failed(ctx, work, "E-CMD-OCR-STAGE", "坏了");
  EXPECT_EQ(cli("SELECT status, last_error_code, last_error_message, quote(seam_keys_json) FROM "
                "ocr_pages WHERE page_index=5;"),
            "failed|E-CMD-OCR-STAGE|坏了|NULL\n");
  // The page was already finished under this token, so the call changes no row and the first
  // message stands. A total of two records also shows that the calls in between logged nothing.
  checkpoint_page_group_failed(ctx, work, "E-CMD-OCR-STAGE", "again");
  ASSERT_EQ(logs.records().size(), 2u);
  EXPECT_EQ(
      logs.records()[1].message,
      "[ocr::pipeline] 写页组失败 checkpoint 失败：OCR 页组 lease 已失效，未写入过期 worker 结果");
}

// Page 2 is held by another claim, so asking for pages 1 and 2 together must fail neither of them:
// the result is false, not an error.
TEST_F(PageGroup, OverBudgetPages) {
  (void)claim({2});
  // The whole table is compared, which would also reveal a claim of page 1 that was begun and not
  // undone.
  const std::string before = cli("SELECT * FROM ocr_pages;");
  auto held = fail_over_budget_pages(*db, job_id, {1, 2}, "预算");
  ASSERT_TRUE(held);
  EXPECT_FALSE(*held);
  EXPECT_EQ(cli("SELECT * FROM ocr_pages;"), before);
  // Page 1 alone is free. The call claims it before failing it, which is why one attempt is
  // counted.
  auto failed = fail_over_budget_pages(*db, job_id, {1}, "预算");
  ASSERT_TRUE(failed);
  EXPECT_TRUE(*failed);
  EXPECT_EQ(cli("SELECT status, attempts, last_error_code, last_error_message FROM ocr_pages "
                "WHERE page_index=1;"),
            "failed|1|E-CMD-OCR-AI-BUDGET|预算\n");
}

// Both candidates with "k1" go, not just the first. An empty key marks no identity, so "b" stays
// even though the seen set holds an empty key as well, and the rest keep their order.
TEST(DropSeenSeamCandidates, KeepsEmptyKeysAndOrder) {
  std::vector<StagedOcrCandidate> cs{candidate("a", 1, "k1"), candidate("b", 1, ""),
                                     candidate("c", 1, "k2"), candidate("d", 1, "k1")};
  auto all = cs;
  drop_seen_seam_candidates(all, {});
  EXPECT_EQ(all.size(), 4u);
  drop_seen_seam_candidates(cs, {"k1", ""});
  std::vector<std::string> ids;
  for (const auto& c : cs) ids.push_back(c.candidate.item_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"b", "c"}));
}

}  // namespace
}  // namespace kovrin::app

namespace kovrin::app {
namespace {

// A full record, as the runner builds it, for the real candidate store.
StagedOcrCandidate real_candidate(std::string id, std::string seam,
                                  std::vector<std::string> images) {
  // Built for page 3, so `ocr` is engaged and the job id can be set through it below.
  StagedOcrCandidate c = candidate(std::move(id), 3, std::move(seam), std::move(images));
  c.candidate.tex = "%%KOVRIN-META v=0.1\n%% id: pending\n%%END-META\n已知 $x^2=4$，求 $x$。";
  c.candidate.confidence = 0.8;
  c.candidate.source_type = "ocr";
  c.candidate.source_ref = "扫描.pdf";
  c.candidate.status = "pending";
  c.candidate.created_at = "2024-05-01T08:00:00Z";
  c.candidate.ocr->job_id = "x";
  return c;
}

// Runs the same staging through the library's own writers and checks the exact set of files, the
// round trip through the loader and the import log.
TEST_F(PageGroup, TheRealCandidateStoreHoldsEveryFileOfTheGroup) {
  OcrPageGroupWork work{claim({3}), "第三页\n$x^2=4$", {}};
  work.candidates.push_back(real_candidate("ocr-x-p3-q0", "seam|k", {"a.png"}));
  work.candidates.push_back(real_candidate("ocr-x-p3-q1", "", {"a.png", "b.png"}));
  // Differs from the default 2 of the first candidate, which shows that each window file is named
  // after its own candidate's index.
  work.candidates[1].window_index = 7;
  auto ids = stage_ocr_page_group(ctx, work, candidate_staging_store(dir.path()));
  ASSERT_TRUE(ids) << fmt_app_error(ids.error());
  EXPECT_EQ(*ids, (std::vector<std::string>{"ocr-x-p3-q0", "ocr-x-p3-q1"}));

  const fs::path q1 = pending_import_dir(dir.path()) / "ocr-x-p3-q1";
  EXPECT_EQ(read_file(q1 / "ocr_raw.json"), R"({"text":"第三页\n$x^2=4$"})");
  EXPECT_EQ(read_file(q1 / "seam-key.txt"), "");
  EXPECT_EQ(read_file(q1 / "windows" / "7.json"), R"({"w":1})");
  EXPECT_EQ(read_file(q1 / "assets" / "a.png"), "AAA");
  EXPECT_EQ(read_file(q1 / "assets" / "b.png"), "BBB");
  EXPECT_EQ(read_file(q1 / "candidate.json"), candidate_file_text(work.candidates[1].candidate));
  const fs::path q0 = pending_import_dir(dir.path()) / "ocr-x-p3-q0";
  EXPECT_EQ(read_file(q0 / "seam-key.txt"), "seam|k");
  EXPECT_EQ(read_file(q0 / "windows" / "2.json"), R"({"w":1})");
  EXPECT_FALSE(fs::exists(q0 / "assets" / "b.png"));
  // Nothing else in the folder.
  std::set<std::string> files;
  // Directories are skipped, and `generic_string` gives forward slashes on every platform, so the
  // set can be compared as text.
  for (const auto& e : fs::recursive_directory_iterator(q1))
    if (e.is_regular_file()) files.insert(fs::relative(e.path(), q1).generic_string());
  EXPECT_EQ(files, (std::set<std::string>{"assets/a.png", "assets/b.png", "candidate.json",
                                          "ocr_raw.json", "seam-key.txt", "windows/7.json"}));
  // The inbox reads them back, and the staging is in the library's import log.
  auto loaded = load_candidate(dir.path(), "ocr-x-p3-q0");
  ASSERT_TRUE(loaded) << coded_error_text(loaded.error());
  EXPECT_EQ(*loaded, work.candidates[0].candidate);
  const std::string log = read_file(import_events_path(dir.path()));
  // The group is logged as one event with a count of 2, not as one event per candidate.
  EXPECT_NE(log.find(R"("count":2,"detail":"","event":"import.staged","source_type":"ocr")"),
            std::string::npos)
      << log;
}

TEST_F(PageGroup, AFailedSecondSaveInTheRealStoreRemovesOnlyThisRunsFolders) {
  // An earlier attempt left the second candidate's folder, with a directory where its
  // candidate.json goes, so that saving it fails.
  const fs::path pending = pending_import_dir(dir.path());
  // The folder also counts as existing before the call, so the rollback must not remove it
  // although the failure happens there.
  write_file(pending / "ocr-x-p3-q1" / "candidate.json" / "blocker", "x");
  write_file(pending / "ocr-x-p4-q0" / "candidate.json", "another page");
  OcrPageGroupWork work{claim({3}), "t", {}};
  for (auto id : {"ocr-x-p3-q0", "ocr-x-p3-q1", "ocr-x-p3-q2"})
    work.candidates.push_back(real_candidate(id, "", {"a.png"}));
  auto ids = stage_ocr_page_group(ctx, work, candidate_staging_store(dir.path()));
  ASSERT_FALSE(ids);
  const std::string text = fmt_app_error(ids.error());
  // Only the start is compared; what follows is the store's own account of the failed write.
  EXPECT_TRUE(text.starts_with("E-CMD-OCR-FAILED: OCR 识别失败：E-CMD-OCR-STAGE: 写 ")) << text;
  // The first save succeeded and the third candidate had its artefacts: both folders are gone.
  EXPECT_FALSE(fs::exists(pending / "ocr-x-p3-q0"));
  EXPECT_FALSE(fs::exists(pending / "ocr-x-p3-q2"));
  // The folders this run did not make stay as they were found, with what the run wrote there.
  EXPECT_TRUE(fs::exists(pending / "ocr-x-p3-q1" / "candidate.json" / "blocker"));
  EXPECT_EQ(read_file(pending / "ocr-x-p4-q0" / "candidate.json"), "another page");
  // The log file is not even created, since announcing comes after the last save.
  EXPECT_FALSE(fs::exists(import_events_path(dir.path())));
}

}  // namespace
}  // namespace kovrin::app
