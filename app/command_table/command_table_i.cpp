/*
 * Builds a vector of command entries by passing one CommandRegistry through a fixed series of
 * register functions, some local and some from other modules. Each local row ties a command name
 * and a choice of where it runs to a typed parameter list and a lambda that forwards to a domain
 * function, with results, error codes and events declared beside it. The types listed in
 * command<...> line up by position with the lambda's parameters, so the two must change together.
 * The JSON shapes near the top are written by hand and have to agree with what the handlers and
 * events really write.
 */
#include "app/command_table/command_table_i.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "app/command_table/command_states.hpp"
#include "app/commands/replies.hpp"
#include "app/commands/shared_reply.hpp"
#include "app/dev_mode/dev_mode.hpp"
#include "app/dispatch/command_registry.hpp"
#include "app/event_auth/command_rows.hpp"
#include "app/exam/exam_drafts.hpp"
#include "app/exam/template_commands.hpp"
#include "app/exam_commands/arg_readers.hpp"
#include "app/exam_commands/command_rows.hpp"
#include "app/exam_commands/exam_commands.hpp"
#include "app/exam_commands/preview_commands.hpp"
#include "app/exam_render/render_jobs.hpp"
#include "app/folder_commands/command_rows.hpp"
#include "app/index/search_state.hpp"
#include "app/library/card_image.hpp"
#include "app/library/library_commands.hpp"
#include "app/library/library_file_ops_default.hpp"
#include "app/library/lint_command.hpp"
#include "app/library/pack_export.hpp"
#include "app/library/snapshot.hpp"
#include "app/logging/command_rows.hpp"
#include "app/panic/command_rows.hpp"
#include "app/plugin/plugin_state.hpp"
#include "app/render_settings/render_settings.hpp"
#include "app/render_settings/render_settings_records.hpp"
#include "app/rich_block/rich_block.hpp"
#include "app/save/save.hpp"
#include "app/scan/scan.hpp"
#include "app/scan/scan_state.hpp"
#include "app/search/command_rows.hpp"
#include "app/sqlite_util/command_rows.hpp"
#include "app/telemetry/command_rows.hpp"
#include "app/window_effects/window_effects.hpp"
#include "base/json/reader.hpp"

namespace kovrin::app {
namespace {

using S = std::string;
using Strings = std::vector<std::string>;
using OptS = std::optional<std::string>;

using SearchSt = State<"state", SearchState, "SearchState">;
using PluginSt = State<"pluginState", PluginState, "PluginState">;
using GenSt = State<"gen", ScanGeneration, "ScanGeneration">;
using InFlightSt = State<"inFlight", InFlightScans, "InFlightScans">;
using RebuildSt = State<"rebuildInflight", RebuildInFlight, "RebuildInFlight">;
using PreviewSt = State<"previewState", PreviewRenderState, "PreviewRenderState">;
using ThemeSt = State<"state", NativeThemeState, "NativeThemeState">;
using Services = Service<CommandServices>;

// A row passes one of these as its second argument. The choice belongs to the row and not to its
// group: add_exams uses kMain for the template rows and kBlocking for the preview and PDF rows.
constexpr Runs kMain = Runs::main_thread;
constexpr Runs kAsync = Runs::async_task;
constexpr Runs kBlocking = Runs::async_blocking;

// Results and event payloads the handlers build by hand, as the interface reads them.
constexpr json::FieldDesc kRichBlockFields[] = {
    shape_field("pngPath", contract_type<S>),
    shape_field("warm", contract_type<bool>),
};
// render_rich_block hands back ready JSON text that its row parses, so nothing ties these two
// fields to that text at compile time. A renamed key has to be changed in both places.
constexpr json::TypeDesc kRichBlockReply = shape("RichBlockReply", kRichBlockFields);

// Used twice: as the reply of rebuild_index and, nested under `report`, in the scan result event.
// A field added here changes both, and none of the four is marked optional.
constexpr json::FieldDesc kScanReportFields[] = {
    shape_field("count", contract_type<std::uint64_t>),
    shape_field("skipped", contract_type<std::uint64_t>),
    shape_field("duplicateId", contract_type<std::uint64_t>),
    shape_field("invalidUtf8Files", contract_type<Strings>),
};
constexpr json::TypeDesc kScanReport = shape("ScanReport", kScanReportFields);

// "success" with the report, or "error" with the error.
constexpr json::FieldDesc kScanResultFields[] = {
    shape_field("status", contract_type<S>),
    shape_field("requestId", contract_type<std::uint64_t>),
    shape_field("report", &kScanReport, true),
    shape_field("error", contract_type<json::Value>, true),
};
// `status` and `requestId` belong to both outcomes, while `report` and `error` carry the optional
// flag because a given event has just the one that fits its status. `report` points at kScanReport
// directly, since that shape is itself built by hand.
constexpr json::TypeDesc kScanResultEvent = shape("ScanResultEvent", kScanResultFields);

// "started" and "failed" carry `path` (and `error`); "completed" the rest.
constexpr json::FieldDesc kMigrateProgressFields[] = {
    shape_field("status", contract_type<S>),
    shape_field("path", contract_type<S>, true),
    shape_field("error", contract_type<S>, true),
    shape_field("oldPath", contract_type<S>, true),
    shape_field("newPath", contract_type<S>, true),
    shape_field("questionsMigrated", contract_type<std::uint64_t>, true),
    shape_field("warnings", contract_type<Strings>, true),
    shape_field("warningsTruncated", contract_type<std::uint64_t>, true),
};
// One flat shape covers three statuses, so `status` is the single required field. The shape cannot
// say which optional fields go together: a "completed" event without `newPath` would still fit it,
// and that pairing is up to the code that emits the event.
constexpr json::TypeDesc kMigrateProgressEvent =
    shape("MigrateProgressEvent", kMigrateProgressFields);

constexpr json::FieldDesc kDevModeFields[] = {shape_field("enabled", contract_type<bool>)};
constexpr json::TypeDesc kDevModeState = shape("DevModeState", kDevModeFields);

// "typst" or "xelatex".
constexpr json::FieldDesc kRenderSettingsFields[] = {shape_field("engine", contract_type<S>)};
// The engine is declared as plain text, so this shape accepts other strings too; the limit to two
// names is not expressed here. Both settings rows reply with it, so a set answers in the same form
// as a get.
constexpr json::TypeDesc kRenderSettings = shape("RenderSettings", kRenderSettingsFields);

// These keys are in snake case, unlike the camel case of the shapes above. They must stay as
// serialize_export_library_result writes them.
constexpr json::FieldDesc kExportLibraryFields[] = {
    shape_field("question_count", contract_type<std::uint64_t>),
    shape_field("out_path", contract_type<S>),
};
constexpr json::TypeDesc kExportLibraryResult = shape("ExportLibraryResult", kExportLibraryFields);

// The main window when the shell has one; otherwise the theme is only recorded.
class NoWindow final : public ThemedWindow {
 public:
  // Both overrides return an error and not an empty success, so window_sync_theme can tell that
  // nothing was applied. The text says that there is no main window.
  std::expected<void, std::string> apply_backdrop(bool) override {
    return std::unexpected(std::string("没有主窗口"));
  }
  std::expected<void, std::string> evaluate_script(std::string_view) override {
    return std::unexpected(std::string("没有主窗口"));
  }
};

// Joins the scan settings of the services with the states of one call. The pointers come in by
// value and are moved into the context, which then shares ownership: the states live at least as
// long as the context or a copy of it.
ScanContext scan_context(const CommandServices& services, std::shared_ptr<ScanGeneration> gen,
                         std::shared_ptr<InFlightScans> in_flight,
                         std::shared_ptr<RebuildInFlight> rebuilds) {
  // This has to be a copy. The services object is handed to other calls as well, and the
  // assignments below, like the `search` one in rebuild_index, must not be left behind in it.
  ScanContext ctx = services.scan;
  ctx.generation = std::move(gen);
  ctx.in_flight = std::move(in_flight);
  ctx.rebuilds = std::move(rebuilds);
  return ctx;
}

// Both rows work on the same `dev_mode` member of PluginState. Reading it declares no error code,
// while setting it also gets the config directory and can fail with E-CMD-IO.
void add_dev_mode(CommandRegistry& t) {
  t.add(command<PluginSt>(
      "dev_mode_get", kAsync,
      [](PluginState& plugins) {
        return parsed_reply(serialize_dev_mode_state(dev_mode_get(plugins.dev_mode).enabled));
      },
      Returns{&kDevModeState}));
  t.add(command<Arg<"enabled", bool>, PluginSt, Services>(
      "dev_mode_set", kAsync,
      [](bool enabled, PluginState& plugins, CommandServices& services) {
        // The serializer takes a bare bool and the setter yields a DevModeState, so the small
        // lambda bridges the two. It writes the state that came back from the setter, not the
        // `enabled` argument.
        return written_reply(
            dev_mode_set(plugins.dev_mode, enabled, services.config_dir),
            [](const DevModeState& s) { return serialize_dev_mode_state(s.enabled); });
      },
      Fails{"E-CMD-IO"}, Returns{&kDevModeState}));
}

void add_window(CommandRegistry& t) {
  t.add(command<Arg<"dark", bool>, ThemeSt, Services>(
      "window_sync_theme", kMain,
      [](bool dark, NativeThemeState& state, CommandServices& services) {
        // Two cases end in a null window: the services have no `main_window` function, or the
        // function returns null. Calling it without the first test would throw
        // std::bad_function_call if it is an empty std::function.
        ThemedWindow* window = services.main_window ? services.main_window() : nullptr;
        NoWindow none;
        // The lambda returns nothing, so a failed backdrop or script cannot show up in the reply.
        // That is why the row declares neither a result nor an error code.
        window_sync_theme(state, window != nullptr ? *window : none, dark);
      }));
}

// The rows here run on kMain except the last two, export_library and save_question_card_png, which
// use kAsync.
void add_library(CommandRegistry& t) {
  t.add(command<Arg<"location", S>, Arg<"name", S>, Arg<"subject", S>, Arg<"stage", S>,
                Arg<"force", bool>>(
      "create_library", kMain,
      [](S location, S name, S subject, S stage, bool force) {
        return shared_reply(create_library(location, name, subject, stage, force),
                            respond_create_library_result);
      },
      Fails{"E-LIB-DIR-NOT-EMPTY"}));
  t.add(command<Arg<"paths", Strings>>("list_libraries", kMain,
                                       [](Strings paths) { return list_libraries(paths); }));
  t.add(command<Arg<"path", S>>(
      "read_library", kMain, [](S path) { return read_library(path); }, Fails{"E-CMD-IO"}));
  // The three optional arguments stay std::optional down to update_library_meta, so a field left
  // out differs from one sent as empty text. A call with just `path` and `name` arrives with
  // `subject` and `stage` as nullopt.
  t.add(command<Arg<"path", S>, Opt<"name", S>, Opt<"subject", S>, Opt<"stage", S>>(
      "update_library_meta", kMain,
      [](S path, OptS name, OptS subject, OptS stage) {
        return update_library_meta(path, name, subject, stage);
      },
      Fails{"E-CMD-IO"}));
  t.add(command<Arg<"path", S>, GenSt, InFlightSt, RebuildSt, Services>(
      "scan_library", kMain,
      [](S path, std::shared_ptr<ScanGeneration> gen, std::shared_ptr<InFlightScans> in_flight,
         std::shared_ptr<RebuildInFlight> rebuilds, CommandServices& services) {
        return scan_library(scan_context(services, gen, in_flight, rebuilds), path);
      },
      Returns{contract_type<std::uint64_t>},
      Fails{"E-CMD-NOT-LIBRARY-ROOT", "E-LIB-MIGRATE", "E-CMD-IO"},
      Emits{{{"library://scan-result", &kScanResultEvent},
             {"library://migrate-progress", &kMigrateProgressEvent}}}));
  // Unlike scan_library, this row declares the report as its own reply and lists no events.
  t.add(command<Arg<"libPath", S>, SearchSt, GenSt, InFlightSt, RebuildSt, Services>(
      "rebuild_index", kMain,
      [](S lib_path, std::shared_ptr<SearchState> search, std::shared_ptr<ScanGeneration> gen,
         std::shared_ptr<InFlightScans> in_flight, std::shared_ptr<RebuildInFlight> rebuilds,
         CommandServices& services) {
        ScanContext ctx = scan_context(services, gen, in_flight, rebuilds);
        // scan_context does not touch `search`, so the rebuild has to fill it in before the
        // context is passed on. scan_library leaves the field as the services hold it.
        ctx.search = std::move(search);
        return rebuild_index(ctx, lib_path);
      },
      Returns{&kScanReport}, Fails{"E-CMD-IO", "E-CMD-LOCK"}));
  t.add(command<Arg<"libPath", S>>(
      "snapshot_now", kMain, [](S lib_path) { return snapshot_now(lib_path); }, Fails{"E-CMD-IO"},
      Returns{contract_type<S>}));
  t.add(command<Arg<"id", S>, Arg<"content", S>, Arg<"libPath", S>, SearchSt, PluginSt>(
      "save_question", kMain,
      [](S id, S content, S lib_path, SearchState& state, PluginState&) {
        // No plug-in host runs hooks yet: the text goes through unchanged.
        return shared_reply(
            save_question(id, content, lib_path, state, passthrough_plugin_text_hook),
            respond_save_question_result);
      },
      Fails{"E-CMD-IO", "E-FILE-MISSINGID", "E-FILE-MULTI-Q", "E-FILE-LINT", "E-FILE-LOCKED",
            "E-FILE-DISKFULL", "E-FILE-WRITE", "E-CMD-LOCK"}));
  // Answers through the same responder as save_question and declares the same eight codes, so the
  // interface can treat both replies alike. A change to respond_save_question_result reaches both
  // rows.
  t.add(command<Arg<"id", S>, Arg<"timestamp", S>, Arg<"libPath", S>, SearchSt>(
      "restore_question", kMain,
      [](S id, S timestamp, S lib_path, SearchState& state) {
        return shared_reply(restore_question(id, timestamp, lib_path, state),
                            respond_save_question_result);
      },
      Fails{"E-CMD-IO", "E-FILE-MISSINGID", "E-FILE-MULTI-Q", "E-FILE-LINT", "E-FILE-LOCKED",
            "E-FILE-DISKFULL", "E-FILE-WRITE", "E-CMD-LOCK"}));
  t.add(command<Arg<"id", S>, Arg<"libPath", S>>(
      "list_question_revisions", kMain,
      [](S id, S lib_path) { return list_question_revisions(id, lib_path); }, Fails{"E-CMD-IO"},
      Returns{contract_type<Strings>}));
  t.add(command<Arg<"text", S>>("lint_text", kMain, [](S text) { return lint_text(text); }));
  // `questionIds` is passed on as an optional, so a missing list and an empty list reach
  // export_library as different values. It is up to that function to give each its meaning.
  t.add(command<Arg<"library", S>, Opt<"questionIds", Strings>, Arg<"outPath", S>>(
      "export_library", kAsync,
      [](S library, std::optional<Strings> ids, S out_path) {
        return written_reply(export_library(library, ids, out_path, default_library_file_ops()),
                             serialize_export_library_result);
      },
      Fails{"E-CMD-EXPORT"}, Returns{&kExportLibraryResult}));
  // The return type is spelled out because the two return statements have different types, which a
  // lambda cannot deduce on its own.
  t.add(command<Arg<"pngBase64", S>, Arg<"suggestedName", S>, Services>(
      "save_question_card_png", kAsync,
      [](S png, S name, CommandServices& services) -> std::expected<json::Value, std::string> {
        // The next statement dereferences `save_dialog`, so a shell without one has to be turned
        // away first. The failure is plain text without a code, which is why the row has no Fails
        // list.
        if (!services.save_dialog) return std::unexpected(std::string("没有可用的保存对话框"));
        return save_question_card_png(*services.save_dialog, png, name);
      },
      Returns{contract_type<OptS>}));
}

// The call order sets the order of registration: record commands first, then templates, previews
// and PDF renders, with the file commands last.
void add_exams(CommandRegistry& t) {
  register_exam_record_commands(t);
  // The four template rows each pass both the library root and `exam_zh_dir`. Save and delete
  // declare E-CMD-TEMPLATE-BUILTIN; list and load do not.
  t.add(command<Arg<"libraryRoot", S>, Services>(
      "list_exam_templates", kMain,
      [](S root, CommandServices& services) {
        return list_exam_templates(root, services.exam_zh_dir);
      },
      Fails{"E-CMD-IO"}));
  t.add(command<Arg<"libraryRoot", S>, Arg<"id", S>, Services>(
      "load_exam_template", kMain,
      [](S root, S id, CommandServices& services) {
        return load_exam_template(root, id, services.exam_zh_dir);
      },
      Fails{"E-CMD-NO-TEMPLATE", "E-CMD-PARSE", "E-CMD-IO"}));
  // `wire` is read as a whole record by the ArgReader for TemplateConfigWire, so a malformed one
  // becomes an argument error and the handler does not run. `createOnly` stays optional, which
  // keeps "not given" apart from false.
  t.add(command<Arg<"libraryRoot", S>, Arg<"id", S>, Arg<"wire", TemplateConfigWire>,
                Opt<"createOnly", bool>, Services>(
      "save_exam_template", kMain,
      [](S root, S id, TemplateConfigWire wire, std::optional<bool> create_only,
         CommandServices& services) {
        return save_exam_template(root, id, wire, create_only, services.exam_zh_dir);
      },
      Fails{"E-CMD-TEMPLATE-BUILTIN", "E-CMD-PARSE", "E-CMD-IO"}));
  t.add(command<Arg<"libraryRoot", S>, Arg<"id", S>, Services>(
      "delete_exam_template", kMain,
      [](S root, S id, CommandServices& services) {
        return delete_exam_template(root, id, services.exam_zh_dir);
      },
      Fails{"E-CMD-TEMPLATE-BUILTIN", "E-CMD-NO-TEMPLATE", "E-CMD-IO"}, ReturnsNull{}));
  // Shares one PreviewRenderState with clear_exam_preview_session, which is called with the same
  // pair of root and session. What a render keeps in that state and what the clear removes have to
  // be changed together.
  t.add(command<Arg<"libraryRoot", S>, Arg<"sessionId", S>, Arg<"plan", ExamPlanWire>, PreviewSt,
                Services>(
      "render_exam_preview", kBlocking,
      [](S root, S session, ExamPlanWire plan, PreviewRenderState& state,
         CommandServices& services) {
        return written_reply(render_exam_preview(services.asset_scope, root, session, plan,
                                                 services.exam_zh_dir, state),
                             serialize_exam_preview_result);
      },
      Fails{"E-BG-RENDER", "E-CMD-NOT-LIBRARY-ROOT", "E-CMD-IO", "E-CMD-PARSE", "E-CMD-PREVIEW",
            "E-CMD-MISSING-QID"}));
  t.add(command<Arg<"libraryRoot", S>, Arg<"sessionId", S>, PreviewSt>(
      "clear_exam_preview_session", kBlocking,
      [](S root, S session, PreviewRenderState& state) {
        return clear_exam_preview_session(root, session, state);
      },
      Fails{"E-BG-RENDER", "E-CMD-NOT-LIBRARY-ROOT", "E-CMD-PARSE", "E-CMD-IO"}));
  // This row and the next one reply through the same serializer and declare the same single code.
  // They differ in their input: render options here, the source text itself there.
  t.add(command<Arg<"libraryRoot", S>, Arg<"examId", S>, Arg<"opts", RenderOpts>, Services>(
      "render_exam_pdf", kBlocking,
      [](S root, S exam_id, RenderOpts opts, CommandServices& services) {
        return written_reply(render_exam_pdf(root, exam_id, opts, services.exam_zh_dir),
                             serialize_exam_render_result);
      },
      Fails{"E-BG-RENDER"}));
  t.add(command<Arg<"libraryRoot", S>, Arg<"examId", S>, Arg<"sourceTex", S>, Services>(
      "render_exam_pdf_from_source", kBlocking,
      [](S root, S exam_id, S source, CommandServices& services) {
        return written_reply(
            render_exam_pdf_from_source(root, exam_id, source, services.exam_zh_dir),
            serialize_exam_render_result);
      },
      Fails{"E-BG-RENDER"}));
  register_exam_file_commands(t);
}

void add_rendering(CommandRegistry& t) {
  t.add(command<>("check_toolchain", kMain, [] { return parsed_reply(check_toolchain()); }));
  t.add(command<>(
      "render_concurrency_limit", kMain, [] { return render_concurrency_limit(); },
      Returns{contract_type<std::uint64_t>}));
  t.add(command<Arg<"fragmentTex", S>, Arg<"templateDir", S>, Arg<"cacheDir", S>, Services>(
      "render_rich_block", kAsync,
      [](S fragment, S template_dir, S cache_dir,
         CommandServices& services) -> std::expected<json::Value, AppError> {
        auto text = render_rich_block(fragment, template_dir, cache_dir, services.exam_zh_dir);
        // The failure leaves as an AppError, not as text, so the error object itself reaches the
        // caller. This and the parsed reply below are different types, hence the written return
        // type.
        if (!text) return std::unexpected(std::move(text.error()));
        // The renderer's success value is JSON text. It is parsed here so that the reply is an
        // object that can match kRichBlockReply and not one quoted string.
        return parsed_reply(*text);
      },
      Returns{&kRichBlockReply},
      Fails{"E-BG-RENDER", "E-RENDER-UNSAFE-TEX", "E-RENDER-TYPST-UNSUPPORTED"}));
  // Shared by the get and set rows. Each handler captures it by copy, because the handlers live on
  // in the registry after this function returns; a reference capture would dangle.
  auto settings_json = [](const RenderSettings& s) { return serialize_render_settings(s.engine); };
  t.add(command<Services>(
      "render_settings_get", kBlocking,
      [settings_json](CommandServices& services) {
        return written_reply(render_settings_get(services.config_dir), settings_json);
      },
      Fails{"E-CMD-IO"}, Returns{&kRenderSettings}));
  // `engine` arrives as free text, so this row declares E-CMD-PARSE next to the I/O code, which
  // render_settings_get does not.
  t.add(command<Arg<"engine", S>, Services>(
      "render_settings_set", kBlocking,
      [settings_json](S engine, CommandServices& services) {
        return written_reply(render_settings_set(services.config_dir, engine), settings_json);
      },
      Fails{"E-CMD-PARSE", "E-CMD-IO"}, Returns{&kRenderSettings}));
}

}  // namespace

// Modules own their rows and this function fixes the sequence in which they are registered. A new
// group goes in before the final take().
std::vector<CommandEntry> command_table_i() {
  CommandRegistry registry;
  register_logging_commands(registry);
  register_telemetry_commands(registry);
  register_panic_commands(registry);
  add_dev_mode(registry);
  add_window(registry);
  add_library(registry);
  register_folder_commands_commands(registry);
  register_search_commands(registry);
  add_exams(registry);
  add_rendering(registry);
  register_event_auth_commands(registry);
  register_sqlite_util_commands(registry);
  // take() is called on an rvalue, which marks the registry as used up: nothing may be registered
  // on it afterwards.
  return std::move(registry).take();
}

}  // namespace kovrin::app
