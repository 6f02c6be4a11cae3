// The two tools that do more than read: compose_draft turns an exam plan into the exam's TeX
// source and stores nothing; create_question adds one question through the question store and
// never replaces one.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "app/error/app_error.hpp"
#include "app/exam/exam_error.hpp"
#include "app/exam/exam_plan_wire.hpp"
#include "app/exam/layout_template.hpp"
#include "app/index/lib_db.hpp"
#include "app/index/queries.hpp"
#include "app/mcp_tools/tool_internal.hpp"
#include "app/questions/new_question.hpp"
#include "base/json/codec.hpp"
#include "src/exam_plan.hpp"
#include "src/ids.hpp"
#include "src/slug.hpp"

namespace kovrin::app::mcp_tools_internal {

namespace {

struct ComposeDraftArgs {
  json::Value plan;
};
constexpr json::FieldDesc kComposeDraftArgsFields[] = {
    json::field<&ComposeDraftArgs::plan>("plan")};
constexpr auto kComposeDraftArgs =
    json::record<ComposeDraftArgs>("ComposeDraftArgs", kComposeDraftArgsFields);

struct CreateQuestionArgs {
  std::string source;
};
constexpr json::FieldDesc kCreateQuestionArgsFields[] = {
    json::field<&CreateQuestionArgs::source>("source")};
constexpr auto kCreateQuestionArgs =
    json::record<CreateQuestionArgs>("CreateQuestionArgs", kCreateQuestionArgsFields);

// The built-in exam-zh folder beside the program, looked for once per process: concurrent
// first calls wait for the one look-up, and a failed one (its line already on standard error)
// is not retried. Without it the default layout still works; only named built-in layouts
// cannot be found.
const std::optional<std::filesystem::path>& builtin_exam_zh_dir() {
  static std::once_flag once;
  static std::optional<std::filesystem::path> dir;
  std::call_once(once, [] { dir = exam_zh_resources_dir_standalone(); });
  return dir;
}

// The plan check's message: the findings of the plan's validation each carry their bracketed
// code already and come joined by "; "; a single refusal (layout, variant) gets its code put in
// front, as the exam commands write it.
std::string plan_check_message(const AppError& error) {
  if (const auto* c = std::get_if<AppError::Command>(&error.value);
      c && c->detail.starts_with("[E_")) {
    return c->detail;
  }
  return exam_error_text(error);
}

// A failure of the exam composition, written as its commands write it: "[E_CODE] detail".
ToolCallOutcome composition_failed(TableCode code, std::string detail) {
  return failed(exam_error(code.text, std::move(detail)), ToolCallOutcome::Form::bracketed);
}

// Every failure of the question-writing step is one of this door's refusals, under the lint
// code of new questions: the store answers an index that another connection kept locked with
// its own code, which here too is a refusal of the step that indexes the new question. An index
// the store could not update for any other reason (one a rebuild has just emptied) is a failure
// of the library's stores, as an index that cannot be opened is: the question itself was sound.
// Such a failure keeps the store's error beneath the tool's, for the doors that word it
// without the tool's code.
ToolCallOutcome question_refusal(AppError error) {
  constexpr TableCode kRefused = "E-CMD-IMPORT-LINT";
  const std::string code(app_error_code(error));
  if (code == kRefused.text) return failed(std::move(error));
  std::string detail;
  if (const auto* f = std::get_if<AppError::FileEvent>(&error.value)) {
    detail = f->detail;
  } else if (const auto* c = std::get_if<AppError::Command>(&error.value)) {
    detail = c->detail;
  } else {
    detail = fmt_app_error(error);
  }
  if (code != "E-CMD-IO") return failed(known_code_error(kRefused.text, std::move(detail)));
  ToolCallOutcome out = failed(mcp_error(kMcpIo, std::move(detail)));
  out.beneath = std::move(error);
  return out;
}

// Whole seconds since 1970; a clock before 1970 gives 0.
std::uint64_t now_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

}  // namespace

ToolCallOutcome compose_draft_tool(const json::Object& arguments,
                                   const std::filesystem::path& root) {
  // Looked for before the arguments, so that the first call settles it whatever it carries.
  const auto& builtin = builtin_exam_zh_dir();
  return compose_draft_at(arguments, root, now_seconds(), builtin);
}

ToolCallOutcome compose_draft_at(const json::Object& arguments, const std::filesystem::path& root,
                                 std::uint64_t now,
                                 const std::optional<std::filesystem::path>& builtin) {
  auto args = read_arguments("compose_draft", arguments, kComposeDraftArgs);
  if (!args) return failed(std::move(args.error()));
  auto wire = deserialize_exam_plan_wire_value(args->plan);
  if (!wire)
    return failed(mcp_error(kMcpArgs, "compose_draft 参数解析失败：" + wire.error().text()));
  auto plan = exam_plan_from_wire(std::move(*wire));
  if (!plan)
    return failed(mcp_error(kMcpArgs, "plan 转换失败：" + plan_check_message(plan.error())));

  // A draft has no record; the id lets the caller name it later, and is not in the source.
  const std::string exam_id = plan->exam_id ? *plan->exam_id : new_question_id(false);

  auto index = open_library_index(root);
  if (!index) return composition_failed("E-CMD-IO", "打开题库索引失败: " + index.error().message);
  for (const ExamGroup& group : plan->groups) {
    for (const ExamItem& item : group.items) {
      auto src = src_file_of_qid(*index, item.qid);
      if (!src)
        return composition_failed("E-CMD-IO",
                                  "查 qid " + item.qid + " 失败: " + src.error().message);
      if (!*src && !plan->allow_missing) {
        return composition_failed("E-CMD-MISSING-QID",
                                  "qid " + item.qid + " 在题库中不存在(开启 allowMissing 可跳过)");
      }
    }
  }

  const std::string created_at = format_rfc3339_utc(now);
  auto layout = resolve_layout_template(root, builtin, plan->template_name);
  if (!layout) return failed(std::move(layout.error()), ToolCallOutcome::Form::bracketed);
  const ExamPreambleLayout preamble{layout->layout.zihao, layout->layout.raw_preamble,
                                    layout->layout.a3, layout->layout.sealline};
  std::string tex = write_exam_source(*plan, exam_preamble_tex(preamble), created_at, "standard");
  return done(json::Object{{"examId", exam_id}, {"tex", std::move(tex)}});
}

ToolCallOutcome create_question_tool(const json::Object& arguments,
                                     const std::filesystem::path& root) {
  auto args = read_arguments("create_question", arguments, kCreateQuestionArgs);
  if (!args) return failed(std::move(args.error()));
  auto index = open_library_index(root);
  if (!index) return failed(mcp_error(kMcpIo, "打开题库索引失败：" + index.error().message));
  // Create only: an id the library knows is refused, never replaced by a fresh one.
  auto written = write_new_question(root, args->source, *index, /*reassign=*/false);
  if (!written) return question_refusal(std::move(written.error()));
  return done(json::Object{{"file", written->file}, {"qid", written->qid}});
}

}  // namespace kovrin::app::mcp_tools_internal
