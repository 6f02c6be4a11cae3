/*
 * Fills a ManagedStates with the shared objects that handlers later look up by type. Inputs that
 * were handed over are registered as they are; for most missing ones a stand-alone fallback is
 * made here. The scan context comes last, because it is put together from the states already held.
 * A telemetry failure is remembered and returned only at the end, so it does not keep the later
 * states from being registered.
 */
#include "app/command_table_library/command_states.hpp"

#include "app/app_config/config_dir.hpp"
#include "app/dev_mode/dev_mode.hpp"
#include "app/exam/layout_template.hpp"
#include "app/exam_render/render_jobs.hpp"
#include "app/index/search_state.hpp"
#include "app/library/library_file_ops_default.hpp"
#include "app/scan/scan.hpp"
#include "app/scan/scan_state.hpp"

namespace kovrin::app {
namespace {

// Without a window shell there is nobody to send events to.
class NoWindowApp final : public AppHandle {
 public:
  std::expected<void, std::string> emit_to(std::string_view, std::string_view,
                                           const json::Value&) override {
    // Answers an error, not success, so the caller can tell that the event reached nobody.
    return std::unexpected(std::string("没有窗口"));
  }
};

// Without a window shell no web view loads files, so there is no scope to widen.
class NoWebViewScope final : public AssetScope {
 public:
  std::expected<void, std::string> allow_file(const std::filesystem::path&) override { return {}; }
  std::expected<void, std::string> allow_directory(const std::filesystem::path&) override {
    return {};
  }
};

// A state of the process that lives as long as the process: shared without ownership.
template <class T>
std::shared_ptr<T> process_state(T& state) {
  // The aliasing constructor with an empty owner gives a non-null pointer that counts no
  // references and never deletes. The object must therefore outlive every copy, which rules out
  // locals and members of shorter life.
  return std::shared_ptr<T>(std::shared_ptr<T>{}, &state);
}

}  // namespace

std::expected<void, std::string> register_command_states(ManagedStates& states,
                                                         CommandStateInputs inputs) {
  auto search = std::make_shared<SearchState>();
  auto generation = std::make_shared<ScanGeneration>();
  auto in_flight = std::make_shared<InFlightScans>();
  auto rebuilds = std::make_shared<RebuildInFlight>();
  states.manage(search);
  states.manage(generation);
  states.manage(in_flight);
  states.manage(rebuilds);
  states.manage(process_state(preview_render_state()));
  states.manage(process_state(exam_pdf_preview_state()));
  states.manage(std::make_shared<NativeThemeState>());

  std::shared_ptr<PluginState> plugins = inputs.plugins;
  if (!plugins) {
    // No plug-in registry was read, so the stored setting (or off) decides.
    plugins = std::make_shared<PluginState>();
    plugins->dev_mode = load_dev_mode(inputs.config_dir, 0);
  }
  states.manage(plugins);

  if (inputs.logging) states.manage(inputs.logging);

  std::expected<void, std::string> outcome;
  std::shared_ptr<TelemetryState> telemetry = inputs.telemetry;
  if (!telemetry) {
    auto opened = open_telemetry_state(inputs.config_dir, std::nullopt);
    if (opened) {
      telemetry = std::shared_ptr<TelemetryState>(std::move(*opened));
    } else {
      // Only noted here. No telemetry state is registered by this call then, and the function
      // carries on with the rest.
      outcome = std::unexpected(std::move(opened.error()));
    }
  }
  if (telemetry) states.manage(telemetry);

  states.manage(std::make_shared<AppConfigFolder>(AppConfigFolder{.dir = inputs.config_dir}));
  states.manage(std::make_shared<ExamZhFolder>(ExamZhFolder{.dir = inputs.exam_zh_dir}));
  std::shared_ptr<AssetScope> web_view_scope = inputs.asset_scope;
  if (!web_view_scope) web_view_scope = std::make_shared<NoWebViewScope>();
  states.manage(web_view_scope);
  states.manage(std::make_shared<SaveDialogService>(SaveDialogService{inputs.save_dialog}));
  states.manage(std::make_shared<MainWindow>(MainWindow{inputs.main_window}));
  std::shared_ptr<AppHandle> app = inputs.app;
  if (!app) app = std::make_shared<NoWindowApp>();
  states.manage(app);

  // The states the scan works on are those registered (an earlier registration wins).
  auto scan = std::make_shared<ScanContext>();
  // Read back from `states` instead of using the locals above. If the caller had already
  // registered a SearchState, the local `search` was not taken, and a scan filling it would leave
  // the search commands looking at another object.
  scan->app = states.get<AppHandle>();
  scan->generation = states.get<ScanGeneration>();
  scan->in_flight = states.get<InFlightScans>();
  scan->rebuilds = states.get<RebuildInFlight>();
  scan->search = states.get<SearchState>();
  scan->file_ops = default_library_file_ops();
  // Tests the input and not the fallback scope, so without a shell the scan gets no callback at
  // all.
  if (inputs.asset_scope) {
    // The callback holds its own shared pointer, which keeps the scope alive for as long as the
    // scan context can call it.
    scan->allow_asset_directory = [scope = inputs.asset_scope](const std::filesystem::path& dir) {
      return scope->allow_directory(dir);
    };
  }
  states.manage(scan);

  return outcome;
}

}  // namespace kovrin::app
