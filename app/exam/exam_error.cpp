#include "app/exam/exam_error.hpp"

#include <utility>
#include <variant>

namespace kovrin::app {

AppError exam_error(std::string_view code, std::string detail) {
  return command_error(code, "errors.legacy." + legacy_key_suffix(code), std::move(detail));
}

std::string exam_error_text(const AppError& error) {
  const auto* command = std::get_if<AppError::Command>(&error.value);
  if (!command) return fmt_app_error(error);
  std::string code = command->code;
  for (char& c : code)
    if (c == '-') c = '_';
  return "[" + code + "] " + command->detail;
}

}  // namespace kovrin::app
