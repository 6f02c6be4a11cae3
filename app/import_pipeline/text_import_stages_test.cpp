/*
 * Checks the staged text import against a fake AI server that answers from a script. A test
 * scripts the fake, hands it to serve(), runs the pipeline through the fixture's run(), and then
 * looks at the stages the observer was told, the requests the fake received, and the returned
 * candidates or coded error. Tests that pass their own finish_candidate or verify_answers step
 * learn when the pipeline calls it and with what. The two concurrency tests hold their work at a
 * gathering point, so the parallelism they measure does not hang on lucky timing.
 */
#include "app/import_pipeline/text_import_stages.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "app/import_extract/ai_windows.hpp"
#include "app/import_pipeline/testing/pipeline_fixture.hpp"
#include "base/testing/wait_until.hpp"

namespace kovrin::app {
namespace {

using namespace std::chrono_literals;
using testing::FakeOpenAiServer;
using testing::questions_reply;

// Googletest builds a new fixture object for each test, so `stages_` starts empty and holds the
// stages of that test's run alone.
class TextImportStages : public testing::PipelineAgainstFake {
 protected:
  // Runs the pipeline and keeps the stages the observer saw.
  std::expected<TextImportOutcome, AppError> run(std::string_view text,
                                                 const TextImportSteps& steps = {},
                                                 bool clean = false,
                                                 std::optional<FigureContext> figures = {}) {
    // `clean` tells the pipeline that the text needs no cleaning. The tests leave it false, except
    // the one that wants its carriage returns to reach the request.
    return run_text_import_stages(
        lib_.path(), text, "a.txt", ai(), false, clean, figures,
        [this](std::string_view s) {
          std::lock_guard lock(mu_);
          // The name is copied into a string, because the view is only known to be valid during
          // the call.
          stages_.emplace_back(s);
        },
        steps);
  }
  // Gives a copy, so the caller can compare it without holding `mu_`. It must not be called with
  // `mu_` held: std::mutex is not recursive.
  std::vector<std::string> stages() {
    std::lock_guard lock(mu_);
    return stages_;
  }

  // Guards `stages_`, and in the stage order test also the `calls` list while the finish steps
  // write to it.
  std::mutex mu_;
  std::vector<std::string> stages_;
};

TEST_F(TextImportStages, ABlankTextFailsAfterCleaningAloneWithoutAnyAiCall) {
  // One reply is scripted although none should be used; the empty request list at the end is what
  // proves that the fake was not asked.
  FakeOpenAiServer server({{questions_reply(1)}});
  serve(server);
  const auto got = run("  \r\n \n\t\n");
  ASSERT_FALSE(got);
  EXPECT_EQ(coded_error_text(got.error()), "E-CMD-IMPORT-AI_SPLIT: 清洗后文本为空");
  EXPECT_EQ(stages(), std::vector<std::string>{"cleaning"});
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(TextImportStages, TheObserverSeesTheStagesInOrderAndTheStepsRunInTheirStage) {
  // Gives the library a readable subject. Without it the candidates would carry the placeholder
  // subject and a note about it, which the loop below rules out.
  testing::write_library_descriptor(lib_.path(), "数学");
  FakeOpenAiServer server({{questions_reply(2)}});
  serve(server);
  std::vector<std::string> calls;
  TextImportSteps steps;
  steps.finish_candidate = [&](CandidateQuestion c, const std::optional<FigureContext>& f,
                               const std::filesystem::path&, const ImportAiChoice&) {
    std::lock_guard lock(mu_);
    // Reads `stages_` directly, since stages() would lock `mu_` a second time on this thread.
    calls.push_back("finish after " + stages_.back() + (f ? " with figures" : ""));
    return c;
  };
  steps.verify_answers = [&](const std::filesystem::path& root,
                             std::vector<CandidateQuestion>& candidates, const ImportAiChoice& a,
                             std::uint32_t limit) {
    // Here stages() takes the lock itself, so this step must not hold `mu_` when it calls it.
    calls.push_back("verify after " + stages().back());
    EXPECT_EQ(root, lib_.path());
    EXPECT_EQ(a.model, "deepseek-chat");
    EXPECT_EQ(limit, 50u);
    EXPECT_EQ(candidates.size(), 2u);
    // The mark is set on the second candidate in place and looked for again in the outcome, which
    // shows that the step's edits to the vector survive.
    candidates[1].answer_verification = AnswerVerification{"verified", "42", ""};
  };
  const auto got = run("1. 甲\r\n2. 乙\r\n", steps);
  ASSERT_TRUE(got) << coded_error_text(got.error());
  EXPECT_EQ(stages(),
            (std::vector<std::string>{"cleaning", "structuring", "validating", "verifying"}));
  // With two questions the finish step runs twice, once per candidate, while the verify step runs
  // once for the whole list.
  EXPECT_EQ(calls, (std::vector<std::string>{"finish after validating", "finish after validating",
                                             "verify after verifying"}));
  ASSERT_EQ(got->candidates.size(), 2u);
  ASSERT_EQ(got->image_refs.size(), 2u);
  for (const CandidateQuestion& c : got->candidates) {
    EXPECT_EQ(c.source_type, "text-ai");
    EXPECT_EQ(c.source_ref, "a.txt");
    EXPECT_EQ(c.subject, "数学");
    EXPECT_FALSE(c.note && c.note->find("待定") != std::string::npos) << *c.note;
  }
  ASSERT_TRUE(got->candidates[1].answer_verification);
  // The window the fake received has LF line ends only.
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  // JSON text writes a carriage return as a backslash followed by "r", so the search is for those
  // two characters and not for the control character.
  EXPECT_EQ(json::to_text(requests[0]).value().find("\\r"), std::string::npos);
}

TEST_F(TextImportStages, ThePrintedAnswersOfTheTextsAnswerSectionReachTheirQuestions) {
  const std::string text =
      "习题\n1. 函数 f(x)=x^2 在 x=1 处的导数是____\n2. 等差数列 1,3,5 的公差是____\n"
      "参考答案\n1. 二\n2. 也是二\n";
  json::Array reply;
  // The stems repeat the text's two questions and the reply carries no answer field, so an answer
  // found in a candidate's TeX must come from the answer section of the text.
  for (const char* stem : {"函数 f(x)=x^2 在 x=1 处的导数是____", "等差数列 1,3,5 的公差是____"}) {
    json::Value q;
    q.set("type", "填空题");
    q.set("question", stem);
    q.set("confidence", 0.9);
    reply.push_back(std::move(q));
  }
  FakeOpenAiServer server({{json::to_text(json::Value(std::move(reply))).value()}});
  serve(server);
  const auto got = run(text);
  ASSERT_TRUE(got) << coded_error_text(got.error());
  ASSERT_EQ(got->candidates.size(), 2u);
  for (const auto& [c, printed] :
       {std::pair{&got->candidates[0], "二"}, std::pair{&got->candidates[1], "也是二"}}) {
    EXPECT_NE(c->tex.find(printed), std::string::npos) << c->tex;
    ASSERT_TRUE(c->note);
    // The note has to tell the reviewer that the answer was paired by the machine.
    EXPECT_NE(c->note->find("自动配对"), std::string::npos) << *c->note;
  }
}

// The counterpart of the LF check in the stage order test: with `clean` set the same kind of
// "\r\n" text goes out as it came in.
TEST_F(TextImportStages, TextAlreadyCleanKeepsItsCarriageReturns) {
  FakeOpenAiServer server({{questions_reply(1)}});
  serve(server);
  ASSERT_TRUE(run("1. 甲\r\n", {}, true));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_NE(json::to_text(requests[0]).value().find("\\r"), std::string::npos);
}

// No descriptor is written here. The placeholder must then show up in three places that have to
// agree: the `subject` field, the note, and the subject line inside the TeX.
TEST_F(TextImportStages, ALibraryWithoutItsDescriptorGivesThePlaceholderSubjectAndItsNote) {
  FakeOpenAiServer server({{questions_reply(2)}});
  serve(server);
  const auto got = run("1. 甲\n2. 乙\n");
  ASSERT_TRUE(got) << coded_error_text(got.error());
  ASSERT_EQ(got->candidates.size(), 2u);
  for (const CandidateQuestion& c : got->candidates) {
    EXPECT_EQ(c.subject, "待定");
    ASSERT_TRUE(c.note);
    EXPECT_NE(c.note->find("未能读取库默认学科，subject 暂填「待定」，请确认后修改"),
              std::string::npos);
    EXPECT_NE(c.tex.find("subject: 待定"), std::string::npos) << c.tex;
  }
}

TEST_F(TextImportStages, NoStructuredItemFailsBeforeValidating) {
  // An empty JSON list is a well-formed reply without questions, so the failure comes from finding
  // nothing and not from a broken answer.
  FakeOpenAiServer server({{"[]"}});
  serve(server);
  bool verified = false;
  TextImportSteps steps;
  // The generic lambda accepts whatever arguments the step is given; only the fact of a call
  // matters.
  steps.verify_answers = [&](auto&&...) { verified = true; };
  const auto got = run("没有题号的一段话。\n", steps);
  ASSERT_FALSE(got);
  EXPECT_EQ(coded_error_text(got.error()), "E-CMD-IMPORT-AI_SPLIT: AI 未能从文本中识别出任何题目");
  EXPECT_EQ(stages(), (std::vector<std::string>{"cleaning", "structuring"}));
  EXPECT_FALSE(verified);
}

TEST_F(TextImportStages, AStructuringFailureComesBackUnchanged) {
  const std::string line = "这一行文字没有题号，只是用来把文本拉长。\n";
  std::string text;
  // Grows the text until it needs at least 41 windows, one more than the limit of 40. Adding 200
  // lines a round keeps the number of recounts low.
  while (count_ai_windows(text, ai().provider, "deepseek-chat") <= 40) {
    for (int i = 0; i < 200; ++i) text += line;
  }
  FakeOpenAiServer server({{questions_reply(1)}});
  serve(server);
  const auto got = run(text);
  ASSERT_FALSE(got);
  EXPECT_TRUE(coded_error_text(got.error()).starts_with("E-CMD-IMPORT-AI_SPLIT: 预计需要 "))
      << coded_error_text(got.error());
  EXPECT_NE(coded_error_text(got.error()).find("（40 次）"), std::string::npos);
  // The limit is checked before anything is sent, so a text that is too long costs no AI call.
  EXPECT_TRUE(server.requests().empty());
}

// The fake holds each batch's requests until all of its four (then four, then one) have come,
// so that four are seen at once however the machine schedules them; the short delay after that
// gives a fifth request, were one sent too early, the time to be seen beside them.
TEST_F(TextImportStages, TheFakeNeverSeesMoreThanFourWindowsAtOnce) {
  const std::string line = "这一行文字没有题号，只是用来把文本拉长。\n";
  std::string text;
  // The 2800 lines are a head start that saves recounting; the loop after them adds single lines
  // and stops as soon as nine windows are reached. Nine is needed because the fake's groups of 4,
  // 4 and 1 add up to it. A change to the window size may call for another line count.
  for (int i = 0; i < 2800; ++i) text += line;
  while (count_ai_windows(text, ai().provider, "deepseek-chat") < 9) text += line;
  FakeOpenAiServer server(
      FakeOpenAiServer::RawScript{},
      FakeOpenAiServer::gathered_script({{questions_reply(1), "stop", 0.2}}, {4, 4, 1}));
  serve(server);
  const auto got = run(text);
  ASSERT_TRUE(got) << coded_error_text(got.error());
  EXPECT_EQ(server.requests().size(), 9u);
  // The two checks work together: full groups show that four requests really were out at once, and
  // the maximum shows that there was never a fifth.
  EXPECT_TRUE(server.every_group_gathered()) << "a batch never had four requests out at once";
  EXPECT_EQ(server.most_at_once(), 4u);
  EXPECT_EQ(got->image_refs.size(), got->candidates.size());
}

// The first four questions wait for each other, so the batch holds all four at once whatever
// the scheduler does (a step that runs fewer at a time meets the gathering's time limit and
// fails); inside the batch each finishes only after the one behind it, the fourth first, so the
// results keep their order only by being put back in it. The fifth runs alone after the batch.
TEST_F(TextImportStages, TheFigureStepRunsInBatchesOfFourAndKeepsTheOrder) {
  FakeOpenAiServer server({{questions_reply(5)}});
  serve(server);
  kovrin::testing::Gathering batch(4);
  std::mutex m;
  std::condition_variable cv;
  int running = 0, peak = 0;
  std::vector<int> finished;  // the questions' numbers in the order they finished
  // How many questions had finished when the fifth started. It stays empty if the fifth never
  // runs, and the comparison with 4 then fails.
  std::optional<std::size_t> finished_before_fifth;
  bool waited_in_vain = false;
  TextImportSteps steps;
  steps.finish_candidate = [&](CandidateQuestion c, const std::optional<FigureContext>& f,
                               const std::filesystem::path&, const ImportAiChoice&) {
    EXPECT_TRUE(f && f->template_dir == "/tpl");
    // The number is read back from the "第n题" in the candidate's TeX, because the step is not told
    // the position; 0 means that no such mark was found.
    int number = 0;
    for (int n = 1; n <= 5; ++n)
      if (c.tex.find("第" + std::to_string(n) + "题") != std::string::npos) number = n;
    {
      std::lock_guard l(m);
      peak = std::max(peak, ++running);
      if (number == 5) finished_before_fifth = finished.size();
    }
    // The fifth question must not join the gathering: it runs alone and would have nobody to wait
    // with.
    if (number <= 4) {
      EXPECT_TRUE(batch.arrive_and_wait()) << "question " << number;
    }
    std::unique_lock l(m);
    // Question 3 may go on once 4 is in `finished`, 2 once 3 is, and 1 once 2 is, while 4 and 5
    // pass at once. This gives the order 4, 3, 2, 1, 5.
    const auto behind_done = [&] {
      return number >= 4 ||
             std::find(finished.begin(), finished.end(), number + 1) != finished.end();
    };
    // The wait has a limit, so a pipeline that runs the steps in another way makes the test fail
    // instead of hang.
    if (!cv.wait_for(l, kovrin::testing::kStateWaitLimit, behind_done)) waited_in_vain = true;
    finished.push_back(number);
    --running;
    // All waiters are woken because each waits for a different number; waking a single one could
    // pick a question whose turn has not come.
    cv.notify_all();
    c.note = "figured";
    return c;
  };
  const auto got =
      run("1. 甲\n2. 乙\n3. 丙\n4. 丁\n5. 戊\n", steps, false, FigureContext{"/tpl", "/cache"});
  ASSERT_TRUE(got) << coded_error_text(got.error());
  ASSERT_EQ(got->candidates.size(), 5u);
  EXPECT_FALSE(batch.timed_out()) << "the batch never held four at once";
  EXPECT_FALSE(waited_in_vain);
  EXPECT_EQ(peak, 4);
  EXPECT_EQ(finished, (std::vector<int>{4, 3, 2, 1, 5}));
  EXPECT_EQ(finished_before_fifth, 4u) << "the fifth started before the batch had ended";
  // Completion ran backwards inside the batch, yet the outcome must list the questions from 1 to
  // 5.
  for (int i = 0; i < 5; ++i) {
    EXPECT_NE(got->candidates[i].tex.find("第" + std::to_string(i + 1) + "题"), std::string::npos);
    EXPECT_EQ(got->candidates[i].note, "figured");
  }
}

TEST_F(TextImportStages, TheRealStepsLeaveCandidatesWithoutFiguresAloneAndSkipSolutionQuestions) {
  // High-confidence candidates whose text speaks of no figure: neither a figure nor a semantic
  // check nor a solver is asked for, so the only request is the split.
  FakeOpenAiServer server({{questions_reply(2)}});
  serve(server);
  // Passes the production steps, where the other tests use empty ones or their own.
  const auto got = run("1. 甲\n2. 乙\n", text_import_steps());
  ASSERT_TRUE(got) << coded_error_text(got.error());
  EXPECT_EQ(got->candidates.size(), 2u);
  EXPECT_EQ(server.requests().size(), 1u);
  for (const auto& c : got->candidates) {
    EXPECT_FALSE(c.error);
    // Solution questions are not for the machine: the real answer check skips them.
    ASSERT_TRUE(c.answer_verification);
    EXPECT_EQ(c.answer_verification->status, "skipped");
  }
}

TEST(TextImportAiCallLimit, FortyOrEightyForTheWindowModel) {
  EXPECT_EQ(text_import_ai_call_limit(Provider{ProviderKind::deep_seek}, "deepseek-chat"), 40u);
  // The higher limit applies here although the provider is a custom one.
  EXPECT_EQ(text_import_ai_call_limit(Provider{ProviderKind::custom, "mine"}, "xiaomi/mimo-v2.5"),
            80u);
}

}  // namespace
}  // namespace kovrin::app
