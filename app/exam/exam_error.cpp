/*
 * Builds the exam module's command errors with the shared legacy helpers and turns errors back
 * into text, choosing the form by variant.
 */
#include "app/exam/exam_error.hpp"

#include <utility>
#include <variant>

namespace kovrin::app {

AppError exam_error(std::string_view code, std::string detail) {
  return legacy_error(code, std::move(detail));
}

std::string exam_error_text(const AppError& error) {
  if (!std::holds_alternative<AppError::Command>(error.value)) return fmt_app_error(error);
  return legacy_error_text(error);
}

}  // namespace kovrin::app
