/*
 * Checks the page grouping with invented pages whose sizes and window counts are under the tests'
 * control. The helpers build rows and pages, run the planner at a fixed time, and recompute window
 * counts and context cuts separately, so that expectations do not come from the plan itself. Fixed
 * cases cover leases, gaps, the page cap, the window budget, blank pages and cache mismatches. A
 * randomised case then checks the general limits, and the last test covers answer pairing across
 * pages.
 */
#include "app/ocr_pipeline/page_groups.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "app/import_extract/ai_windows.hpp"
#include "app/import_extract/line_cleaning.hpp"
#include "base/text.hpp"

namespace kovrin::app {
namespace {

// A fixed clock lets the lease cases sit exactly one second before the limit or right on it.
constexpr std::int64_t kNow = 1'700'000'000;
const AiModelSelection kNoModel{};

// The defaults give a claimable row, since only Processing rows can be busy.
OcrPageRow row(std::uint32_t index, OcrPageStatus status = OcrPageStatus::Pending,
               std::optional<std::int64_t> lease_until = std::nullopt) {
  OcrPageRow r;
  r.job_id = "job";
  r.page_index = index;
  r.status = status;
  r.lease_until = lease_until;
  return r;
}

// Keeps the given order; the planner expects ascending indices, so callers list them that way.
std::vector<OcrPageRow> pending_rows(const std::vector<std::uint32_t>& indices) {
  std::vector<OcrPageRow> rows;
  for (const std::uint32_t i : indices) rows.push_back(row(i));
  return rows;
}

// A page of `chars` characters in lines of Chinese text; its first line names the page so a
// test can tell the pages apart in a joined text.
std::string page_text(std::uint32_t page, std::size_t chars) {
  // The marker and its line break count towards `chars`. For page 0 they take 5 characters, so a
  // 600-character page gets 595 more.
  std::string out = "【P" + std::to_string(page) + "】\n";
  // Stored as char32_t so that indexing yields a whole character rather than one UTF-8 byte. The
  // pattern has 20 characters, which keeps k % 20 clear of the terminator.
  static const char32_t kPattern[] = U"一二三四五六七八九十甲乙丙丁戊己庚辛壬癸";
  std::size_t n = utf8_char_count(out);
  std::size_t k = 0;
  while (n < chars) {
    // Every thirtieth step writes a line break, giving lines of 29 characters.
    if (k % 30 == 29) {
      out += '\n';
    } else {
      append_utf8(out, kPattern[k % 20]);
    }
    ++k;
    ++n;
  }
  return out;
}

// page_num is one higher than the index, so a mix-up of the two shows in comparisons. The default
// of 600 characters exceeds the 400 of the boundary context, so taking context from such a page
// really cuts it.
std::vector<CachedPage> short_pages(std::uint32_t count, std::size_t chars = 600) {
  std::vector<CachedPage> pages;
  for (std::uint32_t i = 0; i < count; ++i) {
    pages.push_back({.page_num = i + 1, .text = page_text(i, chars)});
  }
  return pages;
}

std::uint64_t windows(std::string_view text) {
  return count_ai_windows(normalize_line_endings(text), std::nullopt, std::nullopt);
}

// Repeats the planner's cut, because that helper is local to its own source file and cannot be
// called from here.
std::string last_chars(std::string_view s, std::size_t n) {
  const auto offsets = char_offsets(s);
  const std::size_t chars = offsets.size() - 1;
  return chars <= n ? std::string(s) : std::string(s.substr(offsets[chars - n]));
}

// A failed plan is recorded with its error text and replaced by an empty plan, so the calling test
// goes on without reading a missing value.
PageGroupPlan plan_ok(const std::vector<CachedPage>& pages, const std::vector<OcrPageRow>& rows) {
  auto plan = plan_page_groups(pages, rows, kNow, kNoModel);
  EXPECT_TRUE(plan.has_value()) << (plan ? "" : fmt_app_error(plan.error()));
  return plan ? *plan : PageGroupPlan{};
}

std::vector<std::vector<std::uint32_t>> group_pages(const PageGroupPlan& plan) {
  std::vector<std::vector<std::uint32_t>> out;
  for (const auto& g : plan.groups) out.push_back(g.pages);
  return out;
}

TEST(JoinPageTexts, BlankSidesAreDroppedAndTextsAreNotTrimmed) {
  struct Case {
    std::string a, b, want;
  };
  // The ideographic space U+3000 counts as white space. With two blank sides the second comes back
  // unchanged, hence "\t" in the fourth case.
  const std::vector<Case> cases = {
      {" 甲 ", "乙\n", " 甲 \n\n乙\n"},
      {"甲", " \u3000\n", "甲"},
      {"\u3000 ", "乙", "乙"},
      {" ", "\t", "\t"},
      {"", "", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(join_page_texts(c.a, c.b), c.want) << c.a << "|" << c.b;
}

TEST(CollectCachedPages, ClonesInIndexOrderAndRefusesAnIndexPastTheCache) {
  const auto pages = short_pages(3);
  // The descending indices show that the result follows the list and not the order of the cache.
  auto got = collect_cached_pages({2, 0}, pages);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, (std::vector<CachedPage>{pages[2], pages[0]}));

  // Index 1 is valid and 3 is one past the end, so the page already collected is dropped in favour
  // of the error.
  auto bad = collect_cached_pages({1, 3}, pages);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(fmt_app_error(bad.error()), "E-CMD-OCR-FAILED: OCR 识别失败：OCR 页缓存页索引无效");
}

TEST(PlanPageGroups, RowsHeldUnderALiveLeaseAreBusyAndTheRestClaimable) {
  struct Case {
    OcrPageStatus status;
    std::optional<std::int64_t> lease_until;
    bool busy;
  };
  // A lease that ended one second ago frees the row, while one ending at kNow still holds it. The
  // Failed row stays claimable despite its future lease, because the lease matters only while
  // Processing.
  const std::vector<Case> cases = {
      {OcrPageStatus::Processing, kNow - 1, false},    {OcrPageStatus::Processing, kNow, true},
      {OcrPageStatus::Processing, std::nullopt, true}, {OcrPageStatus::Failed, kNow + 100, false},
      {OcrPageStatus::Pending, std::nullopt, false},
  };
  for (const Case& c : cases) {
    const PageGroupPlan plan =
        plan_ok(short_pages(3), {row(0), row(1), row(2, c.status, c.lease_until)});
    if (c.busy) {
      EXPECT_EQ(plan.busy_pages, std::vector<std::uint32_t>{2});
      EXPECT_EQ(group_pages(plan), (std::vector<std::vector<std::uint32_t>>{{0, 1}}));
    } else {
      EXPECT_TRUE(plan.busy_pages.empty());
      EXPECT_EQ(group_pages(plan), (std::vector<std::vector<std::uint32_t>>{{0, 1, 2}}));
    }
  }
}

TEST(PlanPageGroups, AGapStartsANewGroupThatGetsTheLast400CharactersOfThePreviousPage) {
  auto pages = short_pages(6);
  // Page 4 has no row in this plan, yet its cached text still serves as context for page 5.
  pages[4].text = page_text(4, 1000) + "\r\n尾句";
  const PageGroupPlan plan = plan_ok(pages, pending_rows({0, 1, 2, 5}));

  ASSERT_EQ(group_pages(plan), (std::vector<std::vector<std::uint32_t>>{{0, 1, 2}, {5}}));
  const OcrPageGroup& head = plan.groups[0];
  EXPECT_FALSE(head.context_attached);
  EXPECT_FALSE(head.context_omitted);
  EXPECT_EQ(head.text, pages[0].text + "\n\n" + pages[1].text + "\n\n" + pages[2].text);
  EXPECT_EQ(head.entry_pages, (std::vector<std::uint32_t>{0, 1, 2}));
  EXPECT_EQ(head.cached_pages, (std::vector<CachedPage>{pages[0], pages[1], pages[2]}));

  const OcrPageGroup& tail = plan.groups[1];
  // After normalisation the page ends in a line break and two characters, so 397 characters come
  // from the generated text. Cutting first would spend one of the 400 on the carriage return and
  // leave 399.
  const std::string context = last_chars(normalize_line_endings(pages[4].text), 400);
  ASSERT_EQ(utf8_char_count(context), 400u);
  EXPECT_TRUE(context.ends_with("\n尾句"));  // line endings normalised before cutting
  EXPECT_TRUE(tail.context_attached);
  EXPECT_FALSE(tail.context_omitted);
  EXPECT_EQ(tail.text, context + "\n\n" + pages[5].text);
  EXPECT_EQ(tail.entry_pages, (std::vector<std::uint32_t>{5, 5}));
  ASSERT_EQ(tail.cached_pages.size(), 2u);
  // The context entry keeps page_num 5 of the page it was cut from, while its entry_pages value of
  // 5 is the index of the page after it.
  EXPECT_EQ(tail.cached_pages[0], (CachedPage{.page_num = pages[4].page_num, .text = context}));
  EXPECT_EQ(tail.cached_pages[1], pages[5]);
  EXPECT_EQ(tail.window_count, windows(tail.text));
}

TEST(PlanPageGroups, FourteenShortPagesGiveGroupsOfTenAndFour) {
  const auto pages = short_pages(14);
  // All fourteen pages are consecutive, so only the cap of ten splits them. Page 10 still gets
  // context from page 9, although that page is already in the first group.
  const PageGroupPlan plan =
      plan_ok(pages, pending_rows({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}));
  ASSERT_EQ(group_pages(plan), (std::vector<std::vector<std::uint32_t>>{
                                   {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {10, 11, 12, 13}}));
  EXPECT_TRUE(plan.groups[1].context_attached);
  EXPECT_TRUE(plan.groups[1].text.starts_with(last_chars(pages[9].text, 400) + "\n\n"));
}

// The one-question-per-window model makes window counts exact: a page of n short numbered
// questions needs n windows.
const AiModelSelection kQuestionWindows{
    .provider = Provider{.kind = ProviderKind::custom, .name = "mimo"},
    .model = "xiaomi/mimo-v2.5"};

// Numbering restarts at 1 on each page, and each question takes one line.
std::string questions_text(std::uint32_t page, std::uint32_t count) {
  std::string out;
  for (std::uint32_t q = 1; q <= count; ++q) {
    out += std::to_string(q) + ". 第" + std::to_string(page) + "页的题目，求解下列方程。\n";
  }
  return out;
}

std::uint64_t question_windows(std::string_view text) {
  return count_ai_windows(normalize_line_endings(text), kQuestionWindows.provider,
                          std::string_view(*kQuestionWindows.model));
}

TEST(PlanPageGroups, APageOverFortyWindowsStandsAloneOutsideEveryGroup) {
  std::vector<CachedPage> pages;
  // pages.size() is read before the push, so page_num counts from 1 while the number inside the
  // text is the zero-based index.
  for (const std::uint32_t n : {3U, 3U, 41U, 40U, 2U}) {
    pages.push_back({.page_num = pages.size() + 1,
                     .text = questions_text(static_cast<std::uint32_t>(pages.size()), n)});
  }
  // These check the fixture itself: the two pages must sit just above and exactly on the limit for
  // the rest to mean anything.
  ASSERT_EQ(question_windows(pages[2].text), 41u);
  ASSERT_EQ(question_windows(pages[3].text), 40u);

  // Pages 0 and 1 need 3 + 3 = 6 windows, and page 2 would push that far past 40, so the group
  // closes. Page 2 then exceeds the limit alone at 41 and is set aside.
  auto planned = plan_page_groups(pages, pending_rows({0, 1, 2, 3, 4}), kNow, kQuestionWindows);
  ASSERT_TRUE(planned.has_value());
  const PageGroupPlan& plan = *planned;
  EXPECT_EQ(plan.over_limit_pages,
            (std::vector<OverLimitPage>{{.window_count = 41, .page_index = 2}}));
  // Page 3 needs all 40 windows itself: neither page 4 nor page 2's context fits beside it.
  ASSERT_EQ(group_pages(plan), (std::vector<std::vector<std::uint32_t>>{{0, 1}, {3}, {4}}));
  EXPECT_EQ(plan.groups[0].window_count, 6u);
  const OcrPageGroup& full = plan.groups[1];
  EXPECT_FALSE(full.context_attached);
  EXPECT_TRUE(full.context_omitted);
  EXPECT_EQ(full.window_count, 40u);
  EXPECT_EQ(full.text, normalize_line_endings(pages[3].text));
  EXPECT_EQ(full.entry_pages, std::vector<std::uint32_t>{3});
  EXPECT_EQ(full.cached_pages, std::vector<CachedPage>{pages[3]});
  // The last 400 characters of page 3 cover 21 question lines of 19 characters, which leaves room
  // for the two questions of page 4.
  EXPECT_TRUE(plan.groups[2].context_attached);
  for (const auto& g : plan.groups) {
    EXPECT_LE(g.window_count, kMaxPageGroupWindows);
    EXPECT_EQ(g.window_count, question_windows(g.text));
  }
}

TEST(PlanPageGroups, NoContextAtPageZeroForABlankGroupOrFromABlankPreviousPage) {
  auto pages = short_pages(4);
  pages[1].text = " \u3000\n ";
  pages[2].text = "\n\t";
  const PageGroupPlan from_zero = plan_ok(pages, pending_rows({0}));
  ASSERT_EQ(from_zero.groups.size(), 1u);
  EXPECT_FALSE(from_zero.groups[0].context_attached);

  // Page 2's group is whitespace only; page 3's previous page is blank.
  const PageGroupPlan blank = plan_ok(pages, pending_rows({2}));
  ASSERT_EQ(blank.groups.size(), 1u);
  EXPECT_FALSE(blank.groups[0].context_attached);
  EXPECT_FALSE(blank.groups[0].context_omitted);
  EXPECT_EQ(blank.groups[0].entry_pages, std::vector<std::uint32_t>{2});

  // Page 3 has text but nothing useful before it. context_omitted stays false because it marks
  // only a context that went over the budget.
  const PageGroupPlan after_blank = plan_ok(pages, pending_rows({3}));
  ASSERT_EQ(after_blank.groups.size(), 1u);
  EXPECT_FALSE(after_blank.groups[0].context_attached);
  EXPECT_FALSE(after_blank.groups[0].context_omitted);
  EXPECT_EQ(after_blank.groups[0].text, pages[3].text);
}

TEST(PlanPageGroups, ARowPastTheCacheFailsWithItsPageNumber) {
  // Page 3 does not follow page 1, so it fails as the first page of a new group, with its number
  // shown as 3 + 1 = 4. Rows 2 and 3 would fail while extending a group, with the other message.
  auto plan = plan_page_groups(short_pages(3), pending_rows({1, 3}), kNow, kNoModel);
  ASSERT_FALSE(plan.has_value());
  EXPECT_EQ(fmt_app_error(plan.error()),
            "E-CMD-OCR-FAILED: OCR 识别失败：OCR 页缓存缺少第 4 页，需重新 OCR");
}

TEST(PlanPageGroups, RandomPagesNeverGiveAGroupOverFortyWindowsOrTenPages) {
  // The fixed seed makes a failure repeatable with the same standard library.
  std::mt19937 rng(49);
  std::uniform_int_distribution<std::size_t> len(100, 60'000);
  std::vector<CachedPage> pages;
  std::vector<std::uint32_t> indices;
  for (std::uint32_t i = 0; i < 60; ++i) {
    pages.push_back({.page_num = i + 1, .text = page_text(i, len(rng))});
    // Leaves out about one page in five, so runs break at irregular places.
    if (rng() % 5 != 0) indices.push_back(i);
  }
  const PageGroupPlan plan = plan_ok(pages, pending_rows(indices));
  std::vector<std::uint32_t> covered;
  for (const auto& g : plan.groups) {
    EXPECT_LE(g.window_count, kMaxPageGroupWindows);
    // Recounting from the final text also covers groups that had context put in front.
    EXPECT_EQ(g.window_count, windows(g.text));
    EXPECT_GE(g.pages.size(), 1u);
    EXPECT_LE(g.pages.size(), kMaxPageGroupPages);
    for (std::size_t k = 1; k < g.pages.size(); ++k) EXPECT_EQ(g.pages[k], g.pages[k - 1] + 1);
    covered.insert(covered.end(), g.pages.begin(), g.pages.end());
  }
  for (const auto& o : plan.over_limit_pages) covered.push_back(o.page_index);
  // Over-limit pages were appended after the grouped ones, so sorting restores the ascending order
  // of indices. A lost or doubled page would make the lists differ.
  std::sort(covered.begin(), covered.end());
  EXPECT_EQ(covered, indices);  // every claimable page is planned exactly once
}

TEST(AnswerPairingPlanFromPages, NumbersPagesByPositionAfterNormalisingLineEndings) {
  // The page_num values 7 and 9 differ from the positions 0 and 1, so the expected pages below can
  // only come from the position.
  const std::vector<CachedPage> pages = {
      {.page_num = 7, .text = "习题1\r\n一、选择题\r\n1. 下列说法正确的是\r\n2. 求函数的值"},
      {.page_num = 9, .text = "参考答案\r\n一、选择题\r\n1. A 2. C"},
  };
  const AnswerPairingPlan plan = answer_pairing_plan_from_pages(pages);
  EXPECT_TRUE(plan.multi_page);
  EXPECT_EQ(plan.answer_pages, (std::set<std::uint32_t>{1}));
  ASSERT_EQ(plan.questions.size(), 2u);
  EXPECT_EQ(plan.questions[0].page, 0u);
  // Question 2 on the first page takes its answer from "2. C" on the second, so pairing works
  // across the page boundary.
  ASSERT_TRUE(plan.questions[1].answer.has_value());
  EXPECT_EQ(plan.questions[1].answer->text, "C");
  EXPECT_EQ(plan.questions[1].answer->answer_page, 1u);
}

}  // namespace
}  // namespace kovrin::app
