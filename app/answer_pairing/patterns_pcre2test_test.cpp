// The pairing patterns as PCRE2's own test program reads them with the same options, on the
// kinds of lines the answer reader meets: full-width digits and punctuation, Arabic-Indic
// digits (Unicode `\d`), the ideographic space (Unicode `\s`) and final line feeds.
#include <gtest/gtest.h>

#include "app/answer_pairing/answer_reader.hpp"
#include "app/answer_pairing/pairing_keys.hpp"
#include "app/answer_pairing/split_pairing.hpp"
#include "app/import_store/testing/pcre2test_agreement.hpp"

namespace kovrin::app {
namespace {

// Each row holds a pattern accessor, the pattern's source spelled out again and the subject lines
// to try. Changing a pattern means changing its row too. The subjects mix lines that match with
// near misses: "1234. x" has one digit too many for a question number, "A，，C" has two separators
// where one is allowed, and "AI" leaves the range A to H. Subjects ending in "\n" cover `$`, which
// by default also matches just before a final line feed.
TEST(PairingPatterns, AgreeWithPcre2test) {
  testing::expect_agrees_with_pcre2test({
      {&latex_command_regex(),
       R"(\\[A-Za-z]+\*?)",
       {"\\textbf{注意}", "\\section*{一}", "\\\\ 换行", "\\中文", "无命令"}},
      {&numbered_line_regex(),
       R"(^(\d{1,3})\s*([.．、])\s*)",
       {"3．已知", "12、ABC", "1234. x", "  7 . 求值", "٣. 阿拉伯数字", "１ . 解", "第1题"}},
      {&inline_answer_item_regex(),
       R"((?:^|\s)(\d{1,3})\s*[.．、]\s*)",
       {"1. A 2. B", "答案\u300012、C", "x3．D", "1.5", "甲 4 、 乙"}},
      {&toc_line_regex(),
       R"(…|\.{3,}|·{3,}|(?:\s\d{1,3})$)",
       {"第一章 函数……12", "目录....3", "附录 12", "附录 12\n", "参考答案", "甲·····乙",
        "附录\u30003"}},
      {&page_number_line_regex(),
       R"(^(?:\d{1,4}|[IVXLivxl]{1,6}|-\s*\d{1,4}\s*-)$)",
       {"12", "iv", "- 3 -", "12345", "第3页", "12\n", "１２", "-\u30007\u3000-"}},
      {&answer_heading_regex(),
       R"(^(?:[一二三四五六七八九十]{1,3}\s*[、.．]\s*)?(?:第\s*[0-9０-９一二三四五六七八九十百]{1,4}\s*[章节]\s*)?)"
       R"((?:(?:课后|本章|章末|综合|单元|附录)?\s*(?:习题|练习题?|思考题|测试题|试题|试卷|复习题|作业题?)\s*)"
       R"([0-9０-９A-Za-z一二三四五六七八九十]{0,3}\s*)?(?:参考答案|答案)(?:与解析|及解析|与提示|及提示|解析|详解)?\s*[:：]?$)",
       {"参考答案", "习题2答案与解析：", "一、第３章 课后习题 答案", "答案见解析", "参考答案\n",
        "附录 试卷A 参考答案:"}},
      {&exercise_heading_regex(),
       R"(^(?:[一二三四五六七八九十]{1,3}\s*[、.．]\s*)?(?:第\s*\S{1,4}\s*[章节]\s*)?)"
       R"((?:课后|本章|章末|综合|单元)?(?:习题|练习题?|思考题|测试题|复习题|作业题?)\s*[0-9０-９A-Za-z一二三四五六七八九十]{0,3}$)",
       {"课后习题3", "第2章 练习", "习题一", "习题答案", "习题\u3000３", "三、复习题\n"}},
      {&chapter_heading_regex(),
       R"(^第\s*([0-9０-９]{1,3}|[一二三四五六七八九十百]{1,4})\s*章(?:\s|$|[^节]))",
       {"第二章 极限", "第3节", "第 12 章", "第３章", "第十章节", "第一百零五章", "第3章\n"}},
      {&paren_kind_heading_regex(),
       R"(^[（(]\s*([一二三四五六七八九十]{1,3})\s*[)）]\s*(.{0,60})$)",
       {"（一）单项选择题（每题3分）", "(二) 判断", "（1）题", "（三）\n"}},
      {&kind_heading_regex(),
       R"(^([一二三四五六七八九十]{1,3})\s*[、.．]\s*(.{0,30}题.{0,40})$)",
       {"二、填空题（每空2分）", "三、阅读下面的材料", "一. 选择题", "四．计算题\n"}},
      {&choice_letters_regex(),
       R"(^[A-Ha-h](?:\s*[、,，;；\s]?\s*[A-Ha-h])*$)",
       {"AC", "A、C", "a, c", "A\u3000C", "B；D", "A，，C", "AI", "AC\n", "E", "答案见解析"}},
  });
}

}  // namespace
}  // namespace kovrin::app
