/*
 * Drives import candidates from their staging folder into the question library and checks files,
 * index, event log and error texts on the way. A test stages a candidate, a text hook reads it and
 * may rewrite its text, and the approval then checks it, writes the question, indexes it and takes
 * the candidate out of the inbox. Some tests call those two steps through a short helper, which
 * shows the bare result; the others use the logging entry point, which also adds a line to the
 * import history. All of them share one library root and its open index, so anything that changes
 * the library by hand must rescan before the index knows of it.
 */
#include "app/import_review/approval.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <future>
#include <limits>
#include <memory>
#include <thread>

#include "app/import_review/inbox.hpp"
#include "app/import_review/testing/review_fixture.hpp"
#include "app/import_store/candidate_store.hpp"
#include "app/import_store/import_events.hpp"
#include "app/index/queries.hpp"
#include "app/plugin/plugin_text_hook.hpp"
#include "app/plugin/testing/plugin_fixtures.hpp"
#include "base/atomic_file.hpp"

namespace kovrin::app {
namespace {

namespace fs = std::filesystem;
using kovrin::testing::read_file;
using kovrin::testing::write_file;
using testing::as_command;
using testing::item_path;
using testing::question_source;
using testing::staged_candidate;

// Each test starts from a scanned library that already holds the question old-1. Tests that count
// the entries under items have to allow for it.
class Approval : public testing::ReviewLibrary {
 protected:
  void SetUp() override {
    ReviewLibrary::SetUp();
    put("old-1", question_source("old-1", "库里已有的题"));
    scan();
  }

  // Runs the hook step and the approval step in the order they depend on: the prepared candidate
  // from the first is moved into the second, and a hook error is returned as it is. The review
  // flag must be the same in both calls. Nothing is asked of the import history here, so tests of
  // logged events use approve_candidate_and_log instead.
  std::expected<ApprovedQuestion, AppError> approve(const std::string& id, bool review,
                                                    bool reassign = false) {
    auto prepared = apply_after_parse_hook(root, id, review, passthrough_plugin_text_hook);
    if (!prepared) return std::unexpected(prepared.error());
    return approve_candidate(root, id, reassign, review, std::move(*prepared), index());
  }

  // An absent log file counts as no events, which lets a test state that nothing was logged
  // without the file having to exist.
  std::vector<ImportEventRecord> events() {
    std::error_code ec;
    if (!fs::exists(import_events_path(root), ec)) return {};
    return parse_import_event_lines(read_file(import_events_path(root)));
  }
};

// The text an import report shows for a refusal, after checking that the error is the one this
// text has always been read as.
std::string refusal_text(const AppError& e) {
  const std::string text = coded_error_text(e);
  // Compares two serialized forms: the error itself and the error parsed back from its own text.
  // They match only if the text alone carries everything the serialized error holds. EXPECT is
  // used because ASSERT needs a function returning void, and this one returns the text.
  EXPECT_EQ(testing::compact(serialize_app_error(e)),
            testing::compact(serialize_app_error(app_error_from_message(text))))
      << text;
  return text;
}

// The same sentence answers a confidence out of range and a source type other than ocr, so both
// kinds of refusal are compared with it.
constexpr std::string_view kBatchGate = "E-CMD-OCR-BATCH: 仅置信度不低于 0.7 的 OCR 候选可批量入库";

TEST_F(Approval, ReviewGateTakesOnlyOcrCandidatesOfConfidenceFromPointSevenToOne) {
  struct Case {
    std::string source_type;
    double confidence;
    bool passes;
  };
  // Both ends of the range are accepted: 0.7 and 1.0 pass, 0.69999 and 1.00001 do not. NaN is
  // listed because every ordered comparison with it is false, so a check that merely rejects
  // values below 0.7 would let it through. Infinity needs the upper bound. The source type is
  // compared with its case, so OCR at 0.9 is refused.
  const Case cases[] = {
      {"ocr", 0.7, true},
      {"ocr", 1.0, true},
      {"ocr", 0.69999, false},
      {"ocr", std::numeric_limits<double>::quiet_NaN(), false},
      {"ocr", std::numeric_limits<double>::infinity(), false},
      {"ocr", 1.00001, false},
      {"OCR", 0.9, false},
      {"web-ai", 0.9, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string id = "g-" + std::to_string(++n);
    // Staged with an ordinary 0.8 so that reading the candidate succeeds; the value under test
    // replaces it below.
    stage(staged_candidate(id, question_source(id), c.source_type, 0.8));
    auto prepared = apply_after_parse_hook(root, id, true, passthrough_plugin_text_hook);
    ASSERT_TRUE(prepared) << coded_error_text(prepared.error());
    // The gate judges the candidate as read; a value JSON cannot hold is set after reading.
    prepared->candidate.source_type = c.source_type;
    prepared->candidate.confidence = c.confidence;
    auto approved = approve_candidate(root, id, false, true, std::move(*prepared), index());
    SCOPED_TRACE(c.source_type + " " + std::to_string(c.confidence));
    if (c.passes) {
      ASSERT_TRUE(approved) << coded_error_text(approved.error());
      EXPECT_EQ(approved->file, item_path(id));
    } else {
      ASSERT_FALSE(approved);
      EXPECT_EQ(refusal_text(approved.error()), kBatchGate);
      // A refusal must come before the write, so no question folder may be left behind.
      EXPECT_FALSE(exists("items/" + id + ".q"));
    }
  }
}

TEST_F(Approval, ReviewModeAppendsTheReviewTagOnceAfterTheExistingTags) {
  struct Case {
    std::string tags_line;
    std::string written_line;
  };
  // The three cases are a list to extend, a list that already has the tag and must stay as it is,
  // and a source with no tags line, where a new line has to be created.
  const Case cases[] = {
      {"%% tags: [函数, 压轴]\n", "%% tags: [函数, 压轴, needs_review]\n"},
      {"%% tags: [needs_review, 函数]\n", "%% tags: [needs_review, 函数]\n"},
      {"", "%% tags: [needs_review]\n"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string id = "t-" + std::to_string(++n);
    CandidateQuestion cand = staged_candidate(id, question_source(id, "题", c.tags_line), "ocr");
    // The last string is the import key, made of the three values before it joined by colons: the
    // second case gives job9:1:2. The approval writes this key into the question's META block.
    cand.ocr = OcrCandidateMeta{
        "job9", 1, static_cast<std::uint32_t>(n), "job9:1:" + std::to_string(n), {}};
    stage(cand);
    auto approved = approve(id, true);
    ASSERT_TRUE(approved) << coded_error_text(approved.error());
    const std::string written = read_file(root / item_path(id));
    EXPECT_NE(written.find(c.written_line), std::string::npos) << written;
    // The first and last occurrence being at the same place means the tag appears exactly once.
    // The check above has already ruled out that both searches found nothing.
    EXPECT_EQ(written.find("needs_review"), written.rfind("needs_review")) << written;
    EXPECT_NE(written.find("%% ocr_import_key: job9:1:" + std::to_string(n) + "\n"),
              std::string::npos)
        << written;
  }
}

TEST_F(Approval, AMissingDeclaredPictureIsRefusedBeforeAnythingIsWrittenInBothModes) {
  for (bool review : {false, true}) {
    const std::string id = review ? "m-review" : "m-normal";
    stage(staged_candidate(id, question_source(id, "见图", "%% media: [fig.png, gone.png]\n"),
                           "ocr"));
    // Only fig.png is staged and gone.png is left out, so the refusal has to come from checking
    // the whole list, not just its first name.
    stage_asset(id, "fig.png", "PNG");
    auto approved = approve(id, review);
    ASSERT_FALSE(approved);
    EXPECT_EQ(
        refusal_text(approved.error()),
        "E-CMD-IMPORT-ASSET: 声明的附件 gone.png 在候选暂存区不存在，原候选已保留，可补齐后重试");
    EXPECT_FALSE(exists("items/" + id + ".q"));
    // The candidate must still load, because the message tells the user to add the picture and try
    // again.
    EXPECT_TRUE(load_candidate(root, id));
  }
}

TEST_F(Approval, ACandidateResplitWhileTheHookRunsIsStale) {
  stage(staged_candidate("s-1", question_source("s-1", "原题")));
  // The hook runs after the candidate was read and before it is approved, which makes it the place
  // to imitate another writer. It saves a new text to disk but returns the member it was given
  // unchanged, so the stored candidate is the only thing that differs.
  const PluginTextHook resplitting = [&](std::string_view, const fs::path&,
                                         const json::Value& payload, std::string_view member) {
    auto c = load_candidate(root, "s-1");
    c->tex = question_source("s-1", "拆分后的题");
    EXPECT_TRUE(save_candidate(root, *c));
    return std::expected<std::string, AppError>(payload.find(member)->as_string());
  };
  auto reply = approve_candidate_and_log(root.string(), "s-1", false, state, resplitting, gate);
  ASSERT_FALSE(reply);
  EXPECT_EQ(as_command(reply.error()).detail,
            "E-CMD-IMPORT-STALE: "
            "候选内容在处理期间已被其他操作修改（如拆分/重新解析），请刷新收件箱后重试");
  EXPECT_FALSE(exists("items/s-1.q"));
  const auto log = events();
  // A stale candidate is logged as one failure with a count of 0, and its detail is the same text
  // the caller received.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].event, "import.failed");
  EXPECT_EQ(log[0].source_type, "word-ai");
  EXPECT_EQ(log[0].count, 0u);
  EXPECT_EQ(log[0].detail, as_command(reply.error()).detail);
}

// So is one written over in place, as a program that does not replace the file would, with its
// times put back: the approval does not take the file for unchanged because it is the same file.
TEST_F(Approval, ACandidateWrittenOverInPlaceWhileTheHookRunsIsStale) {
  stage(staged_candidate("s-1", question_source("s-1", "原题甲")));
  const fs::path file = candidate_json_path(root, "s-1");
  // Changes the stored bytes while keeping what a cheap comparison would look at: same file, same
  // size, same access and modification times. Only the content, or the change time that utimensat
  // cannot set back, still gives the edit away.
  const PluginTextHook rewriting = [&](std::string_view, const fs::path&,
                                       const json::Value& payload, std::string_view member) {
    auto c = load_candidate(root, "s-1");
    c->tex = question_source("s-1", "改写乙");  // as many bytes as the first text
    struct stat before {};
    EXPECT_EQ(::stat(file.c_str(), &before), 0);
    // Mode r+ opens the existing file without truncating or replacing it, so its inode stays the
    // same. The new text must therefore be exactly as long as the old one, or a tail of old bytes
    // would remain; the size check below makes sure of that.
    FILE* f = std::fopen(file.c_str(), "r+");
    const std::string text = candidate_file_text(*c);
    EXPECT_EQ(text.size(), static_cast<std::size_t>(before.st_size));
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
    // The order matters: the times were taken before the write and are put back after fclose,
    // since flushing the buffer would otherwise move the modification time again.
    const timespec times[2] = {before.st_atim, before.st_mtim};
    EXPECT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    return std::expected<std::string, AppError>(payload.find(member)->as_string());
  };
  auto reply = approve_candidate_and_log(root.string(), "s-1", false, state, rewriting, gate);
  ASSERT_FALSE(reply);
  EXPECT_EQ(as_command(reply.error()).detail,
            "E-CMD-IMPORT-STALE: "
            "候选内容在处理期间已被其他操作修改（如拆分/重新解析），请刷新收件箱后重试");
  EXPECT_FALSE(exists("items/s-1.q"));
}

// An approval answers once its question is in the library and its candidate out of the inbox:
// the candidate's files (its record, its pictures) are removed after the reply, on the blocking
// pool, where removing them (which can wait for the disk) keeps nobody waiting.
TEST_F(Approval, TheReplyComesBeforeTheCandidatesFilesAreRemoved) {
  stage(staged_candidate("r-1", question_source("r-1", "先答复后删除", "%% media: [fig.png]\n")));
  stage_asset("r-1", "fig.png", "\x89PNG 图");
  // The removal waits on the pool's thread until the test has looked.
  std::promise<void> looked;
  // A shared future can be copied into the hook, so the waiting thread holds its own handle on the
  // state. The counter is shared for the same reason and can be read here while the removal is
  // still blocked.
  std::shared_future<void> go = looked.get_future().share();
  auto removals = std::make_shared<std::atomic<int>>(0);
  internal::retired_removal_hook() = [go, removals](const fs::path&) {
    ++*removals;
    go.wait();
  };
  // Releases the removal on every way out of the block, including the early return of a failed
  // ASSERT. Without it the pool's thread would wait for good on a promise nobody fulfils.
  struct Release {
    std::promise<void>& p;
    ~Release() {
      p.set_value();
      internal::retired_removal_hook() = nullptr;
    }
  };
  {
    Release release{looked};
    // Returning at all is part of the proof: the promise is set only when the block ends, so a
    // removal done before the reply would hang this call.
    auto reply = approve_candidate_and_log(root.string(), "r-1", false, state,
                                           passthrough_plugin_text_hook, gate);
    ASSERT_TRUE(reply) << as_command(reply.error()).detail;
    EXPECT_TRUE(exists("items/r-1.q/assets/fig.png"));
    // The removal starts on another thread at a time of its own, so the test polls for up to 4000
    // times 5 ms, about 20 seconds, before giving up.
    for (int i = 0; i < 4000 && removals->load() == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(removals->load(), 1) << "the removal never started";
    // Out of the inbox, and no program can load or claim it any more...
    EXPECT_FALSE(exists(".pending-import/r-1"));
    EXPECT_FALSE(load_candidate(root, "r-1"));
    auto listed = list_inbox_candidates(root);
    ASSERT_TRUE(listed);
    EXPECT_TRUE(listed->empty());
    // With a wait of zero the claim answers at once, and the kind Gone shows that the candidate is
    // no longer there rather than held by someone else.
    auto claim = claim_candidate(root, "r-1", std::chrono::milliseconds(0));
    ASSERT_FALSE(claim);
    EXPECT_EQ(claim.error().kind, CandidateClaimFailure::Kind::Gone);
    // ... while its files wait for their removal.
    EXPECT_TRUE(exists(".pending-import/.retired/r-1/candidate.json"));
    EXPECT_TRUE(exists(".pending-import/.retired/r-1/assets/fig.png"));
  }
  // The block has ended and the removal may go on, but it still runs on its own thread, hence a
  // second wait with a deadline.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (exists(".pending-import/.retired/r-1") && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(exists(".pending-import/.retired/r-1"));
  // Still one after the files are gone: the removal was started once for this candidate.
  EXPECT_EQ(removals->load(), 1);
}

TEST_F(Approval, ApprovalLogsCompletedAndFailedInTheImportHistory) {
  stage(staged_candidate("h-1", question_source("h-1", "新题")));
  auto ok = approve_candidate_and_log(root.string(), "h-1", false, state,
                                      passthrough_plugin_text_hook, gate);
  ASSERT_TRUE(ok) << as_command(ok.error()).detail;
  EXPECT_EQ(
      testing::compact(*ok),
      R"({"qid":"h-1","file":"items/h-1.q/source.kvq","dup_confirmed":false,"source_type":"word-ai"})");
  EXPECT_FALSE(load_candidate(root, "h-1"));

  // The id is taken now: without reassignment the second approval fails.
  stage(staged_candidate("h-2", question_source("h-1", "同 id 的另一题"), "excel"));
  auto taken = approve_candidate_and_log(root.string(), "h-2", false, state,
                                         passthrough_plugin_text_hook, gate);
  ASSERT_FALSE(taken);
  EXPECT_EQ(as_command(taken.error()).code, "E-CMD-IMPORT-LINT");
  // No candidate h-3 was ever staged, so there is nothing to read a source type from, and the log
  // entry has to fall back to unknown.
  auto missing = approve_candidate_and_log(root.string(), "h-3", false, state,
                                           passthrough_plugin_text_hook, gate);
  ASSERT_FALSE(missing);

  const auto log = events();
  // One entry for each of the three approvals, in the order they were made. A completed entry has
  // the question id as its detail, a failed one the error text.
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].event, "import.completed");
  EXPECT_EQ(log[0].source_type, "word-ai");
  EXPECT_EQ(log[0].count, 1u);
  EXPECT_EQ(log[0].detail, "h-1");
  EXPECT_EQ(log[1].event, "import.failed");
  EXPECT_EQ(log[1].source_type, "excel");
  EXPECT_EQ(log[1].detail,
            "E-CMD-IMPORT-LINT: id `h-1` 已存在于题库，可选择重新分配（reassign_id）后再入库");
  EXPECT_EQ(log[2].event, "import.failed");
  EXPECT_EQ(log[2].source_type, "unknown");
}

TEST_F(Approval, ApprovalRefusesAnIndexOfAnotherLibraryAndLogsNothing) {
  kovrin::testing::TempDir other;
  auto made = create_library_at(other.path().string(), "另一库", "数学", "高中", false);
  ASSERT_TRUE(made) << fmt_app_error(made.error());
  // This index opens and works, but it belongs to a different library root. Once it is put into
  // the shared state, approving under the test's own root must be refused in the same words as
  // when no library is loaded.
  auto other_index = open_library_index(made->path);
  ASSERT_TRUE(other_index) << other_index.error();
  **state.lock() = std::move(*other_index);

  stage(staged_candidate("x-1", question_source("x-1")));
  auto reply = approve_candidate_and_log(root.string(), "x-1", false, state,
                                         passthrough_plugin_text_hook, gate);
  ASSERT_FALSE(reply);
  EXPECT_EQ(as_command(reply.error()).code, "E-CMD-IMPORT-LINT");
  EXPECT_EQ(as_command(reply.error()).detail, "题库尚未加载（先 scan_library）");
  // Neither library may receive the question: not the one named by the root, nor the one the index
  // belongs to.
  EXPECT_FALSE(exists("items/x-1.q"));
  EXPECT_FALSE(exists(fs::path(made->path) / "items/x-1.q"));
  // Other failures of this entry point leave an import.failed line; a mismatched library leaves
  // none.
  EXPECT_TRUE(events().empty());
}

TEST_F(Approval, AnIndexFailureAfterTheIngestLeavesNoFolderPointerOrReference) {
  stage(
      staged_candidate("r-1", question_source("r-1", "看视频", "%% media: [clip.mp4, fig.png]\n")));
  stage_asset("r-1", "clip.mp4", std::string(4096, 'v'));
  stage_asset("r-1", "fig.png", "PNG");
  // Called after the staging is complete, so that the files and the media are taken in normally
  // and the index write is the first step to fail. That is what puts the undo to the test.
  break_index_writes();

  auto approved = approve("r-1", false);
  ASSERT_FALSE(approved);
  EXPECT_EQ(app_error_code(approved.error()), "E-CMD-IO");
  EXPECT_TRUE(refusal_text(approved.error()).starts_with("索引 items/r-1.q/source.kvq 失败："))
      << coded_error_text(approved.error());
  // The shared video was taken in (its object is in the store) and undone again.
  EXPECT_EQ(sql(".index/media.db", "SELECT count(*) FROM media_objects;"), "1\n");
  // The undo drops the reference but not the stored object: one row in media_objects, none in
  // media_refs.
  EXPECT_EQ(sql(".index/media.db", "SELECT count(*) FROM media_refs;"), "0\n");
  EXPECT_FALSE(exists("items/r-1.q"));
  EXPECT_FALSE(exists("items/r-1.q/assets/clip.mp4.mediaref"));
  EXPECT_TRUE(load_candidate(root, "r-1"));
  auto indexed = src_file_of_qid(index(), "r-1");
  // Two levels are checked here: the query itself must succeed, and the result inside it must be
  // empty, meaning the index has no path for this id.
  ASSERT_TRUE(indexed);
  EXPECT_FALSE(*indexed);
}

TEST_F(Approval, AReviewIndexFailureRemovesTheNewQuestionAndKeepsTheCandidate) {
  CandidateQuestion cand =
      staged_candidate("v-1", question_source("v-1", "看视频", "%% media: [clip.mp4]\n"), "ocr");
  cand.ocr = OcrCandidateMeta{"job1", 4, 1, "job1:4:1", {}};
  stage(cand);
  stage_asset("v-1", "clip.mp4", std::string(4096, 'v'));
  // The same failure as in the test above, now in review mode, where the candidate also carries an
  // import key. The new folder and the media reference must be gone and the candidate must stay
  // available for another try.
  break_index_writes();
  auto approved = approve("v-1", true);
  ASSERT_FALSE(approved);
  EXPECT_EQ(app_error_code(approved.error()), "E-CMD-IO");
  EXPECT_TRUE(refusal_text(approved.error()).starts_with("索引 items/v-1.q/source.kvq 失败："))
      << coded_error_text(approved.error());
  EXPECT_FALSE(exists("items/v-1.q"));
  EXPECT_EQ(sql(".index/media.db", "SELECT count(*) FROM media_refs;"), "0\n");
  EXPECT_TRUE(load_candidate(root, "v-1"));
}

TEST_F(Approval, ReviewReplayAfterAFailedDeletionSucceedsWithTheIndexedPath) {
  CandidateQuestion cand =
      staged_candidate("o-1", question_source("pending", "识别出的题"), "ocr", 0.9);
  cand.ocr = OcrCandidateMeta{"job1", 2, 1, "job1:2:1", {}};
  stage(cand);
  auto first = approve("o-1", true);
  ASSERT_TRUE(first) << coded_error_text(first.error());
  // The durable state a failed deletion leaves: the question written and indexed, the candidate
  // still staged. The question has been moved meanwhile and the index knows its new path.
  stage(cand);
  // The move is done by hand: the file goes to ch1, the rest of its old folder is deleted, and
  // only the scan afterwards tells the index about the new path.
  fs::create_directories(root / "ch1");
  fs::rename(root / first->file, root / "ch1/moved.kvq");
  fs::remove_all(root / ("items/" + first->qid + ".q"));
  scan();

  auto replay = approve("o-1", true);
  ASSERT_TRUE(replay) << coded_error_text(replay.error());
  // The replay is recognised by its key, job1:2:1 both times. It therefore answers with the
  // existing question at its indexed path, takes the candidate out of the inbox and, as checked
  // below, does not write a second copy under items.
  EXPECT_EQ(replay->qid, first->qid);
  EXPECT_EQ(replay->file, "ch1/moved.kvq");
  EXPECT_FALSE(load_candidate(root, "o-1"));
  EXPECT_FALSE(exists("items/" + first->qid + ".q"));

  // Another import's candidate with the same id is never written over it.
  CandidateQuestion other = staged_candidate("o-2", read_file(root / "ch1/moved.kvq"), "ocr");
  other.ocr = OcrCandidateMeta{"job2", 0, 1, "job2:0:1", {}};
  stage(other);
  auto refused = approve("o-2", true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(
      refusal_text(refused.error()),
      "E-CMD-OCR-LINT: id `" + first->qid + "` 已存在于题库且 ocr_import_key 不一致，无法校对入库");
}

TEST_F(Approval, AReplayedReviewOfACandidateWithoutIdWritesOneQuestion) {
  CandidateQuestion cand = staged_candidate("n-1", question_source("", "无 id 的题"), "ocr");
  cand.ocr = OcrCandidateMeta{"job3", 0, 1, "job3:0:1", {}};
  stage(cand);
  auto first = approve("n-1", true);
  ASSERT_TRUE(first) << coded_error_text(first.error());
  // With no id in the source, the question takes the candidate's id. This is what makes a replay
  // repeatable: the second run arrives at n-1 again instead of a fresh id.
  EXPECT_EQ(first->qid, "n-1");
  stage(cand);  // as a failed deletion leaves it
  auto replay = approve("n-1", true);
  ASSERT_TRUE(replay) << coded_error_text(replay.error());
  EXPECT_EQ(replay->qid, "n-1");
  // Two entries are the question from SetUp and n-1. A replay that made up a new id would leave
  // three.
  EXPECT_EQ(std::distance(fs::directory_iterator(root / "items"), fs::directory_iterator()), 2);
}

TEST_F(Approval, ReviewModeOverwritesOnlyAFileOfTheSameImport) {
  CandidateQuestion cand = staged_candidate("w-1", question_source("w-1"), "ocr");
  cand.ocr = OcrCandidateMeta{"job1", 0, 1, "job1:0:1", {}};
  stage(cand);
  // A crash after the write left the file unindexed; another question sits at w-2's path.
  write_file(root / item_path("w-1"),
             "%%KOVRIN-META v=0.1\n%% ocr_import_key: job1:0:1\n%%END-META\n");
  write_file(root / item_path("w-2"), question_source("w-2", "别人的题"));
  CandidateQuestion foreign = staged_candidate("w-2", question_source("w-2"), "ocr");
  foreign.ocr = OcrCandidateMeta{"job1", 0, 2, "job1:0:2", {}};
  stage(foreign);

  ASSERT_TRUE(approve("w-1", true));
  // The file written above had no review tag, so finding one proves that it was overwritten.
  EXPECT_NE(read_file(root / item_path("w-1")).find("needs_review"), std::string::npos);
  auto refused = approve("w-2", true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refusal_text(refused.error()),
            "E-CMD-OCR-LINT: id `w-2` 对应路径已存在且 ocr_import_key 不一致，拒绝覆盖");
  // A refusal must leave the other question exactly as it was, not merely present.
  EXPECT_EQ(read_file(root / item_path("w-2")), question_source("w-2", "别人的题"));
}

// Review mode writes the candidate's text with its review marks and nothing else, alone and in a
// batch: the review tag after the existing tags, the import key after the last META line.
TEST_F(Approval, ReviewModeWritesItsQuestionsByteForByteAloneAndInABatch) {
  auto candidate = [&](const std::string& id, std::uint32_t n) {
    CandidateQuestion c =
        staged_candidate(id, question_source(id, "题干 " + id, "%% tags: [函数]\n"), "ocr", 0.9);
    c.ocr = OcrCandidateMeta{"job5", 2, n, "job5:2:" + std::to_string(n), {}};
    stage(c);
  };
  // The whole file is spelled out instead of searched for parts, so a changed line order, a lost
  // newline or an extra field fails the test.
  auto expected = [](const std::string& id, std::uint32_t n) {
    return "%%KOVRIN-META v=0.1\n%% id: " + id +
           "\n%% type: 解答题\n%% subject: 数学\n%% tags: [函数, needs_review]\n"
           "%% ocr_import_key: job5:2:" +
           std::to_string(n) + "\n%%END-META\n\\begin{question}\n题干 " + id +
           "\n\\end{question}\n";
  };
  candidate("b-1", 1);
  auto alone = approve("b-1", true);
  ASSERT_TRUE(alone) << coded_error_text(alone.error());
  EXPECT_EQ(read_file(root / item_path("b-1")), expected("b-1", 1));

  candidate("b-2", 2);
  candidate("b-3", 3);
  const std::vector<std::string> ids = {"b-2", "b-3"};
  // The batch call takes plain ids and returns one result for each, in the same order, which is
  // why the loop below can pair batch[i] with ids[i].
  auto batch = approve_candidates_in_review(root, ids, index());
  ASSERT_EQ(batch.size(), 2u);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    ASSERT_TRUE(batch[i]) << coded_error_text(batch[i].error());
    EXPECT_EQ(batch[i]->file, item_path(ids[i]));
    // The key number follows from the position: index 0 is b-2 with job5:2:2, index 1 is b-3 with
    // job5:2:3.
    EXPECT_EQ(read_file(root / item_path(ids[i])),
              expected(ids[i], static_cast<std::uint32_t>(i + 2)));
  }
  // Nothing beside the sources: no temporary file, no backup.
  for (const std::string& id : {std::string("b-1"), std::string("b-2"), std::string("b-3")}) {
    EXPECT_EQ(std::distance(fs::directory_iterator(root / "items" / (id + ".q")),
                            fs::directory_iterator()),
              1)
        << id;
  }
  EXPECT_FALSE(exists(".index/backup"));
}

// The approval runs the "import.afterParse" hook of the installed plug-ins: the candidate's text
// as the plug-ins in id order leave it is what the library gets.
TEST_F(Approval, TheInstalledPluginsRewriteTheCandidateTextInIdOrder) {
  kovrin::testing::TempDir plugin_dir;
  PluginState plugins;
  plugins.plugins_dir = plugin_dir.path() / "plugins";
  plugins.dev_mode = true;
  std::string why;
  // An empty path means the test plug-in could not be provided, and the reason is then in why. The
  // test fails with that reason instead of running without a plug-in.
  const fs::path a = testing::c_test_plugin("a_plug", &why);
  ASSERT_FALSE(a.empty()) << why;
  const fs::path b = testing::c_test_plugin("b_plug", &why);
  ASSERT_FALSE(b.empty()) << why;
  // Installed in reverse, b-plug before a-plug, so that order of installation and order of id give
  // different texts.
  testing::install_test_plugin(plugins, "b-plug", b, {"import.afterParse"});
  testing::install_test_plugin(plugins, "a-plug", a, {"import.afterParse"});

  stage(staged_candidate("p-1", question_source("p-1", "新题")));
  auto ok = approve_candidate_and_log(root.string(), "p-1", false, state, plugin_text_hook(plugins),
                                      gate);
  ASSERT_TRUE(ok) << as_command(ok.error()).detail;
  // Each plug-in adds its letter to the text it receives, so A before B shows that a-plug ran
  // first and b-plug worked on its result. The whole file is compared, which also shows that a
  // normal approval adds no review tag or import key.
  EXPECT_EQ(read_file(root / item_path("p-1")), question_source("p-1", "新题 A B"));
}

}  // namespace
}  // namespace kovrin::app
