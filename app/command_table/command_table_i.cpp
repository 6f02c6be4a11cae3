#include "app/command_table/command_table_i.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "app/command_table/arg_readers.hpp"
#include "app/command_table/command_states.hpp"
#include "app/commands/replies.hpp"
#include "app/dev_mode/dev_mode.hpp"
#include "app/event_auth/event_auth.hpp"
#include "app/exam/exam_drafts.hpp"
#include "app/exam/template_commands.hpp"
#include "app/exam_commands/exam_commands.hpp"
#include "app/exam_commands/preview_commands.hpp"
#include "app/exam_render/render_jobs.hpp"
#include "app/folder_commands/folder_commands.hpp"
#include "app/index/search_state.hpp"
#include "app/library/card_image.hpp"
#include "app/library/library_commands.hpp"
#include "app/library/library_file_ops_default.hpp"
#include "app/library/lint_command.hpp"
#include "app/library/pack_export.hpp"
#include "app/library/snapshot.hpp"
#include "app/logging/export_bundle.hpp"
#include "app/logging/log_command.hpp"
#include "app/panic/crash_reporting.hpp"
#include "app/plugin/plugin_state.hpp"
#include "app/render_settings/render_settings.hpp"
#include "app/render_settings/render_settings_records.hpp"
#include "app/rich_block/rich_block.hpp"
#include "app/save/save.hpp"
#include "app/scan/scan.hpp"
#include "app/scan/scan_state.hpp"
#include "app/search/facets.hpp"
#include "app/search/question_raws.hpp"
#include "app/search/search_command.hpp"
#include "app/search/statistics.hpp"
#include "app/sqlite_util/call_logs.hpp"
#include "app/telemetry/commands.hpp"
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
using PdfSt = State<"state", ExamPdfPreviewState, "ExamPdfPreviewState">;
using ThemeSt = State<"state", NativeThemeState, "NativeThemeState">;
using LoggingSt = State<"state", logging::LoggingState, "LoggingState">;
using TelemetrySt = State<"state", TelemetryState, "TelemetryState">;
using Services = Service<CommandServices>;

constexpr Runs kMain = Runs::main_thread;
constexpr Runs kAsync = Runs::async_task;
constexpr Runs kBlocking = Runs::async_blocking;

// Handlers that write their reply as JSON text: the text read back as a value. Our own writers
// always give valid JSON, so the read cannot fail short of a fault, which becomes E-CMD-IO.
std::expected<json::Value, AppError> parsed(std::string_view text) {
  auto value = json::parse(text);
  if (!value) {
    return std::unexpected(command_error("E-CMD-IO", "errors.cmd.io", value.error().text()));
  }
  return std::move(*value);
}

template <class T, class F>
std::expected<json::Value, AppError> written(std::expected<T, AppError> result, F write) {
  if (!result) return std::unexpected(std::move(result.error()));
  return parsed(write(*result));
}

template <class T, class F>
std::expected<json::Value, std::string> written_or_text(std::expected<T, std::string> result,
                                                        F write) {
  if (!result) return std::unexpected(std::move(result.error()));
  auto value = json::parse(write(*result));
  if (!value) return std::unexpected(value.error().text());
  return std::move(*value);
}

// A shared reply (text or its failure value) as the answer.
std::expected<json::Value, json::Value> reply_value(CommandReply reply) {
  if (!reply) return std::unexpected(std::move(reply.error()));
  auto value = json::parse(*reply);
  if (!value) return std::unexpected(json::Value(value.error().text()));
  return std::move(*value);
}

template <class T, class F>
std::expected<json::Value, json::Value> shared_reply(std::expected<T, AppError> result, F respond) {
  return reply_value(respond(outcome_of(std::move(result))));
}

// The main window when the shell has one; otherwise the theme is only recorded.
class NoWindow final : public ThemedWindow {
 public:
  std::expected<void, std::string> apply_backdrop(bool) override {
    return std::unexpected(std::string("没有主窗口"));
  }
  std::expected<void, std::string> evaluate_script(std::string_view) override {
    return std::unexpected(std::string("没有主窗口"));
  }
};

ScanContext scan_context(const CommandServices& services, std::shared_ptr<ScanGeneration> gen,
                         std::shared_ptr<InFlightScans> in_flight,
                         std::shared_ptr<RebuildInFlight> rebuilds) {
  ScanContext ctx = services.scan;
  ctx.generation = std::move(gen);
  ctx.in_flight = std::move(in_flight);
  ctx.rebuilds = std::move(rebuilds);
  return ctx;
}

void add_diagnostics(std::vector<CommandEntry>& t) {
  t.push_back(command<Arg<"level", S>, Arg<"message", S>, Opt<"fields", json::Value>>(
      "log", kMain, [](S level, S message, std::optional<json::Value> fields) {
        return logging::log_command(level, message, fields);
      }));
  t.push_back(command<Arg<"path", S>, LoggingSt>(
      "export_logs_bundle", kMain, [](S path, logging::LoggingState& state) {
        return written_or_text(
            logging::export_logs_zip(path, state, logging::default_export_context()),
            logging::serialize_log_export_summary);
      }));
  t.push_back(command<Arg<"event", TelemetryEvent>, TelemetrySt>(
      "telemetry_capture", kMain, [](TelemetryEvent event, TelemetryState& state) {
        return telemetry_capture(state, std::move(event));
      }));
  t.push_back(command<TelemetrySt>("telemetry_record_app_start", kMain, [](TelemetryState& s) {
    return telemetry_record_app_start(s);
  }));
  t.push_back(command<TelemetrySt>("telemetry_get_consent", kMain,
                                   [](TelemetryState& s) { return telemetry_get_consent(s); }));
  t.push_back(command<Arg<"value", bool>, TelemetrySt>(
      "telemetry_set_consent", kBlocking,
      [](bool value, TelemetryState& s) { return telemetry_set_consent(s, value); }));
  t.push_back(command<TelemetrySt>("telemetry_consent_set", kBlocking,
                                   [](TelemetryState& s) { return telemetry_consent_set(s); }));
  t.push_back(command<Opt<"limit", std::uint64_t>, TelemetrySt>(
      "telemetry_view_history", kMain, [](std::optional<std::uint64_t> limit, TelemetryState& s) {
        return telemetry_view_history(s, limit);
      }));
  t.push_back(command<Arg<"path", S>, TelemetrySt>(
      "telemetry_export_history", kMain,
      [](S path, TelemetryState& s) { return telemetry_export_history(s, path); }));
  t.push_back(command<TelemetrySt>("telemetry_clear_cloud", kMain,
                                   [](TelemetryState& s) { return telemetry_clear_cloud(s); }));
  t.push_back(command<>("crash_consent_state", kMain, [] { return crash_consent_state(); }));
  t.push_back(command<Arg<"consented", bool>>(
      "crash_set_consent", kMain, [](bool consented) { crash_set_consent(consented); }));
  t.push_back(command<>("crash_send_pending", kMain, [] { return crash_send_pending(); }));
  t.push_back(command<PluginSt>("dev_mode_get", kAsync, [](PluginState& plugins) {
    return parsed(serialize_dev_mode_state(dev_mode_get(plugins.dev_mode).enabled));
  }));
  t.push_back(command<Arg<"enabled", bool>, PluginSt, Services>(
      "dev_mode_set", kAsync, [](bool enabled, PluginState& plugins, CommandServices& services) {
        return written(dev_mode_set(plugins.dev_mode, enabled, services.config_dir),
                       [](const DevModeState& s) { return serialize_dev_mode_state(s.enabled); });
      }));
}

void add_window(std::vector<CommandEntry>& t) {
  t.push_back(command<Arg<"dark", bool>, ThemeSt, Services>(
      "window_sync_theme", kMain,
      [](bool dark, NativeThemeState& state, CommandServices& services) {
        ThemedWindow* window = services.main_window ? services.main_window() : nullptr;
        NoWindow none;
        window_sync_theme(state, window != nullptr ? *window : none, dark);
      }));
}

void add_library(std::vector<CommandEntry>& t) {
  t.push_back(command<Arg<"location", S>, Arg<"name", S>, Arg<"subject", S>, Arg<"stage", S>,
                      Arg<"force", bool>>(
      "create_library", kMain, [](S location, S name, S subject, S stage, bool force) {
        return shared_reply(create_library(location, name, subject, stage, force),
                            respond_create_library_result);
      }));
  t.push_back(command<Arg<"paths", Strings>>("list_libraries", kMain,
                                             [](Strings paths) { return list_libraries(paths); }));
  t.push_back(
      command<Arg<"path", S>>("read_library", kMain, [](S path) { return read_library(path); }));
  t.push_back(command<Arg<"path", S>, Opt<"name", S>, Opt<"subject", S>, Opt<"stage", S>>(
      "update_library_meta", kMain, [](S path, OptS name, OptS subject, OptS stage) {
        return update_library_meta(path, name, subject, stage);
      }));
  t.push_back(command<Arg<"path", S>, GenSt, InFlightSt, RebuildSt, Services>(
      "scan_library", kMain,
      [](S path, std::shared_ptr<ScanGeneration> gen, std::shared_ptr<InFlightScans> in_flight,
         std::shared_ptr<RebuildInFlight> rebuilds, CommandServices& services) {
        return scan_library(scan_context(services, gen, in_flight, rebuilds), path);
      }));
  t.push_back(command<Arg<"libPath", S>, SearchSt, GenSt, InFlightSt, RebuildSt, Services>(
      "rebuild_index", kMain,
      [](S lib_path, std::shared_ptr<SearchState> search, std::shared_ptr<ScanGeneration> gen,
         std::shared_ptr<InFlightScans> in_flight, std::shared_ptr<RebuildInFlight> rebuilds,
         CommandServices& services) {
        ScanContext ctx = scan_context(services, gen, in_flight, rebuilds);
        ctx.search = std::move(search);
        return rebuild_index(ctx, lib_path);
      }));
  t.push_back(command<Arg<"libPath", S>>("snapshot_now", kMain,
                                         [](S lib_path) { return snapshot_now(lib_path); }));
  t.push_back(command<Arg<"id", S>, Arg<"content", S>, Arg<"libPath", S>, SearchSt, PluginSt>(
      "save_question", kMain, [](S id, S content, S lib_path, SearchState& state, PluginState&) {
        // No plug-in host runs hooks yet: the text goes through unchanged.
        return shared_reply(
            save_question(id, content, lib_path, state, passthrough_plugin_text_hook),
            respond_save_question_result);
      }));
  t.push_back(command<Arg<"id", S>, Arg<"timestamp", S>, Arg<"libPath", S>, SearchSt>(
      "restore_question", kMain, [](S id, S timestamp, S lib_path, SearchState& state) {
        return shared_reply(restore_question(id, timestamp, lib_path, state),
                            respond_save_question_result);
      }));
  t.push_back(command<Arg<"id", S>, Arg<"libPath", S>>(
      "list_question_revisions", kMain,
      [](S id, S lib_path) { return list_question_revisions(id, lib_path); }));
  t.push_back(command<Arg<"text", S>>("lint_text", kMain, [](S text) { return lint_text(text); }));
  t.push_back(command<Arg<"library", S>, Opt<"questionIds", Strings>, Arg<"outPath", S>>(
      "export_library", kAsync, [](S library, std::optional<Strings> ids, S out_path) {
        return written(export_library(library, ids, out_path, default_library_file_ops()),
                       serialize_export_library_result);
      }));
  t.push_back(command<Arg<"pngBase64", S>, Arg<"suggestedName", S>, Services>(
      "save_question_card_png", kAsync,
      [](S png, S name, CommandServices& services) -> std::expected<json::Value, std::string> {
        if (!services.save_dialog) return std::unexpected(std::string("没有可用的保存对话框"));
        return save_question_card_png(*services.save_dialog, png, name);
      }));
  t.push_back(command<Arg<"library", S>>("folder_tree", kMain, [](S library) {
    return shared_reply(folder_tree(library), respond_folder_tree);
  }));
  t.push_back(command<Arg<"library", S>, Opt<"parentId", S>, Arg<"name", S>>(
      "folder_create", kMain, [](S library, OptS parent, S name) {
        return shared_reply(folder_create(library, parent, name), respond_folder_tree);
      }));
  t.push_back(command<Arg<"library", S>, Arg<"id", S>, Arg<"name", S>>(
      "folder_rename", kMain, [](S library, S id, S name) {
        return shared_reply(folder_rename(library, id, name), respond_folder_tree);
      }));
  t.push_back(command<Arg<"library", S>, Arg<"id", S>, Opt<"newParentId", S>>(
      "folder_move", kMain, [](S library, S id, OptS parent) {
        return shared_reply(folder_move(library, id, parent), respond_folder_tree);
      }));
  t.push_back(command<Arg<"library", S>, Arg<"id", S>>("folder_delete", kMain, [](S library, S id) {
    return shared_reply(folder_delete(library, id), respond_folder_tree);
  }));
  t.push_back(command<Arg<"library", S>, Arg<"folderId", S>, Arg<"qid", S>>(
      "folder_add_question", kMain, [](S library, S folder, S qid) {
        return shared_reply(folder_add_question(library, folder, qid), respond_folder_tree);
      }));
  t.push_back(command<Arg<"library", S>, Arg<"folderId", S>, Arg<"qid", S>>(
      "folder_remove_question", kMain, [](S library, S folder, S qid) {
        return shared_reply(folder_remove_question(library, folder, qid), respond_folder_tree);
      }));
  t.push_back(command<Arg<"library", S>, Arg<"qid", S>, Arg<"folderIds", Strings>>(
      "folder_set_question_folders", kMain, [](S library, S qid, Strings folders) {
        return shared_reply(folder_set_question_folders(library, qid, folders),
                            respond_folder_tree);
      }));
  t.push_back(command<Arg<"library", S>, Arg<"qid", S>>(
      "folders_of_question", kMain,
      [](S library, S qid) { return folders_of_question(library, qid); }));
}

void add_search(std::vector<CommandEntry>& t) {
  t.push_back(command<Arg<"query", BrowseQuery>, SearchSt>(
      "search", kMain,
      [](BrowseQuery query, SearchState& state) { return search_command(state, query); }));
  t.push_back(command<Arg<"ids", Strings>, SearchSt>(
      "get_questions", kMain,
      [](Strings ids, SearchState& state) { return get_questions_command(state, ids); }));
  t.push_back(command<SearchSt>("subjects", kMain,
                                [](SearchState& state) { return subjects_command(state); }));
  t.push_back(command<Opt<"subject", S>, Arg<"excludeIds", Strings>, SearchSt>(
      "facets", kMain, [](OptS subject, Strings exclude, SearchState& state) {
        return facets_command(state, subject, exclude);
      }));
  t.push_back(command<Arg<"subject", S>, Opt<"chapter", S>, SearchSt>(
      "accuracy_distribution", kMain, [](S subject, OptS chapter, SearchState& state) {
        return accuracy_distribution_command(state, subject, chapter);
      }));
  t.push_back(command<Arg<"subject", S>, Opt<"chapter", S>, SearchSt>(
      "knowledge_point_aggregation", kMain,
      [](S subject, OptS chapter, SearchState& state) -> std::expected<json::Value, AppError> {
        auto rows = knowledge_point_aggregation(state, subject, chapter);
        if (!rows) return std::unexpected(std::move(rows.error()));
        return knowledge_point_stats_json(*rows);
      }));
  t.push_back(command<Arg<"subject", S>, Opt<"chapter", S>, SearchSt>(
      "knowledge_point_trend", kMain, [](S subject, OptS chapter, SearchState& state) {
        return knowledge_point_trend_command(state, subject, chapter);
      }));
  t.push_back(command<SearchSt>("quality_matrix", kMain,
                                [](SearchState& state) { return quality_matrix_command(state); }));
}

void add_exams(std::vector<CommandEntry>& t) {
  t.push_back(command<Arg<"libraryRoot", S>, Arg<"plan", ExamPlanWire>>(
      "compose_exam", kMain, [](S root, ExamPlanWire plan) {
        return shared_reply(compose_exam(root, plan), respond_exam_save_result);
      }));
  t.push_back(command<Arg<"libraryRoot", S>, Arg<"plan", ExamPlanWire>>(
      "save_exam_draft", kMain, [](S root, ExamPlanWire plan) {
        return shared_reply(save_exam_draft(root, std::move(plan)), respond_exam_save_result);
      }));
  t.push_back(command<Arg<"libraryRoot", S>, Arg<"draftId", S>>(
      "load_exam_draft", kMain, [](S root, S id) { return load_exam_draft(root, id); }));
  t.push_back(command<Arg<"libraryRoot", S>>("list_exam_drafts", kMain,
                                             [](S root) { return list_exam_drafts(root); }));
  t.push_back(command<Arg<"libraryRoot", S>>("list_exam_archives", kMain,
                                             [](S root) { return list_exam_archives(root); }));
  t.push_back(command<Arg<"libraryRoot", S>, Services>(
      "list_exam_templates", kMain, [](S root, CommandServices& services) {
        return list_exam_templates(root, services.exam_zh_dir);
      }));
  t.push_back(command<Arg<"libraryRoot", S>, Arg<"id", S>, Services>(
      "load_exam_template", kMain, [](S root, S id, CommandServices& services) {
        return load_exam_template(root, id, services.exam_zh_dir);
      }));
  t.push_back(command<Arg<"libraryRoot", S>, Arg<"id", S>, Arg<"wire", TemplateConfigWire>,
                      Opt<"createOnly", bool>, Services>(
      "save_exam_template", kMain,
      [](S root, S id, TemplateConfigWire wire, std::optional<bool> create_only,
         CommandServices& services) {
        return save_exam_template(root, id, wire, create_only, services.exam_zh_dir);
      }));
  t.push_back(command<Arg<"libraryRoot", S>, Arg<"id", S>, Services>(
      "delete_exam_template", kMain, [](S root, S id, CommandServices& services) {
        return delete_exam_template(root, id, services.exam_zh_dir);
      }));
  t.push_back(
      command<Arg<"libraryRoot", S>, Arg<"sessionId", S>, Arg<"plan", ExamPlanWire>, PreviewSt,
              Services>("render_exam_preview", kBlocking,
                        [](S root, S session, ExamPlanWire plan, PreviewRenderState& state,
                           CommandServices& services) {
                          return written(render_exam_preview(services.asset_scope, root, session,
                                                             plan, services.exam_zh_dir, state),
                                         serialize_exam_preview_result);
                        }));
  t.push_back(command<Arg<"libraryRoot", S>, Arg<"sessionId", S>, PreviewSt>(
      "clear_exam_preview_session", kBlocking, [](S root, S session, PreviewRenderState& state) {
        return clear_exam_preview_session(root, session, state);
      }));
  t.push_back(command<Arg<"libraryRoot", S>, Arg<"examId", S>, Arg<"opts", RenderOpts>, Services>(
      "render_exam_pdf", kBlocking,
      [](S root, S exam_id, RenderOpts opts, CommandServices& services) {
        return written(render_exam_pdf(root, exam_id, opts, services.exam_zh_dir),
                       serialize_exam_render_result);
      }));
  t.push_back(command<Arg<"libraryRoot", S>, Arg<"examId", S>, Arg<"sourceTex", S>, Services>(
      "render_exam_pdf_from_source", kBlocking,
      [](S root, S exam_id, S source, CommandServices& services) {
        return written(render_exam_pdf_from_source(root, exam_id, source, services.exam_zh_dir),
                       serialize_exam_render_result);
      }));
  t.push_back(command<Arg<"pdfPath", S>, PdfSt>(
      "read_exam_pdf", kMain,
      [](S pdf_path, ExamPdfPreviewState& state) -> std::expected<RawBytes, AppError> {
        auto bytes = read_exam_pdf(pdf_path, state);
        if (!bytes) return std::unexpected(std::move(bytes.error()));
        return RawBytes{std::move(*bytes)};
      }));
  t.push_back(command<Arg<"libraryRoot", S>, Arg<"sourcePath", S>, Arg<"destinationPath", S>>(
      "copy_exam_pdf", kMain,
      [](S root, S source, S destination) { return copy_exam_pdf(root, source, destination); }));
  t.push_back(command<Arg<"libraryRoot", S>, Arg<"sourcePath", S>, Arg<"destinationPath", S>>(
      "copy_exam_tex", kMain,
      [](S root, S source, S destination) { return copy_exam_tex(root, source, destination); }));
  t.push_back(command<Arg<"sourceTex", S>, Arg<"destinationPath", S>>(
      "export_exam_tex", kMain,
      [](S source, S destination) { return export_exam_tex(source, destination); }));
  t.push_back(command<Arg<"libraryRoot", S>, Arg<"pdfPath", S>, Opt<"texPath", S>,
                      Arg<"destinationPath", S>>(
      "export_exam_bundle", kMain, [](S root, S pdf, OptS tex, S destination) {
        return shared_reply(export_exam_bundle(root, pdf, tex, destination),
                            respond_exam_bundle_export_result);
      }));
}

void add_rendering(std::vector<CommandEntry>& t) {
  t.push_back(command<>("check_toolchain", kMain, [] { return parsed(check_toolchain()); }));
  t.push_back(
      command<>("render_concurrency_limit", kMain, [] { return render_concurrency_limit(); }));
  t.push_back(command<Arg<"fragmentTex", S>, Arg<"templateDir", S>, Arg<"cacheDir", S>, Services>(
      "render_rich_block", kAsync,
      [](S fragment, S template_dir, S cache_dir,
         CommandServices& services) -> std::expected<json::Value, AppError> {
        auto text = render_rich_block(fragment, template_dir, cache_dir, services.exam_zh_dir);
        if (!text) return std::unexpected(std::move(text.error()));
        return parsed(*text);
      }));
  auto settings_json = [](const RenderSettings& s) { return serialize_render_settings(s.engine); };
  t.push_back(command<Services>(
      "render_settings_get", kBlocking, [settings_json](CommandServices& services) {
        return written(render_settings_get(services.config_dir), settings_json);
      }));
  t.push_back(command<Arg<"engine", S>, Services>(
      "render_settings_set", kBlocking, [settings_json](S engine, CommandServices& services) {
        return written(render_settings_set(services.config_dir, engine), settings_json);
      }));
}

// Rows of later tables whose handlers belong to the modules above.
void add_foundation(std::vector<CommandEntry>& t) {
  t.push_back(command<>("event_nonce", kMain, [] { return event_nonce(); }));
  t.push_back(command<Arg<"libPath", S>, Opt<"limit", std::uint32_t>>(
      "interface_log_recent", kMain, [](S lib_path, std::optional<std::uint32_t> limit) {
        return interface_log_recent(lib_path, limit);
      }));
}

}  // namespace

std::vector<CommandEntry> command_table_i() {
  std::vector<CommandEntry> t;
  t.reserve(71);
  add_diagnostics(t);
  add_window(t);
  add_library(t);
  add_search(t);
  add_exams(t);
  add_rendering(t);
  add_foundation(t);
  return t;
}

}  // namespace kovrin::app
