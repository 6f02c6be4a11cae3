/*
 * Turns render failures and caught exceptions into text. A RenderError is worded according to the
 * alternative its variant holds, and translator errors nested in it are worded by
 * fmt_translate_error. Some texts pass through debug_form, which quotes and escapes them, while
 * others are inserted exactly as they came. The exception side works separately: it throws the
 * captured object again so that ordinary handlers can sort it by type.
 */
#include "render/render_error.hpp"

#include <fmt/format.h>

#include <type_traits>

#include "src/exam_plan.hpp"

namespace kovrin::render {

namespace {

// The debug form of a text: quotes, backslash escapes and \u{…} for what does not print.
std::string debug_form(std::string_view s) { return quote_plan_value(s); }

// Shared by the three cases without usable text: an empty pointer, a null C string and an object
// of some other type.
constexpr std::string_view kNonTextPayload = "非字符串 panic payload";

}  // namespace

std::string render_error_message(const RenderError& error) {
  // The lambda is instantiated once per alternative, and the declared return type lets branches
  // return literals as well as strings. A variant left valueless by a failed assignment makes
  // std::visit throw.
  return std::visit(
      [](const auto& e) -> std::string {
        using E = std::decay_t<decltype(e)>;
        // The decay matters: e is a const reference, and is_same_v would match no alternative
        // without it.
        if constexpr (std::is_same_v<E, RenderError::NoGroups>) {
          return "预览试卷至少需要一个大题";
        } else if constexpr (std::is_same_v<E, RenderError::EmptyGroup>) {
          return fmt::format("预览大题 {} 至少需要一道题", debug_form(e.group_title));
        } else if constexpr (std::is_same_v<E, RenderError::InvalidPreviewId>) {
          return fmt::format("题目 {} 的预览 ID 非法：{}", debug_form(e.question_id), e.reason);
        } else if constexpr (std::is_same_v<E, RenderError::AnswerProjectionFailed>) {
          // The id goes in unquoted here, unlike in the InvalidPreviewId branch: q-1 shows as q-1,
          // not "q-1".
          return fmt::format("题目 {} 的答案投影失败：{}", e.question_id, e.reason);
        } else if constexpr (std::is_same_v<E, RenderError::QuestionTranslationFailed>) {
          return fmt::format("题目 {} 无法转换为 Typst：{}", e.question_id,
                             fmt_translate_error(e.error));
        } else if constexpr (std::is_same_v<E, RenderError::UnsupportedZihao>) {
          return fmt::format("字号档位 {} 不在常用中文字号映射表内，无法确定正文字号",
                             debug_form(e.zihao));
        } else if constexpr (std::is_same_v<E, RenderError::HeaderFieldTranslationFailed>) {
          return "卷头/分组透传字段无法转换为 Typst（与 XeLaTeX 编译失败同语义）：" +
                 fmt_translate_error(e.error);
        } else if constexpr (std::is_same_v<E, RenderError::CompileFailed>) {
          return "Typst 预览编译失败：" + e.detail;
        } else if constexpr (std::is_same_v<E, RenderError::WorkerPanicked>) {
          return fmt::format("Typst 预览 {} 阶段发生内部 panic（已隔离）：{}", e.stage, e.detail);
        } else if constexpr (std::is_same_v<E, RenderError::BudgetExceeded>) {
          return fmt::format(
              "Typst 片段 {} 阶段（编译/光栅化）超出 {}ms "
              "执行预算（题面脚本可能存在失控循环，已放弃等待）",
              e.label, e.budget_ms);
        } else if constexpr (std::is_same_v<E, RenderError::EmptyFragment>) {
          return "片段预览输入为空";
        } else if constexpr (std::is_same_v<E, RenderError::EmptyPdfInput>) {
          return "PDF 导出输入为空";
        } else if constexpr (std::is_same_v<E, RenderError::PdfExportFailed>) {
          return "Typst PDF 导出失败：" + e.detail;
        } else if constexpr (std::is_same_v<E, RenderError::NoPages>) {
          return "Typst 预览未生成页面";
        } else if constexpr (std::is_same_v<E, RenderError::PngEncodeFailed>) {
          // Widened to 64 bits before adding, so index 4294967295 gives page 4294967296 instead of
          // wrapping to 0.
          return fmt::format("预览第 {} 页 PNG 编码失败：{}", std::uint64_t{e.page_index} + 1,
                             e.detail);
        } else {
          // Stops compilation when a new alternative is added to the variant without a branch of
          // its own.
          static_assert(std::is_same_v<E, RenderError::WorkersBusy>);
          return fmt::format(
              "Typst 排版进程全部繁忙（共 {} 个），{} 等待 {}ms 仍无空闲进程，本次未开始排版，"
              "请稍后重试",
              e.workers, e.label, e.waited_ms);
        }
      },
      error.value);
}

std::string panic_payload_text(const std::exception_ptr& payload) noexcept {
  // Rethrowing an empty exception_ptr is undefined, so this test has to come first.
  if (!payload) return std::string(kNonTextPayload);
  try {
    // Two levels are needed because a handler does not catch what its sibling throws. If copying
    // the text runs out of memory, the outer handler takes over; otherwise the exception would
    // leave a noexcept function and end the process.
    try {
      std::rethrow_exception(payload);
    } catch (const std::exception& e) {
      // Catching by reference keeps the dynamic type, so what() is that of the derived class.
      return e.what();
    } catch (const std::string& s) {
      return s;
    } catch (std::string_view s) {
      return std::string(s);
    } catch (const char* s) {
      // Building a std::string from a null pointer is undefined, hence the check.
      return s != nullptr ? std::string(s) : std::string(kNonTextPayload);
    } catch (...) {
      return std::string(kNonTextPayload);
    }
  } catch (...) {
    // Copying the text itself failed (out of memory): nothing better to report.
    return {};
  }
}

}  // namespace kovrin::render
