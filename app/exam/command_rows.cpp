#include "app/exam/command_rows.hpp"

#include <expected>
#include <optional>
#include <string>
#include <utility>

#include "app/exam/layout_template.hpp"
#include "app/exam/template_commands.hpp"
#include "base/json/codec.hpp"

namespace kovrin::app {

template <>
struct ArgReader<TemplateConfigWire> {
  static std::expected<TemplateConfigWire, std::string> read(const json::Value& v) {
    auto wire = json::from_args(v, kTemplateConfigWireJson);
    if (!wire) return std::unexpected(wire.error().text());
    return std::move(*wire);
  }
};
template <>
struct ContractType<TemplateConfigWire> {
  static constexpr const json::TypeDesc* desc = &kTemplateConfigWireJson.desc;
};

namespace {

using S = std::string;
using ExamZh = Service<ExamZhFolder>;
constexpr Runs kMain = Runs::main_thread;

}  // namespace

void register_exam_template_commands(CommandRegistry& r) {
  r.add(command<Arg<"libraryRoot", S>, ExamZh>(
      "list_exam_templates", kMain,
      [](S root, ExamZhFolder& exam_zh) { return list_exam_templates(root, exam_zh.dir); },
      Fails{"E-CMD-IO"}));
  r.add(command<Arg<"libraryRoot", S>, Arg<"id", S>, ExamZh>(
      "load_exam_template", kMain,
      [](S root, S id, ExamZhFolder& exam_zh) { return load_exam_template(root, id, exam_zh.dir); },
      Fails{"E-CMD-NO-TEMPLATE", "E-CMD-PARSE", "E-CMD-IO"}));
  r.add(command<Arg<"libraryRoot", S>, Arg<"id", S>, Arg<"wire", TemplateConfigWire>,
                Opt<"createOnly", bool>, ExamZh>(
      "save_exam_template", kMain,
      [](S root, S id, TemplateConfigWire wire, std::optional<bool> create_only,
         ExamZhFolder& exam_zh) {
        return save_exam_template(root, id, wire, create_only, exam_zh.dir);
      },
      Fails{"E-CMD-TEMPLATE-BUILTIN", "E-CMD-PARSE", "E-CMD-IO"}));
  r.add(command<Arg<"libraryRoot", S>, Arg<"id", S>, ExamZh>(
      "delete_exam_template", kMain,
      [](S root, S id, ExamZhFolder& exam_zh) {
        return delete_exam_template(root, id, exam_zh.dir);
      },
      Fails{"E-CMD-TEMPLATE-BUILTIN", "E-CMD-NO-TEMPLATE", "E-CMD-IO"}, ReturnsNull{}));
}

}  // namespace kovrin::app
