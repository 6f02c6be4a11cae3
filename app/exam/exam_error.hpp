// The errors of the exam module: command errors whose message key follows from the code, as
// the interface has always received them ("E-CMD-PARSE" gives "errors.legacy.cmd_parse").
//
//   return std::unexpected(exam_error("E-CMD-PARSE", "模板 paper 非法: …"));
//   log_line(exam_error_text(err));  // [E_CMD_PARSE] 模板 paper 非法: …
#pragma once

#include <string>
#include <string_view>

#include "app/error/app_error.hpp"

namespace kovrin::app {

// Command error `code` with key "errors.legacy.<suffix of code>" and `detail`.
AppError exam_error(std::string_view code, std::string detail);

// The text form of a command error that app_error_from_message reads back into the same
// error (legacy_error_text: [E_CODE] detail, the code with "-" as "_"); other variants as
// fmt_app_error.
std::string exam_error_text(const AppError& error);

}  // namespace kovrin::app
