/*
 * Binds the four template commands to their handlers, all on the main thread. Each row names its
 * arguments, the shape of its reply and the error codes it may fail with, and its lambda forwards
 * the decoded arguments together with the folder of built-in templates. That folder comes from a
 * registered service, not from the caller. The two specializations at the top let a whole template
 * configuration serve as one command argument.
 */
#include "app/exam/command_rows.hpp"

#include <expected>
#include <optional>
#include <string>
#include <utility>

#include "app/exam/exam_records.hpp"
#include "app/exam/layout_template.hpp"
#include "app/exam/template_commands.hpp"
#include "base/json/codec.hpp"

namespace kovrin::app {

// C++ requires an explicit specialization to be declared before the first use that would
// instantiate it, so this one and the next must stay above the rows that take a
// TemplateConfigWire.
template <>
struct ArgReader<TemplateConfigWire> {
  static std::expected<TemplateConfigWire, std::string> read(const json::Value& v) {
    auto wire = json::from_args(v, kTemplateConfigWireJson);
    // A decoding failure is passed on as plain text, since the reader's error type is a string.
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

// Holds only a pointer to the element's description, which therefore has to have static lifetime.
constexpr json::TypeDesc kTemplateList{
    .kind = json::Kind::sequence, .name = "a sequence", .inner = &kTemplateSummaryJson.desc};

// A template as loaded for the editor: the file's fields (null when the file has none), and
// the three names only when the file sets them.
constexpr json::FieldDesc kLoadedTemplateFields[] = {
    shape_field("id", contract_type<S>),
    shape_field("source", contract_type<S>),
    shape_field("name", contract_type<std::optional<S>>),
    shape_field("paper", contract_type<S>),
    shape_field("zihao", contract_type<S>),
    shape_field("sealline", contract_type<bool>),
    shape_field("rawPreamble", contract_type<std::optional<S>>),
    shape_field("scenario", &kExamScenarioJson.desc, true),
    shape_field("defaultVariant", &kExamVariantJson.desc, true),
    shape_field("titlePreset", &kTitlePresetJson.desc, true),
};
// Refers to the field table above, so a field added to the loaded template's reply needs its entry
// there.
constexpr json::TypeDesc kLoadedTemplate = shape("LoadedExamTemplate", kLoadedTemplateFields);

}  // namespace

void register_exam_template_commands(CommandRegistry& r) {
  r.add(command<Arg<"libraryRoot", S>, ExamZh>(
      "list_exam_templates", kMain,
      [](S root, ExamZhFolder& exam_zh) { return list_exam_templates(root, exam_zh.dir); },
      Returns{&kTemplateList}, Fails{"E-CMD-IO"}));
  r.add(command<Arg<"libraryRoot", S>, Arg<"id", S>, ExamZh>(
      "load_exam_template", kMain,
      [](S root, S id, ExamZhFolder& exam_zh) { return load_exam_template(root, id, exam_zh.dir); },
      Returns{&kLoadedTemplate}, Fails{"E-CMD-NO-TEMPLATE", "E-CMD-PARSE", "E-CMD-IO"}));
  // createOnly may be left out; the handler then passes on an empty optional, which stays distinct
  // from an explicit false.
  r.add(command<Arg<"libraryRoot", S>, Arg<"id", S>, Arg<"wire", TemplateConfigWire>,
                Opt<"createOnly", bool>, ExamZh>(
      "save_exam_template", kMain,
      [](S root, S id, TemplateConfigWire wire, std::optional<bool> create_only,
         ExamZhFolder& exam_zh) {
        return save_exam_template(root, id, wire, create_only, exam_zh.dir);
      },
      Returns{&kTemplateSummaryJson.desc},
      Fails{"E-CMD-TEMPLATE-BUILTIN", "E-CMD-PARSE", "E-CMD-IO", "E-CMD-TEMPLATE-EXISTS"}));
  // Success carries no data, so the row declares a null reply instead of a shape.
  r.add(command<Arg<"libraryRoot", S>, Arg<"id", S>, ExamZh>(
      "delete_exam_template", kMain,
      [](S root, S id, ExamZhFolder& exam_zh) {
        return delete_exam_template(root, id, exam_zh.dir);
      },
      Fails{"E-CMD-TEMPLATE-BUILTIN", "E-CMD-NO-TEMPLATE", "E-CMD-IO", "E-CMD-PARSE"},
      ReturnsNull{}));
}

}  // namespace kovrin::app
