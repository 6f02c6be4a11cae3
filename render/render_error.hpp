// RenderError: the one failure of every render operation of the rendering engine, of the
// Typst compile step and of the exam preview document builder. It is a value; callers wrap
// its message into their own errors ("[E_CMD_PREVIEW] " + render_error_message(e), …).
//
//   return std::unexpected(RenderError{RenderError::CompileFailed{std::move(detail)}});
//   log(render_error_message(err));   // "Typst 预览编译失败：…"
//
// panic_payload_text turns what a worker caught (an escaped exception) into text.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <variant>

#include "render/translate_error.hpp"

namespace kovrin::render {

struct RenderError {
  struct NoGroups {};
  struct EmptyGroup {
    std::string group_title{};
  };
  struct InvalidPreviewId {
    std::string question_id{};
    std::string reason{};
  };
  struct AnswerProjectionFailed {
    std::string question_id{};
    std::string reason{};
  };
  struct QuestionTranslationFailed {
    std::string question_id{};
    TranslateError error{};
  };
  struct UnsupportedZihao {
    std::string zihao{};
  };
  struct HeaderFieldTranslationFailed {
    TranslateError error{};
  };
  struct CompileFailed {
    std::string detail{};
  };
  struct WorkerPanicked {
    std::string stage{};  // "document-render", "fragment-render", …
    std::string detail{};
  };
  struct BudgetExceeded {
    std::string label{};
    std::uint64_t budget_ms = 0;
  };
  struct EmptyFragment {};
  struct EmptyPdfInput {};
  struct PdfExportFailed {
    std::string detail{};
  };
  struct NoPages {};
  struct PngEncodeFailed {
    std::uint32_t page_index = 0;  // 0-based; the message shows page_index + 1
    std::string detail{};
  };
  // Every worker stayed busy for the render's whole budget; nothing of it ran.
  struct WorkersBusy {
    std::string label{};
    std::uint64_t waited_ms = 0;
    std::uint64_t workers = 0;
  };

  std::variant<NoGroups, EmptyGroup, InvalidPreviewId, AnswerProjectionFailed,
               QuestionTranslationFailed, UnsupportedZihao, HeaderFieldTranslationFailed,
               CompileFailed, WorkerPanicked, BudgetExceeded, EmptyFragment, EmptyPdfInput,
               PdfExportFailed, NoPages, PngEncodeFailed, WorkersBusy>
      value;
};

// The user-facing Chinese message of the error. Titles, ids and the font-size grade are
// shown in their debug form (double quotes, escapes for quotes, backslashes and control
// characters); numbers in plain decimal.
std::string render_error_message(const RenderError& error);

// The text carried by a caught exception: what() of a std::exception, the text of a thrown
// std::string, std::string_view or C string; "非字符串 panic payload" for anything else
// (and for an empty pointer). Never throws.
std::string panic_payload_text(const std::exception_ptr& payload) noexcept;

}  // namespace kovrin::render
