/*
 * Checks how a pasted or dropped text becomes inbox candidates, and how those candidates are saved
 * to disk or take the place of older ones. Most tests run the import command on a temporary
 * library and compare what it leaves behind: returned candidates, progress events, import log
 * lines and files. Tests that need a source override, a chosen model or the whole outcome call
 * stage_text_candidates directly; where the AI has to answer, a fake server is set up with its
 * replies first. The saving tests need only a bare library folder, and force failures by putting a
 * plain file where a folder has to go.
 */
#include "app/import_pipeline/text_staging.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "app/import_extract/ai_windows.hpp"
#include "app/import_extract/candidate_notes.hpp"
#include "app/import_pipeline/testing/pipeline_fixture.hpp"
#include "app/import_store/candidate_store.hpp"
#include "app/index/build.hpp"

namespace kovrin::app {
namespace {

namespace fs = std::filesystem;
using testing::FakeOpenAiServer;
using testing::import_log;
using testing::questions_reply;
using testing::RecordingApp;

// The note sends the teacher to the AI settings, then to the inbox's restructuring.
const std::string kNoAiNote =
    "未开启 AI 或未配置 provider，请到「设置 → "
    "AI」配置后，在收件箱选中此题点击「重新整理结构」按钮";

// A text of plain lines (no question numbers) that needs exactly `n` character windows: the
// fewest lines that do, found by bisection (the count only grows with the text).
std::string text_of_windows(std::uint64_t n) {
  const std::string line = "这一行文字没有题号，只是用来把文本拉长。\n";
  auto lines = [&](std::size_t k) {
    std::string text;
    text.reserve(k * line.size());
    for (std::size_t i = 0; i < k; ++i) text += line;
    return text;
  };
  // The search rests on lo lines giving fewer than n windows and hi lines giving at least n.
  // Doubling moves only hi, so lo stays at the empty text until the halving starts.
  std::size_t lo = 0, hi = 1;
  while (count_ai_windows(lines(hi), std::nullopt, std::nullopt) < n) hi *= 2;
  // Stops when the two are neighbours, so hi is the smallest count that reaches n. If 6 lines were
  // the answer and hi had doubled to 8, mid goes 4 (lo = 4), 6 (hi = 6), 5 (lo = 5), and 6 is
  // left.
  while (lo + 1 < hi) {
    const std::size_t mid = (lo + hi) / 2;
    (count_ai_windows(lines(mid), std::nullopt, std::nullopt) < n ? lo : hi) = mid;
  }
  std::string text = lines(hi);
  // The bisection proves only "at least n": a line that raised the count by two would step over n.
  // An EXPECT, since the fatal ASSERT macros cannot be used in a function that returns a value.
  EXPECT_EQ(count_ai_windows(text, std::nullopt, std::nullopt), n);
  return text;
}

// The source type is a parameter because the import log counts staged candidates by it; the other
// fields are fixed, so candidates differ only in what a test is about.
CandidateQuestion staged(std::string id, std::string source_type = "text-ai") {
  CandidateQuestion c;
  c.item_id = std::move(id);
  c.tex = "\\begin{question}x\\end{question}";
  c.source_type = std::move(source_type);
  c.source_ref = "a.txt";
  c.status = "pending";
  c.created_at = "2025-01-01T00:00:00Z";
  return c;
}

class StageText : public testing::PipelineAgainstFake {
 protected:
  std::expected<std::vector<CandidateQuestion>, AppError> stage(std::string_view content,
                                                                std::string_view name = "p.txt") {
    return run_import_stage_text(lib_.path(), name, content, std::nullopt, search_, app_);
  }
  // GoogleTest makes a new fixture object for each test, so an index put in here, or a lock
  // poisoned, does not reach the next test.
  SearchState search_;
  RecordingApp app_;
};

TEST_F(StageText, ATextWithoutQuestionEnvironmentsGivesOnePlaceholder) {
  testing::write_library_descriptor(lib_.path(), "物理");
  // Two numbered questions, yet without AI they are not split: the candidate keeps the whole text,
  // byte for byte.
  const std::string text = "1. 一道没有结构的题\n2. 又一道\n";
  const auto got = stage(text, "粘贴.txt");
  ASSERT_TRUE(got) << fmt_app_error(got.error());
  ASSERT_EQ(got->size(), 1u);
  const CandidateQuestion& c = (*got)[0];
  EXPECT_EQ(c.source_type, "text-ai");
  EXPECT_EQ(c.status, "pending");
  EXPECT_EQ(c.tex, text);
  EXPECT_EQ(c.source_ref, "粘贴.txt");
  EXPECT_EQ(c.note, kNoAiNote);
  EXPECT_EQ(c.subject, "物理");
  EXPECT_EQ(c.confidence, 0);
  EXPECT_EQ(c.lint, lint_snippet(text));
  EXPECT_FALSE(c.dup_hint);
  EXPECT_TRUE(c.duplicates.empty());
  // The structuring step is reported even though no AI is configured. The number stays 0 until the
  // last event, which carries the count of staged candidates.
  EXPECT_EQ(app_.progress(), (std::vector<std::string>{
                                 "collecting/started/0/import_review/text",
                                 "structuring/progress/0/import_review/text",
                                 "deduplicating/progress/0/import_review/text",
                                 "staging/progress/0/import_review/text",
                                 "staging/completed/1/import_review/text",
                             }));
  // Saved, announced, and its snapshot kept.
  EXPECT_TRUE(load_candidate(lib_.path(), c.item_id));
  EXPECT_EQ(import_log(lib_.path()), std::vector<std::string>{"import.staged text-ai 1"});
  // Searched recursively by file name, so the test does not depend on which subfolder of
  // .snapshots holds the copy.
  std::size_t snapshots = 0;
  for (const auto& e :
       fs::recursive_directory_iterator(lib_.path() / ".pending-import/.snapshots")) {
    if (e.is_regular_file() && e.path().filename() == "粘贴.txt") ++snapshots;
  }
  EXPECT_EQ(snapshots, 1u);
}

// Such a name loses only its snapshot: the candidate is still staged, and its source_ref keeps the
// name as it was given.
TEST_F(StageText, ANameThatCannotBeASnapshotStillStages) {
  for (const std::string name : {"../x.txt", "a/b.txt"}) {
    const auto got = stage("一段话\n", name);
    ASSERT_TRUE(got) << name;
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ((*got)[0].source_ref, name);
  }
  // Where "../x.txt" would land if it were simply joined to the .snapshots folder.
  EXPECT_FALSE(fs::exists(lib_.path() / ".pending-import/x.txt"));
  std::size_t snapshots = 0;
  // The folder may rightly be missing here, and the iterator throws on a missing one.
  if (fs::exists(lib_.path() / ".pending-import/.snapshots")) {
    for (const auto& e :
         fs::recursive_directory_iterator(lib_.path() / ".pending-import/.snapshots")) {
      snapshots += e.is_regular_file();
    }
  }
  EXPECT_EQ(snapshots, 0u);
}

// The note tells the two routes apart: only a text taken as unstructured gets the advice to set up
// AI, so the marker behind the "%" did not count.
TEST_F(StageText, AQuestionMarkerInsideACommentIsNoStructure) {
  const auto got = stage("% \\begin{question} 只是注释\n一段话\n");
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].note, kNoAiNote);
  EXPECT_EQ((*got)[0].subject, "待定");  // no descriptor
}

TEST_F(StageText, StructuredTextWithoutMetaTakesTheLibrarySubjectAndIsLintedAgain) {
  testing::write_library_descriptor(lib_.path(), "数学");
  const std::string text =
      "\\begin{question}\n1+1=?\n\\end{question}\n\\begin{question}\n2+2=?\n\\end{question}\n";
  const auto got = stage(text);
  ASSERT_TRUE(got) << fmt_app_error(got.error());
  // A text in the question language is one source, two questions or not: it becomes exactly
  // one candidate, its META made by the migration (id from the source name) with the library's
  // subject, and the lint of that source flags the second question for the teacher.
  ASSERT_EQ(got->size(), 1u);
  const CandidateQuestion& c = (*got)[0];
  const std::string tex =
      "%%KOVRIN-META v=0.1\n%% id: p\n%% type: 解答题  # TODO: 确认题型\n%% subject: 数学\n"
      "%% status: draft\n%%END-META\n\n" +
      text.substr(0, text.size() - 1);
  // The whole candidate is compared, so a field not set here must have its default value. The id
  // and the creation time come from the result itself, since they belong to the run.
  CandidateQuestion expected;
  expected.item_id = c.item_id;
  expected.tex = tex;
  expected.type = "解答题";
  expected.subject = "数学";
  expected.confidence = 1.0;
  expected.source_type = "text-direct";
  expected.source_ref = "p.txt#L1-L6";
  expected.status = "pending";
  expected.created_at = c.created_at;
  // Linted with the META block in place, not as the text was pasted.
  expected.lint = lint_snippet(tex);
  EXPECT_EQ(c, expected) << candidate_file_text(c);
  EXPECT_TRUE(validate_candidate_id(c.item_id)) << c.item_id;
  std::vector<std::string> rules;
  for (const auto& item : c.lint) rules.push_back(item.rule);
  EXPECT_EQ(rules, (std::vector<std::string>{"V-SINGLE-Q", "V-STRUCT"}));
  // The file on disk must give back the very candidate that the command returned.
  EXPECT_EQ(load_candidate(lib_.path(), c.item_id).value(), c);
  // Structured text reports a validating step where plain text reports structuring.
  EXPECT_EQ(app_.progress(), (std::vector<std::string>{
                                 "collecting/started/0/import_review/text",
                                 "validating/progress/0/import_review/text",
                                 "deduplicating/progress/0/import_review/text",
                                 "staging/progress/0/import_review/text",
                                 "staging/completed/1/import_review/text",
                             }));
}

TEST_F(StageText, DuplicatesAreMarkedOnlyAgainstTheIndexOfTheCandidatesLibrary) {
  const std::string body = "\\begin{question}\n勾股定理的三边关系是什么？\n\\end{question}\n";
  const std::string library_question =
      "%%KOVRIN-META v=0.1\n%% id: q-old\n%% subject: 数学\n%%END-META\n" + body;
  // Another library holds the same question, and its index is the open one.
  kovrin::testing::TempDir other;
  testing::write_library_descriptor(other.path(), "数学");
  kovrin::testing::write_file(other.path() / "q-old.kvq", library_question);
  auto foreign = build_index(other.path());
  ASSERT_TRUE(foreign) << foreign.error();
  **search_.lock() = std::move(foreign->index);
  // Subject and question are the same in both libraries, so only the index belonging to another
  // folder can explain why no duplicate is found.
  testing::write_library_descriptor(lib_.path(), "数学");
  auto got = stage(body);
  ASSERT_TRUE(got) << fmt_app_error(got.error());
  ASSERT_EQ(got->size(), 1u);
  EXPECT_TRUE((*got)[0].duplicates.empty());
  EXPECT_FALSE((*got)[0].dup_hint);
  EXPECT_TRUE(load_candidate(lib_.path(), (*got)[0].item_id)->duplicates.empty());

  // With this library's own index the same question is marked.
  kovrin::testing::write_file(lib_.path() / "q-old.kvq", library_question);
  auto own = build_index(lib_.path());
  ASSERT_TRUE(own) << own.error();
  **search_.lock() = std::move(own->index);
  got = stage(body);
  ASSERT_TRUE(got) << fmt_app_error(got.error());
  ASSERT_EQ(got->size(), 1u);
  // The candidate staged above is still in the inbox with the same text; a single hit shows that
  // only the indexed question counts.
  ASSERT_EQ((*got)[0].duplicates.size(), 1u);
  EXPECT_EQ((*got)[0].duplicates[0].qid, "q-old");
  ASSERT_TRUE((*got)[0].dup_hint);
}

TEST_F(StageText, SubjectsFromTheTextStayAndOnlyTheExactTodoMarkerIsFilled) {
  testing::write_library_descriptor(lib_.path(), "数学");
  struct Case {
    std::string text;
    std::string subject;
  };
  const std::vector<Case> cases = {
      {"%%KOVRIN-META v=0.1\n%% id: pending\n%% type: 解答题\n%% subject: 物理\n%%END-META\n"
       "\\begin{question}\n题\n\\end{question}\n",
       "物理"},
      {"% !KV subject: TODO\n\\begin{question}\n题\n\\end{question}\n", "数学"},
      {"% !KV subject: todo\n\\begin{question}\n题\n\\end{question}\n", "todo"},
  };
  for (const Case& c : cases) {
    auto out =
        stage_text_candidates(lib_.path(), "a.tex", c.text, std::nullopt, std::nullopt, {}, {});
    ASSERT_TRUE(out) << coded_error_text(out.error());
    ASSERT_EQ(out->candidates.size(), 1u);
    EXPECT_EQ(out->candidates[0].subject, c.subject) << c.text;
    EXPECT_FALSE(out->ai_structured);
  }
}

// The limit is inclusive, and it is applied even when no AI is configured to make the calls.
TEST_F(StageText, FortyOneWindowsWithoutAiAreRefusedAndFortyPass) {
  const auto over = stage(text_of_windows(41));
  ASSERT_FALSE(over);
  EXPECT_EQ(fmt_app_error(over.error()),
            "E-CMD-IMPORT-PARSE: 预计需要 41 次 AI 调用，超过单次导入上限（40 次），"
            "请手动拆成多个文件后重新拖入");
  // Read before the second import, which would add its own line. With nothing staged there is no
  // source type to name, hence "unknown 0".
  EXPECT_EQ(import_log(lib_.path()), std::vector<std::string>{"import.failed unknown 0"});
  EXPECT_EQ(app_.progress().back(), "staging/failed/0/import_review/text");
  const auto at_limit = stage(text_of_windows(40));
  ASSERT_TRUE(at_limit) << fmt_app_error(at_limit.error());
  EXPECT_EQ(at_limit->size(), 1u);
}

TEST_F(StageText, TheWindowModelMayUseEightyWindows) {
  const ImportAiChoice mimo{Provider{ProviderKind::custom, "mine"}, "xiaomi/mimo-v2.5", ""};
  std::string text;
  // For this model each numbered question counts as one window, so 81 short lines are enough to go
  // one over its limit of 80. The count is asserted first, so that a change in windowing is not
  // mistaken for a change in the limit.
  for (int i = 1; i <= 81; ++i) text += std::to_string(i) + ". 第" + std::to_string(i) + "题\n";
  ASSERT_EQ(count_ai_windows(text, mimo.provider, mimo.model), 81u);
  const auto over = stage_text_candidates(lib_.path(), "a.txt", text, std::nullopt, mimo, {}, {});
  ASSERT_FALSE(over);
  EXPECT_NE(
      coded_error_text(over.error()).find("预计需要 81 次 AI 调用，超过单次导入上限（80 次）"),
      std::string::npos);
}

TEST_F(StageText, AFailedSaveFailsTheCommandAndAnnouncesNothingStaged) {
  // A plain file under the name of the staging root keeps every candidate folder below it from
  // being made.
  kovrin::testing::write_file(lib_.path() / ".pending-import", "not a folder");
  const auto got = stage("一段话\n");
  ASSERT_FALSE(got);
  EXPECT_EQ(import_log(lib_.path()), std::vector<std::string>{"import.failed unknown 0"});
  EXPECT_EQ(app_.progress().back(), "staging/failed/0/import_review/text");
}

TEST_F(StageText, APoisonedIndexLockFailsBeforeAnyEvent) {
  // The throw unwinds `held` while it owns the lock, which is what poisons it. It must be caught
  // inside the thread, because an exception that leaves a thread's function ends the program; the
  // join makes sure the lock is poisoned before the import starts.
  std::thread([&] {
    try {
      auto held = search_.lock();
      throw std::runtime_error("failed while holding the index");
    } catch (const std::runtime_error&) {
    }
  }).join();
  const auto got = stage("一段话\n");
  ASSERT_FALSE(got);
  EXPECT_TRUE(fmt_app_error(got.error()).starts_with("E-CMD-LOCK")) << fmt_app_error(got.error());
  // Not even "collecting/started" is sent, and no failure is logged: the lock is checked before
  // the import announces itself.
  EXPECT_TRUE(app_.progress().empty());
  EXPECT_TRUE(import_log(lib_.path()).empty());
}

// A reply without questions is no error for the caller: the outcome is a success holding the
// original text, with the failure's code and text in the note. The override stays plain "web", as
// no AI result was used.
TEST_F(StageText, AiStructuringThatFailsLeavesAPlaceholderWithTheFailure) {
  FakeOpenAiServer server({{"[]"}});
  serve(server);
  const auto out = stage_text_candidates(lib_.path(), "a.txt", "没有题号的一段话。\n",
                                         std::string("web"), ai(), {}, {});
  ASSERT_TRUE(out) << coded_error_text(out.error());
  ASSERT_EQ(out->candidates.size(), 1u);
  EXPECT_FALSE(out->ai_structured);
  EXPECT_EQ(
      out->candidates[0].note,
      "AI 结构化失败（E-CMD-IMPORT-AI_SPLIT: AI 未能从文本中识别出任何题目），已保留原文候选，"
      "请到收件箱选中此题点击「重新整理结构」重试");
  EXPECT_EQ(out->candidates[0].source_type, "web");
}

TEST_F(StageText, AiStructuredCandidatesGetTheOverrideWithItsAiSuffix) {
  FakeOpenAiServer server({{questions_reply(2)}});
  serve(server);
  const auto out = stage_text_candidates(lib_.path(), "a.txt", "1. 甲\n2. 乙\n", std::string("web"),
                                         ai(), {}, {});
  ASSERT_TRUE(out) << coded_error_text(out.error());
  EXPECT_TRUE(out->ai_structured);
  ASSERT_EQ(out->candidates.size(), 2u);
  // The extra part, when present, has one entry for each candidate.
  ASSERT_TRUE(out->extra);
  EXPECT_EQ(out->extra->size(), 2u);
  for (const auto& c : out->candidates) EXPECT_EQ(c.source_type, "web-ai");
}

// ---- saving and replacing ----

class SavingCandidates : public ::testing::Test {
 protected:
  // Makes the staging folder of `id` impossible to create.
  void block(const std::string& id) {
    // A folder cannot be made where a plain file of that name stands, so saving this one id fails
    // while its neighbours still succeed.
    kovrin::testing::write_file(lib_.path() / ".pending-import" / id, "in the way");
  }
  kovrin::testing::TempDir lib_;
};

TEST_F(SavingCandidates, OnlySavedCandidatesCountAsStaged) {
  block("b");
  // The failure of "b" does not stop "c" after it. The log has one line per source type, and "ocr"
  // comes first although the "text-ai" candidate leads the list.
  const auto failures = save_candidates(lib_.path(), "import_structure",
                                        {staged("a"), staged("b"), staged("c", "ocr")});
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].item_id, "b");
  EXPECT_EQ(import_log(lib_.path()),
            (std::vector<std::string>{"import.staged ocr 1", "import.staged text-ai 1"}));
}

// An empty result writes no line at all, rather than one with a count of 0.
TEST_F(SavingCandidates, NothingSavedAnnouncesNothing) {
  block("a");
  EXPECT_EQ(save_candidates(lib_.path(), "import_structure", {staged("a")}).size(), 1u);
  EXPECT_TRUE(import_log(lib_.path()).empty());
}

// Old candidates go only when every new one is saved. Nothing is rolled back: "n1" stays beside
// "old", so the inbox may hold both for a while, but no text is lost.
TEST_F(SavingCandidates, AFailedNewCandidateKeepsTheOldOneStaged) {
  ASSERT_TRUE(save_candidate(lib_.path(), staged("old")));
  block("n2");
  const ReplaceOutcome out =
      replace_candidates(lib_.path(), "import_resplit", {staged("n1"), staged("n2")}, {"old"});
  ASSERT_EQ(out.save_failures.size(), 1u);
  EXPECT_EQ(out.save_failures[0].item_id, "n2");
  EXPECT_EQ(out.kept_old_ids, std::vector<std::string>{"old"});
  EXPECT_TRUE(load_candidate(lib_.path(), "old"));
  EXPECT_TRUE(load_candidate(lib_.path(), "n1"));
  // Counts "n1" alone: "old" was put there with save_candidate, which writes no log line.
  EXPECT_EQ(import_log(lib_.path()), std::vector<std::string>{"import.staged text-ai 1"});
}

// The numbers of old and new need not match: here one new candidate replaces two.
TEST_F(SavingCandidates, AllNewCandidatesSavedReplaceTheOldOnes) {
  ASSERT_TRUE(save_candidate(lib_.path(), staged("old1")));
  ASSERT_TRUE(save_candidate(lib_.path(), staged("old2")));
  const ReplaceOutcome out =
      replace_candidates(lib_.path(), "import_resplit", {staged("n1")}, {"old1", "old2"});
  EXPECT_TRUE(out.save_failures.empty());
  EXPECT_TRUE(out.kept_old_ids.empty());
  EXPECT_FALSE(load_candidate(lib_.path(), "old1"));
  EXPECT_FALSE(load_candidate(lib_.path(), "old2"));
  EXPECT_TRUE(load_candidate(lib_.path(), "n1"));
}

}  // namespace
}  // namespace kovrin::app
