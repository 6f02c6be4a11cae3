/*
 * Registers the handout commands: each row binds a command name and its typed arguments to a call
 * and lists the error codes declared for it. Three rows hand the call's result and a serializer to
 * written_reply, while the copy row returns its result directly. The render row also receives two
 * services and turns the exam-zh folder into a lookup for its sibling resource folders. The reply
 * shapes declared here stand apart from the serializers that write the replies, so the two have to
 * be changed together.
 */
#include "app/handout/command_rows.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/dispatch/json_reply.hpp"
#include "app/exam/layout_template.hpp"
#include "app/exam_render/render_jobs.hpp"
#include "app/handout/handout_build.hpp"
#include "app/handout/handout_commands.hpp"
#include "app/handout/handout_records.hpp"
#include "app/handout/handout_render_job.hpp"

namespace kovrin::app {

// Both specializations must stay above the rows: a template has to be specialized before the first
// use that would instantiate it.
template <>
struct ArgReader<HandoutPlanWire> : ArgReaderOf<&deserialize_handout_plan_args> {};
template <>
struct ContractType<HandoutPlanWire> {
  // The same descriptor is the declared reply of load_handout, so a plan has one described form
  // going in and coming out.
  static constexpr const json::TypeDesc* desc = &kHandoutPlanWireJson.desc;
};

namespace {

namespace fs = std::filesystem;
using S = std::string;
using Strings = std::vector<std::string>;
using PdfPreview = Service<ExamPdfPreviewState>;
using ExamZh = Service<ExamZhFolder>;
constexpr Runs kMain = Runs::main_thread;
constexpr Runs kBlocking = Runs::async_blocking;

// The stored handout's id, path, kind and second of writing.
constexpr json::FieldDesc kHandoutComposeFields[] = {
    shape_field("documentId", contract_type<S>),
    shape_field("documentPath", contract_type<S>),
    shape_field("documentKind", contract_type<S>),
    shape_field("updatedAt", contract_type<std::int64_t>),
};
constexpr json::TypeDesc kHandoutCompose = shape("HandoutComposeResult", kHandoutComposeFields);

// These names and their order repeat the keys written by serialize_handout_render_result.
constexpr json::FieldDesc kHandoutRenderFields[] = {
    shape_field("pdfPath", contract_type<S>),
    shape_field("texPath", contract_type<S>),
    shape_field("warnings", contract_type<Strings>),
    shape_field("durationMs", contract_type<std::uint64_t>),
};
constexpr json::TypeDesc kHandoutRender = shape("HandoutRenderResult", kHandoutRenderFields);

// The program's resource folders: "resources/<name>" beside "resources/exam-zh", which the
// start-up found beside the program.
ResourceResolver resource_resolver(const ExamZhFolder& exam_zh) {
  // With no exam-zh folder this stays empty, and the returned function then answers nullopt to
  // every name. The path is captured by value, so the function doesn't depend on the lifetime of
  // `exam_zh`.
  std::optional<fs::path> resources;
  if (exam_zh.dir) resources = exam_zh.dir->parent_path();
  return [resources](std::string_view relative) -> std::optional<fs::path> {
    constexpr std::string_view kPrefix = "resources/";
    // With exam-zh at /opt/app/resources/exam-zh, "resources/handout" becomes
    // /opt/app/resources/handout; a name without the prefix gives nullopt.
    if (!resources || !relative.starts_with(kPrefix)) return std::nullopt;
    fs::path folder = *resources / std::string(relative.substr(kPrefix.size()));
    std::error_code ec;
    // The error_code overload doesn't throw on a file system error, so a folder that can't be
    // examined counts as absent.
    if (!fs::is_directory(folder, ec)) return std::nullopt;
    return folder;
  };
}

}  // namespace

void register_handout_commands(CommandRegistry& r) {
  r.add(command<Arg<"libraryRoot", S>, Arg<"plan", HandoutPlanWire>>(
      "compose_handout", kMain,
      [](S root, HandoutPlanWire plan) {
        return written_reply(compose_handout(root, std::move(plan)),
                             serialize_handout_compose_result);
      },
      Returns{&kHandoutCompose}, Fails{"E-CMD-PARSE", "E-CMD-IO", "E-CMD-MISSING-QID"}));
  r.add(command<Arg<"libraryRoot", S>, Arg<"documentId", S>>(
      "load_handout", kMain,
      [](S root, S id) { return written_reply(load_handout(root, id), serialize_handout_plan); },
      Returns{&kHandoutPlanWireJson.desc}, Fails{"E-CMD-PARSE", "E-CMD-IO"}));
  // The only row marked kBlocking: the render waits for a whole document compile, which would hold
  // up the main thread.
  r.add(command<Arg<"libraryRoot", S>, Arg<"documentId", S>, PdfPreview, ExamZh>(
      "render_handout_pdf", kBlocking,
      [](S root, S id, ExamPdfPreviewState& preview, ExamZhFolder& exam_zh) {
        return written_reply(render_handout_pdf(root, id, resource_resolver(exam_zh), preview),
                             serialize_handout_render_result);
      },
      Returns{&kHandoutRender},
      Fails{"E-BG-RENDER", "E-CMD-CONFLICT", "E-CMD-NO-TEMPLATE", "E-CMD-RENDER",
            "E-CMD-NO-XELATEX", "E-CMD-IO", "E-CMD-PARSE", "E-CMD-MISSING-QID"}));
  r.add(command<Arg<"libraryRoot", S>, Arg<"sourcePath", S>, Arg<"destinationPath", S>>(
      "copy_handout_pdf", kMain,
      [](S root, S source, S destination) { return copy_handout_pdf(root, source, destination); },
      Fails{"E-CMD-IO", "E-CMD-PARSE"}));
}

}  // namespace kovrin::app
