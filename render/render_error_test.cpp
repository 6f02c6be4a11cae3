/*
 * Compares the complete message of each RenderError alternative with its expected text, then feeds
 * panic_payload_text exceptions of different types. The first test is a table of value and message
 * pairs run through one loop. The second uses a helper that really throws each value, so the
 * handlers see the same types as in live use.
 */
#include "render/render_error.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace kovrin::render {
namespace {

struct Case {
  // Each table entry's inner braces initialise this aggregate, whose single member is the variant.
  RenderError error;
  // A view is enough because the expected texts are literals, which live as long as the program.
  std::string_view message;
};

TEST(RenderErrorTest, MessagesOfEveryKind) {
  const Case cases[] = {
      {{RenderError::NoGroups{}}, "预览试卷至少需要一个大题"},
      {{RenderError::EmptyGroup{"选择题"}}, "预览大题 \"选择题\" 至少需要一道题"},
      {{RenderError::EmptyGroup{"一\n二\"\\"}}, "预览大题 \"一\\n二\\\"\\\\\" 至少需要一道题"},
      {{RenderError::InvalidPreviewId{"q\t1", "含非法字符"}},
       "题目 \"q\\t1\" 的预览 ID 非法：含非法字符"},
      {{RenderError::AnswerProjectionFailed{"q-1", "[E_ANSWER_PROJECTION] 坏"}},
       "题目 q-1 的答案投影失败：[E_ANSWER_PROJECTION] 坏"},
      {{RenderError::QuestionTranslationFailed{"q-2", missing_argument_error("emph")}},
       "题目 q-2 无法转换为 Typst：宏 emph 缺少完整参数"},
      {{RenderError::UnsupportedZihao{"七号\x01"}},
       "字号档位 \"七号\\u{1}\" 不在常用中文字号映射表内，无法确定正文字号"},
      {{RenderError::HeaderFieldTranslationFailed{unterminated_math_error()}},
       "卷头/分组透传字段无法转换为 Typst（与 XeLaTeX 编译失败同语义）：数学分隔符没有闭合（$ "
       "或 $$）"},
      {{RenderError::CompileFailed{"unknown variable: x"}},
       "Typst 预览编译失败：unknown variable: x"},
      {{RenderError::WorkerPanicked{"document-render", "boom"}},
       "Typst 预览 document-render 阶段发生内部 panic（已隔离）：boom"},
      {{RenderError::BudgetExceeded{"fragment-render", 120000}},
       "Typst 片段 fragment-render 阶段（编译/光栅化）超出 120000ms "
       "执行预算（题面脚本可能存在失控循环，已放弃等待）"},
      {{RenderError::EmptyFragment{}}, "片段预览输入为空"},
      {{RenderError::EmptyPdfInput{}}, "PDF 导出输入为空"},
      {{RenderError::PdfExportFailed{"disk"}}, "Typst PDF 导出失败：disk"},
      {{RenderError::NoPages{}}, "Typst 预览未生成页面"},
      {{RenderError::WorkersBusy{"document-render", 60000, 8}},
       "Typst 排版进程全部繁忙（共 8 个），document-render 等待 60000ms 仍无空闲进程，"
       "本次未开始排版，请稍后重试"},
      {{RenderError::PngEncodeFailed{0, "oom"}}, "预览第 1 页 PNG 编码失败：oom"},
      {{RenderError::PngEncodeFailed{4294967295u, "x"}}, "预览第 4294967296 页 PNG 编码失败：x"},
  };
  for (const Case& c : cases) EXPECT_EQ(render_error_message(c.error), c.message);
}

// Taking the value by auto decays a string literal to const char*, so thrown("borrowed") reaches
// the C string handler. The returned pointer keeps the exception object alive after the handler
// ends.
std::exception_ptr thrown(auto value) {
  try {
    throw value;
  } catch (...) {
    return std::current_exception();
  }
}

TEST(RenderErrorTest, PanicPayloadText) {
  EXPECT_EQ(panic_payload_text(thrown(std::runtime_error("索引越界"))), "索引越界");
  EXPECT_EQ(panic_payload_text(thrown(std::string("owned"))), "owned");
  EXPECT_EQ(panic_payload_text(thrown("borrowed")), "borrowed");
  // The view still points at a literal when it is read; a view of a local string would dangle by
  // then.
  EXPECT_EQ(panic_payload_text(thrown(std::string_view("view"))), "view");
  // An int matches none of the typed handlers and falls to the catch-all.
  EXPECT_EQ(panic_payload_text(thrown(42)), "非字符串 panic payload");
  EXPECT_EQ(panic_payload_text(nullptr), "非字符串 panic payload");
}

}  // namespace
}  // namespace kovrin::render
