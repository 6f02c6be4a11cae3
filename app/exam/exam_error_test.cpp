/*
 * Checks that exam errors and their bracketed texts convert into each other without loss, and that
 * errors of other kinds keep their usual text.
 */
#include "app/exam/exam_error.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>

namespace kovrin::app {
namespace {

// The exam errors must reach the interface exactly as the bracketed texts they replace did,
// and their text form must read back into the same error.
TEST(ExamError, MatchesTheBracketedTextsBothWays) {
  // One error in both forms. For "E-CMD-NO-TEMPLATE" the key drops "E-", is in lower case and uses
  // underscores: "errors.legacy.cmd_no_template".
  struct Case {
    std::string code;
    std::string detail;
    std::string key;
    std::string text;
  };
  const Case cases[] = {
      {"E-CMD-PARSE", "模板 paper 非法: \"b5\"（允许 a4/a3）", "errors.legacy.cmd_parse",
       "[E_CMD_PARSE] 模板 paper 非法: \"b5\"（允许 a4/a3）"},
      {"E-CMD-IO", "建目录 /l/x 失败: Permission denied", "errors.legacy.cmd_io",
       "[E_CMD_IO] 建目录 /l/x 失败: Permission denied"},
      {"E-CMD-NO-TEMPLATE", "排版模板 't' 不存在,已查找:\n  - /a\n  - /b",
       "errors.legacy.cmd_no_template",
       "[E_CMD_NO_TEMPLATE] 排版模板 't' 不存在,已查找:\n  - /a\n  - /b"},
      {"E-CMD-TEMPLATE-EXISTS", "模板 \"t\" 已存在", "errors.legacy.cmd_template_exists",
       "[E_CMD_TEMPLATE_EXISTS] 模板 \"t\" 已存在"},
  };
  for (const Case& c : cases) {
    const AppError made = exam_error(c.code, c.detail);
    // The serialized forms are compared, since that is what the interface receives.
    EXPECT_EQ(serialize_app_error(made), serialize_app_error(app_error_from_message(c.text)))
        << c.code;
    const auto* command = std::get_if<AppError::Command>(&made.value);
    // Stops the test here, because the checks below dereference the pointer.
    ASSERT_NE(command, nullptr) << c.code;
    EXPECT_EQ(command->code, c.code);
    EXPECT_EQ(command->message_key, c.key);
    EXPECT_EQ(command->detail, c.detail);
    EXPECT_EQ(exam_error_text(made), c.text);
    // The full circle: error to text and back. One detail contains line breaks, which must survive
    // it.
    EXPECT_EQ(serialize_app_error(app_error_from_message(exam_error_text(made))),
              serialize_app_error(made))
        << c.code;
  }
}

// A file event error is not a command error, so it must not get the bracketed form.
TEST(ExamError, OtherErrorsKeepTheirDisplayText) {
  const AppError file = file_event_error(FileEventKind::DiskFull, "E-FILE-DISKFULL", "满了");
  EXPECT_EQ(exam_error_text(file), fmt_app_error(file));
}

}  // namespace
}  // namespace kovrin::app
