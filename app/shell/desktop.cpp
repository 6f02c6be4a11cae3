#include "app/shell/desktop.hpp"

#include <glib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <system_error>

#include "app/acl/acl.hpp"
#include "app/app_config/config_dir.hpp"
#include "app/command_table/command_states.hpp"
#include "app/command_table/command_table_i.hpp"
#include "app/dispatch/async_runtime.hpp"
#include "app/dispatch/dispatcher.hpp"
#include "app/exam/layout_template.hpp"
#include "app/library/card_image.hpp"
#include "app/logging/logging.hpp"
#include "app/shell/asset_protocol.hpp"
#include "base/log.hpp"
#include "base/os.hpp"
#include "base/paths.hpp"

namespace kovrin::shell {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kTarget = "kovrin_local_lib::desktop";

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
    shell_.ask_save_path(request.preset_name, json::Value(std::move(filters)),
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

// The per-user configuration folder, created and recorded for every command that needs it.
std::expected<fs::path, std::string> prepare_config_dir() {
  auto dir = kovrin::app_config_dir();
  if (!dir) return dir;
  std::error_code ec;
  fs::create_directories(*dir, ec);
  if (ec) return std::unexpected("创建应用配置目录失败：" + path_text(*dir) + "：" + ec.message());
  app::set_app_config_dir(*dir);
  return dir;
}

}  // namespace

int run_desktop(const app::EmbeddedAssets& assets, ShellOptions options) {
  auto config_dir = prepare_config_dir();
  if (!config_dir) std::fprintf(stderr, "[app_config] %s\n", config_dir.error().c_str());
  std::shared_ptr<app::logging::LoggingState> logging;
  if (auto started = app::logging::start_logging()) {
    logging = std::make_shared<app::logging::LoggingState>(std::move(*started));
  }

  AppContext context = build_app_context(assets);
  const app::AclTables* acl = context.acl;
  if (!options.access_check) {
    options.access_check = [acl](std::string_view key, std::string_view window,
                                 std::string_view webview, const app::CallOrigin& origin) {
      return app::check_command_access(*acl, key, window, webview, origin);
    };
  }
  if (!options.open_url_scope) options.open_url_scope = app::check_open_url_scope;
  const std::vector<std::string> asset_patterns = context.config->security.asset_scope_allow;
  const std::string identifier = context.config->identifier;

  Shell shell(std::move(context), std::move(options));
  use_window_theme(shell);

  auto folders = std::make_shared<AssetFolders>();
  allow_configured_folders(*folders, asset_patterns, fs::path(g_get_user_cache_dir()) / identifier,
                           fs::path(g_get_user_data_dir()) / identifier);
  shell.register_scheme("asset", [folders](const SchemeRequest& r) { return serve_asset(*folders, r); });

  auto save_dialog = std::make_shared<DesktopSaveDialog>(shell);
  app::CommandStateInputs inputs;
  inputs.config_dir = config_dir;
  inputs.exam_zh_dir = app::exam_zh_resources_dir_standalone();
  inputs.logging = logging;
  // The shell outlives every command: the runtime is shut down before it goes.
  inputs.app = std::shared_ptr<app::AppHandle>(std::shared_ptr<void>(), &shell.app_handle());
  inputs.asset_scope = folders;
  inputs.save_dialog = save_dialog;
  inputs.main_window = [&shell] { return shell.themed_window("main"); };
  if (auto registered = app::register_command_states(shell.states(), std::move(inputs));
      !registered) {
    log_warn(kTarget, "[telemetry] " + registered.error());
  }

  app::AsyncRuntime runtime;
  auto dispatcher = app::Dispatcher::create(
      app::command_table_i(),
      std::shared_ptr<const app::ManagedStates>(std::shared_ptr<void>(), &shell.states()), runtime);
  if (!dispatcher) {
    std::fprintf(stderr, "命令表无效：%s\n", dispatcher.error().c_str());
    return 101;
  }
  app::Dispatcher* d = dispatcher->get();
  shell.set_command_handler([d](app::CommandCall call) { return d->invoke_handler(std::move(call)); });

  const int code = shell.run();
  save_dialog->stop();
  runtime.shutdown();
  return code;
}

}  // namespace kovrin::shell
