/*
 * Exercises the windowed AI split without any network: a fake splitter stands in for the AI, and
 * the numbered sample texts fall into a known number of windows. The run tests check the call
 * limit, the four-at-a-time batches, the item order and how a failing or throwing window ends the
 * run. Two table-like tests call the seam merge and the count warning directly. The fake is called
 * from several threads, so its counters are atomic and its list of windows is locked; tests read
 * them only after the run has returned.
 */
#include "app/import_extract/structuring_run.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "base/testing/wait_until.hpp"

namespace kovrin::app {
namespace {

using namespace std::chrono_literals;

// This provider and kMimo go together: the pair selects the window model that gives one window per
// question. The one-window test passes a default provider and "gpt" instead, and there two
// questions stay in one window.
const Provider kMimoProvider{ProviderKind::custom, "mine"};
constexpr std::string_view kMimo = "xiaomi/mimo-v2.5";

// n numbered questions: with the MiMo window model one window each.
std::string numbered(int n) {
  // numbered(2) gives "1. 第1题\n2. 第2题\n". Tests rely on both the prefix, to pick a window, and the
  // one line per question, to predict line numbers.
  std::string s;
  for (int i = 1; i <= n; ++i) s += std::to_string(i) + ". 第" + std::to_string(i) + "题\n";
  return s;
}

ParsedSplit q(std::string question, double confidence = 0.8) {
  ParsedSplit s;
  s.question = std::move(question);
  s.confidence = confidence;
  return s;
}

// A splitter that records the windows it is asked for and how many run at once. With
// `gather(n, batches)`, the calls of each of the first `batches` batches of `n` wait for one
// another before they answer, so that a loaded machine cannot make the peak look lower than
// the batch (a run that starts fewer meets the gathering's time limit).
struct FakeSplitter {
  // Guards `asked` only; the counters beside it are atomics. Windows are appended in the order the
  // threads arrive, which need not be the order of the text.
  std::mutex m;
  std::vector<std::string> asked;
  std::atomic<int> running{0}, peak{0}, calls{0};
  std::vector<std::unique_ptr<kovrin::testing::Gathering>> batches;
  int batch_size = 0;
  std::function<std::expected<WindowSplit, std::string>(std::string_view)> reply =
      [](std::string_view w) {
        return WindowSplit{{q(std::string(w))}, "[]", {}};
      };

  // Must be called before the run starts, since the running calls read `batches` and `batch_size`
  // without a lock.
  void gather(int n, int count) {
    batch_size = n;
    for (int i = 0; i < count; ++i)
      batches.push_back(std::make_unique<kovrin::testing::Gathering>(n));
  }
  bool gathered() const {
    return std::none_of(batches.begin(), batches.end(),
                        [](const auto& b) { return b->timed_out(); });
  }

  // The returned function holds a pointer to this fake, so the fake has to outlive the run and
  // stay where it is.
  WindowSplitter fn() {
    return [this](std::string_view w, std::uint64_t) {
      // The arrival number picks the batch: with gather(4, 2), calls 0 to 3 meet in batch 0 and
      // calls 4 to 7 in batch 1. Call 8 gives index 2, which is past the end, so it does not wait.
      const int call = calls++;
      const int now = ++running;
      // Raises `peak` to `now` without a lock. A failed exchange reloads `p`, and the loop ends
      // once the stored peak is at least `now`.
      for (int p = peak; now > p && !peak.compare_exchange_weak(p, now);) {
      }
      {
        std::lock_guard l(m);
        asked.emplace_back(w);
      }
      if (batch_size > 0 && call / batch_size < static_cast<int>(batches.size()))
        (void)batches[static_cast<std::size_t>(call / batch_size)]->arrive_and_wait();
      // A moment more in the call, for a fifth started too early to be counted beside them.
      std::this_thread::sleep_for(15ms);
      auto r = reply(w);
      --running;
      return r;
    };
  }
};

// Checks both sides of the limit: 41 windows against 40 fail with nothing asked, while exactly 40
// pass and each window is asked once.
TEST(StructureTextWithAi, OverTheLimitFailsBeforeAnyRequest) {
  FakeSplitter fake;
  const auto got =
      structure_text_with_ai(numbered(41), kMimoProvider, kMimo, false, 40, {}, fake.fn());
  ASSERT_FALSE(got);
  EXPECT_EQ(coded_error_text(got.error()),
            "E-CMD-IMPORT-AI_SPLIT: 预计需要 41 次 AI 调用，超过单次导入上限（40 次），"
            "请手动拆成多个文件后重新拖入");
  EXPECT_TRUE(fake.asked.empty());
  const auto at_limit =
      structure_text_with_ai(numbered(40), kMimoProvider, kMimo, false, 40, {}, fake.fn());
  ASSERT_TRUE(at_limit);
  EXPECT_EQ(at_limit->size(), 40u);
  EXPECT_EQ(fake.asked.size(), 40u);
}

// A limit of 0 would refuse any text of several windows, so success here shows that the single
// window skips the check.
TEST(StructureTextWithAi, OneWholeWindowIgnoresTheLimit) {
  FakeSplitter fake;
  std::vector<std::string> stages;
  const auto got = structure_text_with_ai(
      "1. 甲\n2. 乙\n", Provider{}, "gpt", false, 0,
      [&](std::string_view s) { stages.emplace_back(s); }, fake.fn());
  ASSERT_TRUE(got);
  EXPECT_EQ(fake.asked.size(), 1u);
  EXPECT_EQ(stages, std::vector<std::string>{"structuring"});
  EXPECT_TRUE(structure_text_with_ai("", Provider{}, "gpt", false, 0, {}, fake.fn())->empty());
  EXPECT_EQ(fake.asked.size(), 1u);  // the empty text asked nothing
}

TEST(StructureTextWithAi, NineWindowsNeverMoreThanFourAtOnce) {
  FakeSplitter fake;
  // Nine windows run as 4 + 4 + 1. Only two batches gather, because the lone ninth call would wait
  // for partners that never come.
  fake.gather(4, 2);
  const auto got =
      structure_text_with_ai(numbered(9), kMimoProvider, kMimo, false, 40, {}, fake.fn());
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 9u);
  // The threads may finish in any order, yet the items must come back in window order.
  for (std::size_t i = 0; i < 9; ++i) EXPECT_EQ((*got)[i].window_index, i);
  EXPECT_TRUE(fake.gathered()) << "a batch never had four windows out at once";
  EXPECT_EQ(fake.peak.load(), 4);
}

TEST(StructureTextWithAi, FailingWindowFiveStopsTheRun) {
  FakeSplitter fake;
  fake.reply = [](std::string_view w) -> std::expected<WindowSplit, std::string> {
    // The text "6." is window index 5, the second of the second batch. Its siblings 7 and 8 are
    // still asked, but window 9 must never start.
    if (w.starts_with("6.")) return std::unexpected("AI 拆区块失败：窗口 5");
    return WindowSplit{{q(std::string(w))}, "[]", {}};
  };
  const auto got =
      structure_text_with_ai(numbered(9), kMimoProvider, kMimo, false, 40, {}, fake.fn());
  ASSERT_FALSE(got);
  EXPECT_EQ(coded_error_text(got.error()), "E-CMD-IMPORT-AI_SPLIT: AI 拆区块失败：窗口 5");
  std::vector<std::string> firsts;
  for (const std::string& w : fake.asked) firsts.push_back(w.substr(0, w.find('.')));
  // Sorting removes the arrival order of the threads. Comparing as strings is enough because the
  // numbers have one digit.
  std::ranges::sort(firsts);
  EXPECT_EQ(firsts, (std::vector<std::string>{"1", "2", "3", "4", "5", "6", "7", "8"}));
}

TEST(StructureTextWithAi, AThrowingWindowFailsOnlyThatRun) {
  FakeSplitter fake;
  fake.reply = [](std::string_view w) -> std::expected<WindowSplit, std::string> {
    // An exception on a worker thread must come back as an ordinary error. Its message counts
    // windows from 1, so index 1 is reported as 第 2 个.
    if (w.starts_with("2.")) throw std::runtime_error("回复格式错误");
    return WindowSplit{{q(std::string(w))}, "[]", {}};
  };
  const auto got =
      structure_text_with_ai(numbered(3), kMimoProvider, kMimo, false, 40, {}, fake.fn());
  ASSERT_FALSE(got);
  EXPECT_EQ(coded_error_text(got.error()),
            "E-CMD-IMPORT-AI_SPLIT: 第 2 个 AI 窗口拆分时出现内部错误：回复格式错误");
}

TEST(AppendWindowItems, SeamTable) {
  auto item = [](std::string question, double c) {
    return SplitItem{q(std::move(question), c), "", {}, 0};
  };
  struct Case {
    std::string name;
    std::vector<SplitItem> first, second;
    std::vector<std::string> questions;
    // The confidence of the last item after both appends. Where the two texts are equal, as in the
    // 0.9 against 0.8 row, it is what shows which item survived.
    double last_confidence;
  };
  // Containment is decided before confidence: "求 x 的值" at 0.5 beats "求 x" at 0.9. Confidence
  // counts only between questions equal without white space, and then it must be strictly higher
  // to replace the collected one.
  const std::vector<Case> cases = {
      {"white space only differs",
       {item("a", 1), item("求 x 的值", 0.8)},
       {item("求x的\n值", 0.8)},
       {"a", "求 x 的值"},
       0.8},
      {"longer incoming wins",
       {item("求 x", 0.9)},
       {item("求 x 的值", 0.5), item("b", 1)},
       {"求 x 的值", "b"},
       1},
      {"longer collected stays", {item("求 x 的值", 0.5)}, {item("求 x", 0.9)}, {"求 x 的值"}, 0.5},
      {"0.9 replaces 0.8", {item("同", 0.8)}, {item("同", 0.9)}, {"同"}, 0.9},
      {"0.8 does not replace 0.8", {item("同", 0.8)}, {item("同 ", 0.8)}, {"同"}, 0.8},
      {"not at the seam stays",
       {item("同", 0.8)},
       {item("别", 0.8), item("同", 0.8)},
       {"同", "别", "同"},
       0.8},
      {"empty questions never merge", {item(" ", 0.8)}, {item("", 0.9)}, {" ", ""}, 0.9},
  };
  for (const Case& c : cases) {
    std::vector<SplitItem> collected;
    append_window_items(collected, c.first);
    append_window_items(collected, c.second);
    std::vector<std::string> got;
    for (const SplitItem& i : collected) got.push_back(i.split.question);
    EXPECT_EQ(got, c.questions) << c.name;
    EXPECT_EQ(collected.back().split.confidence, c.last_confidence) << c.name;
  }
}

TEST(CountMismatchWarningForWindow, LinesAndSuppression) {
  const std::string text = "第一行\n第二行\n";
  const SplitCountCheck check{true, 10, 9, std::string("重试失败")};
  const auto whole = count_mismatch_warning_for_window(text, 0, text.size(), check, false);
  ASSERT_TRUE(whole);
  EXPECT_EQ(*whole, (CountMismatchWarning{10, 9, 1, 2, std::string("重试失败")}));
  // Each character here takes three bytes, so the first line feed is at byte 9 and `second` is 10.
  // Offset 11 below then falls inside 第.
  const std::size_t second = text.find('\n') + 1;
  EXPECT_EQ(count_mismatch_warning_for_window(text, second, text.size(), check, false)->start_line,
            2u);
  EXPECT_EQ(
      count_mismatch_warning_for_window(text, second + 1, text.size(), check, false)->start_line,
      2u);  // inside a character: back to its start
  EXPECT_FALSE(count_mismatch_warning_for_window(text, 0, text.size(), check, true));
  EXPECT_FALSE(count_mismatch_warning_for_window(text, 0, text.size(), SplitCountCheck{}, false));
}

TEST(StructureTextWithAi, SuppressedRunsCarryNoWarning) {
  FakeSplitter fake;
  fake.reply = [](std::string_view w) -> std::expected<WindowSplit, std::string> {
    return WindowSplit{{q(std::string(w))}, "[\"r\"]", SplitCountCheck{true, 2, 1, std::nullopt}};
  };
  const auto loud =
      structure_text_with_ai(numbered(2), kMimoProvider, kMimo, false, 40, {}, fake.fn());
  ASSERT_TRUE(loud);
  ASSERT_TRUE((*loud)[1].count_mismatch_warning);
  EXPECT_EQ((*loud)[1].count_mismatch_warning->start_line, 2u);
  EXPECT_EQ((*loud)[1].reply_json, "[\"r\"]");
  const auto quiet =
      structure_text_with_ai(numbered(2), kMimoProvider, kMimo, true, 40, {}, fake.fn());
  ASSERT_TRUE(quiet);
  for (const SplitItem& i : *quiet) EXPECT_FALSE(i.count_mismatch_warning);
}

}  // namespace
}  // namespace kovrin::app
