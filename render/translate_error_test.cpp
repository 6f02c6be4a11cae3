/*
 * Builds one error of every kind through its constructor and checks both its identifier and its
 * exact message, so any change of wording or punctuation fails here.
 */
#include "render/translate_error.hpp"

#include <gtest/gtest.h>

namespace kovrin::render {
namespace {

struct Case {
  TranslateError error;
  std::string_view kind;
  std::string_view message;
};

TEST(TranslateErrorTest, EveryKindHasItsNameAndExactMessage) {
  // unsupported_macro appears twice because its payload may be empty, and the message must then
  // stop right after the colon. A new kind has to be added by hand.
  const Case cases[] = {
      {missing_question_error(), "missing_question", "缺少 question 环境"},
      {missing_choices_error(), "missing_choices", "选择题缺少 choices 环境"},
      {invalid_choices_error(), "invalid_choices", "choices 环境没有有效选项"},
      {missing_argument_error("emph"), "missing_argument", "宏 emph 缺少完整参数"},
      {unterminated_math_error(), "unterminated_math", "数学分隔符没有闭合（$ 或 $$）"},
      {unsupported_macro_error("frac"), "unsupported_macro", "不支持的正文宏：frac"},
      {unsupported_macro_error(""), "unsupported_macro", "不支持的正文宏："},
      {malformed_environment_error("problem"), "malformed_environment", "环境没有闭合：problem"},
      {disallowed_typst_block_error("#read"), "disallowed_typst_block",
       "kvqtypst 直通块含禁止的文件/系统访问：#read"},
      {invalid_asset_reference_error("prefix"), "invalid_asset_reference",
       "图形资源引用不合法：prefix"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(translate_error_kind_name(c.error.kind), c.kind);
    // Printing the kind tells which table entry failed, since the loop shares one line.
    EXPECT_EQ(fmt_translate_error(c.error), c.message) << c.kind;
  }
}

}  // namespace
}  // namespace kovrin::render
