// The import patterns as PCRE2's own test program reads them, with the same options: a
// wrapper that dropped UTF, Unicode classes or the end-only `$` would disagree on these
// subjects (full-width digits, CJK punctuation, a final line feed).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/import_extract/ai_windows.hpp"
#include "app/import_store/candidate_meta.hpp"
#include "app/import_store/pattern.hpp"
#include "app/import_store/testing/pcre2test_agreement.hpp"

namespace kovrin::app {
namespace {

TEST(ImportPatterns, AgreeWithPcre2test) {
  const std::vector<testing::PatternCase> cases = {
      {&question_number_line_regex(),
       "(?m)^[\\t ]*\\p{Nd}+[.)、．）]",
       {"１．选择题", "3、下列", "\t5) 题", "  4）题", "第1题", "(1) 题", "甲\n12. 乙",
        "٣. 阿拉伯数字"}},
      {&markdown_image_regex(),
       R"(!\[[^\]]*\]\(([^)]+)\))",
       {"见图 ![图1](images/a.png) 所示", "![](b c.jpg)", "![x](", "无图"}},
      {&blank_underscore_regex(),
       R"((?:\\_){2,}|_{3,})",
       {"答案 ___ 处", R"(\_\_ 与 \_)", "a__b", "____\n"}},
  };
  testing::expect_agrees_with_pcre2test(cases);
}

}  // namespace
}  // namespace kovrin::app
