/*
 * Builds the command table entries that connect named exam commands to the functions that carry
 * them out. Each entry ties a name and a thread choice to a small handler, the shape of its reply
 * and the error codes it declares. The handler gets decoded arguments and managed state, calls one
 * function, and passes the result back directly or through an adapter that turns it into a reply.
 * The descriptors near the top are constants, since the entries and other descriptors hold
 * pointers to them. Replies written as JSON text take their keys from separate serializers, so
 * those keys and the descriptors must be changed together.
 */
#include "app/exam_commands/command_rows.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/commands/replies.hpp"
#include "app/commands/shared_reply.hpp"
#include "app/dispatch/json_reply.hpp"
#include "app/exam/exam_drafts.hpp"
#include "app/exam/layout_template.hpp"
#include "app/exam_commands/arg_readers.hpp"
#include "app/exam_commands/exam_commands.hpp"
#include "app/exam_commands/preview_commands.hpp"
#include "app/exam_render/live_preview.hpp"
#include "app/exam_render/render_jobs.hpp"
#include "app/plugin/plugin_state.hpp"

namespace kovrin::app {
namespace {

using S = std::string;
using OptS = std::optional<std::string>;
using PdfSt = State<"state", ExamPdfPreviewState, "ExamPdfPreviewState">;
using PreviewSt = State<"previewState", PreviewRenderState, "PreviewRenderState">;
using Scope = Service<AssetScope>;
using ExamZh = Service<ExamZhFolder>;
using PluginSt = State<"pluginState", PluginState, "PluginState">;
// The four render and preview rows use the blocking choice; the record, file and tool-chain rows
// use the main thread.
constexpr Runs kMain = Runs::main_thread;
constexpr Runs kBlocking = Runs::async_blocking;

// A sequence descriptor only points at its element's descriptor, so a change to the list item's
// own fields shows up here without an edit.
constexpr json::TypeDesc kExamDraftList{
    .kind = json::Kind::sequence, .name = "a sequence", .inner = &kExamDraftListItemJson.desc};
constexpr json::TypeDesc kExamArchiveList{
    .kind = json::Kind::sequence, .name = "a sequence", .inner = &kExamArchiveListItemJson.desc};

// The pages of a live preview and how many were drawn anew or taken from the cache.
constexpr json::FieldDesc kExamPreviewFields[] = {
    shape_field("pagePaths", contract_type<std::vector<S>>),
    shape_field("pageCount", contract_type<std::uint64_t>),
    shape_field("refreshedPages", contract_type<std::uint64_t>),
    shape_field("cacheHits", contract_type<std::uint64_t>),
    shape_field("durationMs", contract_type<std::uint64_t>),
};
constexpr json::TypeDesc kExamPreview = shape("ExamPreviewResult", kExamPreviewFields);

// A whole-exam render: the PDF, and the TeX files and log when that road made them (else null);
// the road that typeset it, and why XeLaTeX when it was that one (else null).
constexpr json::FieldDesc kExamRenderFields[] = {
    shape_field("pdfPath", contract_type<S>),
    shape_field("texPath", contract_type<OptS>),
    shape_field("texSource", contract_type<OptS>),
    shape_field("buildLogPath", contract_type<OptS>),
    shape_field("warnings", contract_type<std::vector<S>>),
    shape_field("durationMs", contract_type<std::uint64_t>),
    shape_field("estimatedDurationMs", contract_type<std::uint64_t>),
    shape_field("engine", contract_type<S>),
    shape_field("engineReason", contract_type<OptS>),
    shape_field("engineDetail", contract_type<OptS>),
};
// The keys here repeat, in the same order, those written by serialize_exam_render_result. Nothing
// ties the two together at compile time, so a key added or renamed in one must be changed in the
// other as well.
constexpr json::TypeDesc kExamRender = shape("ExamRenderResult", kExamRenderFields);

// What check_toolchain writes: which tools were found, and each one's path (null: not found).
constexpr json::FieldDesc kToolchainPathsFields[] = {
    shape_field("xelatex", contract_type<OptS>),    shape_field("pdftoppm", contract_type<OptS>),
    shape_field("pdftocairo", contract_type<OptS>), shape_field("pdfcrop", contract_type<OptS>),
    shape_field("gs", contract_type<OptS>),
};
// Declared before the outer field table because that table takes its address for the nested
// `detail` object.
constexpr json::TypeDesc kToolchainPaths = shape("ToolchainCheckPaths", kToolchainPathsFields);
// These names mirror the keys check_toolchain writes by hand. `xelatex` appears at both levels
// with different types: a boolean here, a path or null inside `detail`.
constexpr json::FieldDesc kToolchainCheckFields[] = {
    shape_field("xelatex", contract_type<bool>), shape_field("pdf2img", contract_type<bool>),
    shape_field("sandbox", contract_type<bool>), shape_field("ok", contract_type<bool>),
    shape_field("detail", &kToolchainPaths),
};
constexpr json::TypeDesc kToolchainCheck = shape("ToolchainCheck", kToolchainCheckFields);

}  // namespace

// In every row the template arguments and the handler's parameters follow the same order.
// Arguments of equal type, such as two strings, could be swapped without a compile error, so keep
// both lists in step.
void register_exam_record_commands(CommandRegistry& t) {
  t.add(command<Arg<"libraryRoot", S>, Arg<"plan", ExamPlanWire>>(
      "compose_exam", kMain,
      [](S root, ExamPlanWire plan) {
        // The plan is only lent here: compose_exam takes it by const reference and reads it both
        // for its checks and for the stored record.
        return shared_reply(compose_exam(root, plan), respond_exam_save_result);
      },
      Returns{&kExamSaveResultJson.desc},
      Fails{"E-CMD-IO", "E-CMD-PARSE", "E-CMD-CONFLICT", "E-CMD-MISSING-QID"}));
  t.add(command<Arg<"libraryRoot", S>, Arg<"plan", ExamPlanWire>>(
      "save_exam_draft", kMain,
      [](S root, ExamPlanWire plan) {
        // The handler owns its copy of the plan and has no further use for it, so it is moved
        // instead of copied.
        return shared_reply(save_exam_draft(root, std::move(plan)), respond_exam_save_result);
      },
      Returns{&kExamSaveResultJson.desc}, Fails{"E-CMD-IO", "E-CMD-PARSE"}));
  // The loaded plan is returned without an adapter, and its contract is the same ExamPlanWire
  // descriptor that the plan arguments of the other rows use.
  t.add(command<Arg<"libraryRoot", S>, Arg<"draftId", S>>(
      "load_exam_draft", kMain, [](S root, S id) { return load_exam_draft(root, id); },
      Returns{contract_type<ExamPlanWire>}, Fails{"E-CMD-IO", "E-CMD-PARSE"}));
  t.add(command<Arg<"libraryRoot", S>>(
      "list_exam_drafts", kMain, [](S root) { return list_exam_drafts(root); },
      Returns{&kExamDraftList}, Fails{"E-CMD-IO"}));
  t.add(command<Arg<"libraryRoot", S>>(
      "list_exam_archives", kMain, [](S root) { return list_exam_archives(root); },
      Returns{&kExamArchiveList}, Fails{"E-CMD-IO"}));
}

// The PreviewSt, Scope, ExamZh and PluginSt entries are managed objects handed to the handler, not
// arguments a caller sends. Only the Arg entries belong to the request.
void register_exam_render_commands(CommandRegistry& t) {
  t.add(command<Arg<"libraryRoot", S>, Arg<"sessionId", S>, Arg<"plan", ExamPlanWire>, PreviewSt,
                Scope, ExamZh>(
      "render_exam_preview", kBlocking,
      [](S root, S session, ExamPlanWire plan, PreviewRenderState& state,
         std::shared_ptr<AssetScope> scope, ExamZhFolder& exam_zh) {
        // The handler's share in the asset scope is moved on to the render, while the preview
        // state is passed by reference and stays with its manager.
        return written_reply(
            render_exam_preview(std::move(scope), root, session, plan, exam_zh.dir, state),
            serialize_exam_preview_result);
      },
      Returns{&kExamPreview},
      Fails{"E-BG-RENDER", "E-CMD-NOT-LIBRARY-ROOT", "E-CMD-IO", "E-CMD-PARSE", "E-CMD-PREVIEW",
            "E-CMD-MISSING-QID"}));
  // Works on the same PreviewRenderState as render_exam_preview, keyed by library root and session
  // id. It declares no reply shape, as success carries no described value.
  t.add(command<Arg<"libraryRoot", S>, Arg<"sessionId", S>, PreviewSt>(
      "clear_exam_preview_session", kBlocking,
      [](S root, S session, PreviewRenderState& state) {
        return clear_exam_preview_session(root, session, state);
      },
      Fails{"E-BG-RENDER", "E-CMD-NOT-LIBRARY-ROOT", "E-CMD-PARSE", "E-CMD-IO"}));
  t.add(command<Arg<"libraryRoot", S>, Arg<"examId", S>, Arg<"opts", RenderOpts>, ExamZh, PluginSt>(
      "render_exam_pdf", kBlocking,
      [](S root, S exam_id, RenderOpts opts, ExamZhFolder& exam_zh, PluginState& plugins) {
        // The adapter lives on this handler's stack and is passed by address. That holds because
        // render_exam_pdf waits for its job before returning; if it ever returned earlier, the job
        // would be left with a dangling pointer.
        InstalledPluginExports exports(plugins);
        return written_reply(render_exam_pdf(root, exam_id, opts, exam_zh.dir, &exports),
                             serialize_exam_render_result);
      },
      Returns{&kExamRender},
      Fails{"E-BG-RENDER", "E-CMD-CONFLICT", "E-CMD-NO-TEMPLATE", "E-CMD-RENDER",
            "E-CMD-NO-XELATEX", "E-CMD-RENDER-SANDBOX-UNAVAILABLE", "E-CMD-IO", "E-CMD-PARSE",
            "E-CMD-MISSING-QID", "E-PLUGIN-TRAP", "E-PLUGIN-TIMEOUT"}));
  // Takes the TeX text from the caller and passes no plugin exports, so the two E-PLUGIN codes of
  // the row above are absent here.
  t.add(command<Arg<"libraryRoot", S>, Arg<"examId", S>, Arg<"sourceTex", S>, ExamZh>(
      "render_exam_pdf_from_source", kBlocking,
      [](S root, S exam_id, S source, ExamZhFolder& exam_zh) {
        return written_reply(render_exam_pdf_from_source(root, exam_id, source, exam_zh.dir),
                             serialize_exam_render_result);
      },
      Returns{&kExamRender},
      Fails{"E-BG-RENDER", "E-CMD-CONFLICT", "E-CMD-NO-TEMPLATE", "E-CMD-RENDER",
            "E-CMD-NO-XELATEX", "E-CMD-RENDER-SANDBOX-UNAVAILABLE", "E-CMD-IO", "E-CMD-PARSE",
            "E-CMD-MISSING-QID"}));
}

// The copy and export rows take destination paths straight from the arguments; checks on them are
// made in the functions called, not in these handlers.
void register_exam_file_commands(CommandRegistry& t) {
  // The return type is spelled out because the two return statements have different types, an
  // unexpected error and a RawBytes value, which a lambda cannot deduce on its own.
  t.add(command<Arg<"pdfPath", S>, PdfSt>(
      "read_exam_pdf", kMain,
      [](S pdf_path, ExamPdfPreviewState& state) -> std::expected<RawBytes, AppError> {
        auto bytes = read_exam_pdf(pdf_path, state);
        if (!bytes) return std::unexpected(std::move(bytes.error()));
        // The file content arrives as a std::string; wrapping it in RawBytes marks it as bytes, so
        // it is not mistaken for a text reply.
        return RawBytes{std::move(*bytes)};
      },
      Fails{"E-CMD-IO", "E-CMD-PARSE"}));
  // All three parameters are strings, so only their position tells root, source and destination
  // apart. The copy_exam_tex row follows the same order.
  t.add(command<Arg<"libraryRoot", S>, Arg<"sourcePath", S>, Arg<"destinationPath", S>>(
      "copy_exam_pdf", kMain,
      [](S root, S source, S destination) { return copy_exam_pdf(root, source, destination); },
      Fails{"E-CMD-IO", "E-CMD-PARSE"}));
  t.add(command<Arg<"libraryRoot", S>, Arg<"sourcePath", S>, Arg<"destinationPath", S>>(
      "copy_exam_tex", kMain,
      [](S root, S source, S destination) { return copy_exam_tex(root, source, destination); },
      Fails{"E-CMD-IO", "E-CMD-PARSE"}));
  t.add(command<Arg<"sourceTex", S>, Arg<"destinationPath", S>>(
      "export_exam_tex", kMain,
      [](S source, S destination) { return export_exam_tex(source, destination); },
      Fails{"E-CMD-IO", "E-CMD-PARSE"}));
  // `texPath` is optional: when it is left out, the handler receives an empty optional and passes
  // it on unchanged, and the callee decides what a bundle without TeX means.
  t.add(command<Arg<"libraryRoot", S>, Arg<"pdfPath", S>, Opt<"texPath", S>,
                Arg<"destinationPath", S>>(
      "export_exam_bundle", kMain,
      [](S root, S pdf, OptS tex, S destination) {
        return shared_reply(export_exam_bundle(root, pdf, tex, destination),
                            respond_exam_bundle_export_result);
      },
      Returns{&kExamBundleExportResultJson.desc},
      Fails{"E-CMD-EXPORT-EXAM", "E-CMD-IO", "E-CMD-PARSE"}));
}

void register_toolchain_commands(CommandRegistry& t) {
  // check_toolchain returns finished JSON text, not an expected, so parsed_reply adapts it and the
  // row declares no error codes.
  t.add(command<>(
      "check_toolchain", kMain, [] { return parsed_reply(check_toolchain()); },
      Returns{&kToolchainCheck}));
  // Returns a plain number with no adapter, described by the uint64 contract type.
  t.add(command<>(
      "render_concurrency_limit", kMain, [] { return render_concurrency_limit(); },
      Returns{contract_type<std::uint64_t>}));
}

}  // namespace kovrin::app
