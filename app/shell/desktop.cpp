#include "app/shell/desktop.hpp"

#include <gio/gio.h>
#include <glib.h>
#include <linux/close_range.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <memory>
#include <system_error>

#include "app/acl/acl.hpp"
#include "app/all_command_tables/all_command_tables.hpp"
#include "app/command_table_library/command_states.hpp"
#include "app/commands/import_gate.hpp"
#include "app/dispatch/async_runtime.hpp"
#include "app/dispatch/dispatcher.hpp"
#include "app/exam/layout_template.hpp"
#include "app/exam_render/live_preview.hpp"
#include "app/exam_render/render_jobs.hpp"
#include "app/index/search_state.hpp"
#include "app/library/card_image.hpp"
#include "app/local_server/server_states.hpp"
#include "app/login/login_flow.hpp"
#include "app/login_session/login_state.hpp"
#include "app/media_http/media_server.hpp"
#include "app/plugin_commands/builtin_plugins.hpp"
#include "app/scan/scan_state.hpp"
#include "app/shell/app_setup.hpp"
#include "app/shell/asset_protocol.hpp"
#include "app/shell/deep_link.hpp"
#include "app/shell/schemes.hpp"
#include "app/shell/web_extraction.hpp"
#include "app/telemetry/commands.hpp"
#include "app/telemetry/events.hpp"
#include "app/updater/updater_commands.hpp"
#include "base/build_info.hpp"
#include "base/log.hpp"
#include "base/os.hpp"
#include "base/panic.hpp"
#include "base/paths.hpp"
#include "base/process_start.hpp"

namespace kovrin::shell {
namespace fs = std::filesystem;

// The card picture's save dialog: the task that asks waits for the main window's dialog. It
// gives up when the window shell stops, so no task waits past the program's end.
class DesktopSaveDialog final : public app::SaveFileDialog {
 public:
  explicit DesktopSaveDialog(Shell& shell) : shell_(shell) {}
  void stop() { stopped_ = true; }

  std::optional<std::expected<fs::path, std::string>> ask_save_path(
      const app::SaveDialogRequest& request) override {
    if (stopped_) return std::nullopt;
    json::Array filters;
    for (const auto& f : request.filters) {
      json::Array exts;
      for (const auto& e : f.extensions) exts.emplace_back(e);
      filters.emplace_back(json::Object{{"name", f.name}, {"extensions", std::move(exts)}});
    }
    auto answer = std::make_shared<std::promise<std::optional<std::string>>>();
    std::future<std::optional<std::string>> chosen = answer->get_future();
    shell_.ask_save_path(
        request.preset_name, json::Value(std::move(filters)),
        [answer](std::optional<std::string> path) { answer->set_value(std::move(path)); });
    while (chosen.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready) {
      if (stopped_) return std::nullopt;
    }
    std::optional<std::string> path = chosen.get();
    if (!path) return std::nullopt;
    return std::expected<fs::path, std::string>(fs::path(*path));
  }

 private:
  Shell& shell_;
  std::atomic<bool> stopped_{false};
};

namespace {

// Whether the tray exists: closing the main window then only hides it.
struct TrayReady {
  std::atomic<bool> ready{false};
};

// The context is built on a thread with a large stack (the access tables recurse deeply);
// a panic there ends the program with 101.
AppContext build_context_on_large_stack(const app::EmbeddedAssets& assets) {
  struct Job {
    const app::EmbeddedAssets* assets;
    std::optional<AppContext> context;
    bool panicked = false;
  } job{&assets, std::nullopt, false};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
  pthread_t thread;
  const int made = pthread_create(
      &thread, &attr,
      [](void* data) -> void* {
        auto* j = static_cast<Job*>(data);
        try {
          j->context = build_app_context(*j->assets);
        } catch (...) {
          j->panicked = true;
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (made != 0) panic("unable to create thread with 8MiB stack");
  pthread_join(thread, nullptr);
  if (job.panicked || !job.context) {
    std::fputs("生成的应用上下文在创建时发生 panic\n", stderr);
    std::exit(101);
  }
  return std::move(*job.context);
}

// The same program from the path it was started from, in place of this process. The session
// bus connection does not survive the exec, so the new run owns the application id again.
void restart_program(const fs::path& program, const std::vector<std::string>& arguments) {
  if (program.empty() || arguments.empty()) {
    std::fputs("无法重新启动：无法确定本程序的路径\n", stderr);
    return;
  }
  std::vector<std::string> args = arguments;
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::fflush(stdout);
  std::fflush(stderr);
  // Nothing of this run may reach the next: above all not the bus connection that holds the
  // application id, or the new run would hand over to this one.
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  ::execv(program.c_str(), argv.data());
  std::fprintf(stderr, "无法重新启动：%s\n", std::strerror(errno));
}

void record_event(Shell& shell, std::string_view name) {
  if (auto* telemetry = shell.state<app::TelemetryState>()) {
    app::TelemetryEvent event = app::new_telemetry_event(name, app::telemetry_base_properties());
    app::record_telemetry_event(*telemetry, event);
  }
}

void single_instance_callback(Shell& shell, const std::vector<std::string>& arguments) {
  shell.show_window("main");
  std::vector<std::string> links =
      product_links(arguments, shell.context().config->deep_link_schemes);
  if (!links.empty()) dispatch_deep_link(shell, shell.state<app::LoginState>(), links);
}

// The set-up's deep-link stage: register the program as the scheme's handler, then route the
// links it was started with.
void deep_link_stage(Shell& shell, const std::vector<std::string>& start_arguments,
                     const fs::path& front_program) {
  const auto& schemes = shell.context().config->deep_link_schemes;
  std::error_code ec;
  const fs::path program =
      front_program.empty() ? fs::read_symlink("/proc/self/exe", ec) : front_program;
  auto data_home = kovrin::user_data_base();
  std::expected<void, std::string> registered =
      ec           ? std::unexpected("无法确定程序路径：" + ec.message())
      : !data_home ? std::unexpected(data_home.error())
                   : register_link_handler(schemes, program, *data_home);
  if (!registered)
    print_stderr_line("[deep_link] register_all 失败（不影响应用启动）：" + registered.error());
  // Links opened later arrive through the second-start path (single instance).
  std::vector<std::string> links = product_links(start_arguments, schemes);
  if (!links.empty()) dispatch_deep_link(shell, shell.state<app::LoginState>(), links);
}

// The set-up's last stages: TrayReady, false until the tray icon has been built.
void tray_stage(Shell& shell) {
  auto tray_ready = std::make_shared<TrayReady>();
  shell.manage(tray_ready);
  TraySpec tray;
  tray.tooltip = "Kovrin";
  tray.items = {{"tray-show", "显示主窗口"}, {"tray-quit", "退出"}};
  tray.on_menu = [](Shell& s, const std::string& id) {
    if (id == "tray-show") s.show_window("main");
    if (id == "tray-quit") s.quit(0);
  };
  tray.on_left_click = [](Shell& s) { s.show_window("main"); };
  if (auto built = shell.build_tray(std::move(tray)); built) {
    tray_ready->ready.store(true);
  } else {
    log_warn("kovrin_local_lib::app_setup",
             "[tray] 托盘图标初始化失败（不影响应用启动）：" + built.error());
  }
}

}  // namespace

std::expected<std::unique_ptr<Desktop>, std::string> Desktop::assemble(AppContext context,
                                                                       ShellOptions options,
                                                                       DesktopStart start) {
  std::unique_ptr<Desktop> d(new Desktop());
  d->start_ = std::move(start);
  const app::AclTables* acl = context.acl;
  if (!options.access_check) {
    options.access_check = [acl](std::string_view key, std::string_view window,
                                 std::string_view webview, const app::CallOrigin& origin) {
      return app::check_command_access(*acl, key, window, webview, origin);
    };
  }
  if (!options.open_url_scope) options.open_url_scope = app::check_open_url_scope;
  // A new process started while this one holds the application id would only hand over to
  // it: a restart replaces this process once its run is over instead.
  options.restart = [restart = d->restart_] { restart->store(true); };
  // Plug-in panels are frames of the main window.
  options.main_frame_origins.push_back(app::custom_scheme_origin("plugin-panel"));
  const std::vector<std::string> asset_patterns = context.config->security.asset_scope_allow;
  const std::string identifier = context.config->identifier;

  // 1. The shell, 2. its first plug-in, the two schemes and the twelve states.
  d->shell_ = std::make_unique<Shell>(std::move(context), std::move(options));
  Shell& shell = *d->shell_;
  if (d->start_.single_instance) shell.add_plugin(std::move(d->start_.single_instance));
  shell.register_scheme("plugin-panel", [&shell](const SchemeRequest& r) {
    return serve_plugin_panel_scheme(shell.state<app::PluginState>(), r.path);
  });
  shell.register_scheme("import-web",
                        [](const SchemeRequest& r) { return serve_import_web_scheme(r.path); });
  // Empty, before anything can ask for them.
  shell.manage(std::make_shared<app::SearchState>());
  shell.manage(std::make_shared<app::ImportGate>());
  shell.manage(std::make_shared<app::ScanGeneration>());
  shell.manage(std::make_shared<app::InFlightScans>());
  shell.manage(std::make_shared<app::RebuildInFlight>());
  shell.manage(std::make_shared<app::MediaServerState>());
  shell.manage(std::shared_ptr<app::PreviewRenderState>(std::shared_ptr<void>(),
                                                        &app::preview_render_state()));
  shell.manage(std::shared_ptr<app::ExamPdfPreviewState>(std::shared_ptr<void>(),
                                                         &app::exam_pdf_preview_state()));
  shell.manage(std::make_shared<app::McpHttpServerState>());
  shell.manage(std::make_shared<app::HttpApiServerState>());
  shell.manage(std::make_shared<app::LoginState>());
  // 3. NativeThemeState, the twelfth, and the page-load handler.
  use_window_theme(shell);

  // 4. The set-up hook.
  d->folders_ = std::make_shared<AssetFolders>();
  allow_configured_folders(*d->folders_, asset_patterns,
                           fs::path(g_get_user_cache_dir()) / identifier,
                           fs::path(g_get_user_data_dir()) / identifier);
  d->save_dialog_ = std::make_shared<DesktopSaveDialog>(shell);
  Desktop* self = d.get();
  shell.on_setup([self](Shell& s) { self->set_up(s); });

  // 5. The updater, always: with no endpoint or key configured its commands say so and make
  // no request. It installs beside the program's file as it was started.
  std::optional<fs::path> settings_dir;
  if (DirResult dir = d->start_.paths.config_dir()) settings_dir = *dir;
  const fs::path install_dir =
      d->start_.program.empty() ? fs::path() : d->start_.program.parent_path();
  auto updater = std::make_shared<app::UpdaterCommands>(
      app::load_updater_settings(settings_dir), install_dir, std::string(kovrin::build_version()));
  shell.handle_plugin_commands("updater",
                               [updater](std::string_view command, const json::Value& args,
                                         std::shared_ptr<app::Responder> responder) {
                                 updater->handle(command, args, std::move(responder));
                               });

  // 6. The command handler over the command table.
  auto dispatcher = app::Dispatcher::create(
      app::every_command_table(),
      std::shared_ptr<const app::ManagedStates>(std::shared_ptr<void>(), &shell.states()),
      d->runtime_);
  if (!dispatcher) return std::unexpected("命令表无效：" + dispatcher.error());
  d->dispatcher_ = std::move(*dispatcher);
  app::Dispatcher* commands = d->dispatcher_.get();
  shell.set_command_handler(
      [commands](app::CommandCall call) { return commands->invoke_handler(std::move(call)); });

  // 7. Window events.
  shell.on_window_event([](Shell& s, const std::string& label, WindowEventKind kind) {
    switch (kind) {
      case WindowEventKind::focus_gained:
        record_event(s, "app.foreground");
        return false;
      case WindowEventKind::focus_lost:
        record_event(s, "app.background");
        return false;
      case WindowEventKind::close_requested: {
        // Hidden only where a tray shows the icon that brings it back.
        auto* tray = s.state<TrayReady>();
        if (label != "main" || tray == nullptr || !tray->ready.load() || !s.tray_shown())
          return false;
        s.hide_window(label);
        return true;
      }
    }
    return false;
  });
  // The end of the run; its event waits in the queue for a later upload.
  shell.on_exit([](Shell& s) { record_event(s, "app.quit"); });

  // What this program adds to the shell besides: the asset scheme over the folders the back
  // end allows, the sign-in's browser and the web import's hidden views.
  shell.register_scheme("asset", [folders = d->folders_](const SchemeRequest& r) {
    return serve_asset(*folders, r);
  });
  shell.manage(std::make_shared<app::LoginOpener>(
      app::LoginOpener{[](const std::string& url) -> std::expected<void, std::string> {
        GError* error = nullptr;
        if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) return {};
        std::string why = error ? error->message : "unknown error";
        g_clear_error(&error);
        return std::unexpected(why);
      }}));
  shell.manage(
      std::shared_ptr<app::WebExtractionHost>(std::make_shared<WebExtractionViews>(shell)));
  return d;
}

Desktop::Desktop() = default;

Desktop::~Desktop() {
  if (save_dialog_) save_dialog_->stop();
  runtime_.shutdown();
}

void Desktop::set_up(Shell& s) {
  WindowSetupStages window;
  window.deep_links = [this, &s] { deep_link_stage(s, start_.arguments, start_.front_program); };
  window.tray = [&s] { tray_stage(s); };
  SetupOutcome setup = run_setup_stages(s.states(), start_.paths, print_stderr_line, window);
  app::CommandStateInputs inputs;
  inputs.config_dir = setup.config_dir;
  inputs.exam_zh_dir = app::exam_zh_resources_dir_standalone();
  inputs.logging = setup.logging;
  inputs.telemetry = setup.telemetry;
  inputs.plugins = setup.plugins;
  // The shell outlives every command: the runtime is shut down before it goes.
  inputs.app = std::shared_ptr<app::AppHandle>(std::shared_ptr<void>(), &s.app_handle());
  inputs.asset_scope = folders_;
  inputs.save_dialog = save_dialog_;
  inputs.main_window = [&s] { return s.themed_window("main"); };
  (void)app::register_command_states(s.states(), std::move(inputs));
  // The built-in plug-ins ship in the program's resource folder, the program's own folder.
  auto resources = std::make_shared<app::ProgramResources>();
  if (DirResult dir = start_.paths.resource("."))
    resources->dir = dir->lexically_normal();
  else
    resources->dir = std::unexpected(dir.error());
  (void)s.states().manage(resources);
}

int Desktop::run() {
  const int code = shell_->run();
  save_dialog_->stop();
  runtime_.shutdown();
  if (restart_->load()) restart_program(start_.program, start_.arguments);
  return code;
}

int run_desktop(const app::EmbeddedAssets& assets, ShellOptions options,
                std::vector<std::string> arguments, fs::path front_program) {
  init_process_start_time();
  DesktopStart start;
  start.arguments = std::move(arguments);
  start.front_program = std::move(front_program);
  // Taken now: an update may put another file at this path while the program runs.
  std::error_code exe_error;
  start.program = fs::read_symlink("/proc/self/exe", exe_error);
  // A second start hands over before it builds anything of its own.
  start.single_instance = make_single_instance_plugin(
      std::string(kovrin::kAppIdentifier), [](Shell& s, std::vector<std::string> args,
                                              std::string) { single_instance_callback(s, args); });
  start.paths = default_setup_paths();

  AppContext context = build_context_on_large_stack(assets);
  auto desktop = Desktop::assemble(std::move(context), std::move(options), std::move(start));
  if (!desktop) {
    std::fprintf(stderr, "%s\n", desktop.error().c_str());
    return 101;
  }
  return (*desktop)->run();
}

}  // namespace kovrin::shell
