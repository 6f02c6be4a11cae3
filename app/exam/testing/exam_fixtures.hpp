// Test helpers of the exam module: the text of a command failure, and a question source.
//
//   EXPECT_EQ(failure_of(load_exam_draft(root, "Bad")), "E-CMD-PARSE exam_id 不合法: …");
#pragma once

#include <gtest/gtest.h>

#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "app/error/app_error.hpp"

namespace kovrin::app::exam_testing {

// The failure's text form as the callers that still print or pass on texts make it
// ("[E_CMD_IO] …"), "ok" on success; a text failure is given as it is.
template <class T>
std::string error_text(const std::expected<T, AppError>& r) {
  return r ? std::string("ok") : legacy_error_text(r.error());
}
template <class T>
std::string error_text(const std::expected<T, std::string>& r) {
  return r ? std::string("ok") : r.error();
}

// "ok" on success; else the command error's code, a space and its detail.
template <class T>
std::string failure_of(const std::expected<T, AppError>& r) {
  if (r) return "ok";
  const auto* c = std::get_if<AppError::Command>(&r.error().value);
  if (c == nullptr) return "not a command error";
  return c->code + " " + c->detail;
}

// A command error as "<code> <detail>"; the test fails unless the message key is the one the
// code gives ("E-CMD-IO" -> "errors.legacy.cmd_io"), as the exam errors always had.
inline std::string coded_error(const AppError& e) {
  const auto* c = std::get_if<AppError::Command>(&e.value);
  if (c == nullptr) {
    ADD_FAILURE() << debug_app_error(e);
    return debug_app_error(e);
  }
  EXPECT_EQ(c->message_key, "errors.legacy." + legacy_key_suffix(c->code)) << c->code;
  return c->code + " " + c->detail;
}

// A question file with META id `id` whose body holds `text`.
inline std::string question_source(std::string_view id, std::string_view text) {
  return "%%KOVRIN-META v=0.1\n%% id: " + std::string(id) + "\n%%END-META\n\\begin{question}\n" +
         std::string(text) + "\n\\end{question}\n";
}

}  // namespace kovrin::app::exam_testing
