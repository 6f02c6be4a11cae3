/*
 * Checks the page chosen for each question with a table of small groups, and the error for an
 * index out of range. Two helpers build splits and cached pages from plain strings, so a row
 * states only the texts, the context flag and the expected positions.
 */
#include "app/import_extract/page_attribution.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kovrin::app {
namespace {

std::vector<ParsedSplit> questions(std::vector<std::string> texts) {
  std::vector<ParsedSplit> out;
  for (auto& t : texts) {
    ParsedSplit s;
    s.question = std::move(t);
    out.push_back(std::move(s));
  }
  return out;
}

std::vector<CachedPage> pages(std::vector<std::string> texts) {
  std::vector<CachedPage> out;
  std::uint64_t n = 1;
  // The first field counts from 1, while the expected positions are indexes from 0 into the whole
  // list, context entry included.
  for (auto& t : texts) out.push_back({n++, std::move(t)});
  return out;
}

TEST(AttributeCandidatesToPages, Table) {
  struct Case {
    std::string name;
    std::vector<std::string> questions;
    std::vector<std::string> pages;
    bool context;
    std::vector<std::uint32_t> positions;
  };
  // In the row "unmatched with context", three entries less the context leave two pages, so ranks
  // 0 and 1 become 1 + 0 and 1 + 1.
  const std::vector<Case> cases = {
      {"nothing after the context entry", {"甲", "乙"}, {"上一组的尾巴 甲 乙"}, true, {0, 0}},
      {"no pages at all", {"甲"}, {}, false, {0}},
      {"unmatched spread by rank", {"甲", "乙", "丙"}, {"一页", "二页"}, false, {0, 0, 1}},
      {"found in both: the earlier", {"求和"}, {"先求和", "再求和"}, false, {0}},
      {"found on the second", {"x", "已知函数"}, {"无关", "已知函数 f"}, false, {0, 1}},
      {"case, blanks and full-width punctuation",
       {"Let X，be  Y"},
       {"a\nlet x,be y\n"},
       false,
       {0}},
      {"context entry skipped", {"甲"}, {"甲 在上一组", "甲 在本组"}, true, {1}},
      {"unmatched with context", {"无", "无二"}, {"ctx", "p1", "p2"}, true, {1, 2}},
      {"empty question spreads", {"", "  "}, {"p1", "p2"}, false, {0, 1}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(attribute_candidates_to_pages(questions(c.questions), pages(c.pages), c.context),
              c.positions)
        << c.name;
  }
}

TEST(PageAttributionError, IsAFailedOcrStep) {
  const AppError e = page_attribution_error();
  const auto* external = std::get_if<AppError::External>(&e.value);
  // Stops the test when the error holds another alternative, before the pointer is used.
  ASSERT_NE(external, nullptr);
  EXPECT_EQ(external->code, "E-CMD-OCR-FAILED");
  EXPECT_TRUE(external->retryable);
  EXPECT_NE(external->detail.find("OCR 页组归属索引越界"), std::string::npos);
}

}  // namespace
}  // namespace kovrin::app
