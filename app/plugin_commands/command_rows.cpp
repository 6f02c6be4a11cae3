#include "app/plugin_commands/command_rows.hpp"

#include <optional>
#include <string>
#include <vector>

#include "app/dispatch/json_reply.hpp"
#include "app/plugin/plugin_records.hpp"
#include "app/plugin_commands/builtin_plugins.hpp"
#include "app/plugin_commands/panel_bridge.hpp"
#include "app/plugin_commands/plugin_management.hpp"

namespace kovrin::app {
namespace {

using S = std::string;
using OptS = std::optional<S>;
using List = std::vector<S>;
using PluginSt = State<"pluginState", PluginState, "PluginState">;
using Resources = Service<ProgramResources>;
constexpr Runs kMain = Runs::main_thread;
// What may take seconds runs off the window's thread: preparing modules for the list, copying
// and removing plug-in folders, the host functions a panel calls.
constexpr Runs kBlocking = Runs::async_blocking;

constexpr json::FieldDesc kSummaryFields[] = {
    shape_field("id", contract_type<S>),
    shape_field("name", contract_type<S>),
    shape_field("version", contract_type<S>),
    shape_field("author", contract_type<S>),
    shape_field("enabled", contract_type<bool>),
    shape_field("hasPanel", contract_type<bool>),
    shape_field("broken", contract_type<OptS>),
    shape_field("declaredPermissions", contract_type<List>),
    shape_field("authorizedPermissions", contract_type<List>),
};
constexpr json::TypeDesc kSummary = shape("PluginSummary", kSummaryFields);

constexpr json::FieldDesc kBackendFields[] = {
    shape_field("wasm", contract_type<S>),
    shape_field("hooks", contract_type<List>),
};
constexpr json::TypeDesc kBackend = shape("BackendSpec", kBackendFields);
constexpr json::TypeDesc kBackendOrNone{
    .kind = json::Kind::optional, .name = "option", .inner = &kBackend};
constexpr json::FieldDesc kPanelFields[] = {
    shape_field("entry", contract_type<S>),
    shape_field("title", contract_type<S>),
    shape_field("icon", contract_type<OptS>),
};
constexpr json::TypeDesc kPanel = shape("PanelSpec", kPanelFields);
constexpr json::TypeDesc kPanelOrNone{
    .kind = json::Kind::optional, .name = "option", .inner = &kPanel};
constexpr json::FieldDesc kManifestFields[] = {
    shape_field("id", contract_type<S>),
    shape_field("name", contract_type<S>),
    shape_field("version", contract_type<S>),
    shape_field("minAppVersion", contract_type<S>),
    shape_field("author", contract_type<S>),
    shape_field("description", contract_type<S>),
    shape_field("backend", &kBackendOrNone),
    shape_field("panel", &kPanelOrNone),
    shape_field("permissions", contract_type<List>),
};
constexpr json::TypeDesc kManifest = shape("Manifest", kManifestFields);

constexpr json::FieldDesc kBuiltinFields[] = {
    shape_field("id", contract_type<S>),
    shape_field("name", contract_type<S>),
    shape_field("version", contract_type<S>),
    shape_field("author", contract_type<S>),
    shape_field("description", contract_type<S>),
    shape_field("permissions", contract_type<List>),
    shape_field("hasPanel", contract_type<bool>),
    shape_field("installed", contract_type<bool>),
    shape_field("installedVersion", contract_type<OptS>),
};
constexpr json::TypeDesc kBuiltin = shape("BuiltinPluginSummary", kBuiltinFields);

std::expected<json::Value, AppError> summary_reply(std::expected<PluginSummary, AppError> s) {
  return writer_reply(std::move(s), serialize_plugin_summary);
}

std::expected<json::Value, AppError> summaries_reply(
    std::expected<std::vector<PluginSummary>, AppError> items) {
  return writer_reply(std::move(items), [](json::Writer& w, const std::vector<PluginSummary>& v) {
    w.begin_array();
    for (const PluginSummary& s : v) serialize_plugin_summary(w, s);
    w.end_array();
  });
}

}  // namespace

void register_plugin_commands(CommandRegistry& r) {
  r.add(command<Arg<"libPath", S>, PluginSt>(
      "plugin_list", kBlocking,
      [](const S& lib, PluginState& state) { return summaries_reply(list_plugins(state, lib)); },
      Returns{&kListOf<&kSummary>}, Fails{"E-CMD-LOCK"}));
  r.add(command<PluginSt, Resources>(
      "plugin_list_builtin", kMain,
      [](PluginState& state, ProgramResources& res) {
        return writer_reply(list_builtin(state, res),
                            [](json::Writer& w, const std::vector<BuiltinPluginInfo>& v) {
                              w.begin_array();
                              for (const BuiltinPluginInfo& i : v)
                                serialize_builtin_plugin_info(w, i);
                              w.end_array();
                            });
      },
      Returns{&kListOf<&kBuiltin>}, Fails{"E-PLUGIN-NOT-FOUND", "E-CMD-IO", "E-CMD-LOCK"}));
  r.add(command<Arg<"sourceDir", S>>(
      "plugin_preview_manifest", kMain,
      [](const S& dir) {
        return written_reply(preview_plugin_manifest(dir), serialize_plugin_manifest);
      },
      Returns{&kManifest}, Fails{"E-PLUGIN-MANIFEST"}));
  r.add(command<Arg<"sourceDir", S>, Arg<"authorizedPermissions", List>, PluginSt>(
      "plugin_install_from_dir", kBlocking,
      [](const S& dir, const List& granted, PluginState& state) {
        return summary_reply(install_plugin(state, dir, granted, PluginSource::user));
      },
      Returns{&kSummary}, Fails{"E-PLUGIN-MANIFEST", "E-PLUGIN-IO", "E-CMD-LOCK"}));
  r.add(command<Arg<"id", S>, Arg<"authorizedPermissions", List>, PluginSt, Resources>(
      "plugin_install_builtin", kBlocking,
      [](const S& id, const List& granted, PluginState& state, ProgramResources& res) {
        return summary_reply(install_builtin(state, res, id, granted));
      },
      Returns{&kSummary},
      Fails{"E-PLUGIN-NOT-FOUND", "E-PLUGIN-MANIFEST", "E-PLUGIN-IO", "E-CMD-IO", "E-CMD-LOCK"}));
  r.add(command<Arg<"pluginId", S>, PluginSt>(
      "plugin_enable", kMain,
      [](const S& id, PluginState& state) { return set_plugin_enabled(state, id, true); },
      Fails{"E-PLUGIN-NOT-FOUND", "E-PLUGIN-IO", "E-CMD-LOCK"}));
  r.add(command<Arg<"pluginId", S>, PluginSt>(
      "plugin_disable", kMain,
      [](const S& id, PluginState& state) { return set_plugin_enabled(state, id, false); },
      Fails{"E-PLUGIN-NOT-FOUND", "E-PLUGIN-IO", "E-CMD-LOCK"}));
  r.add(command<Arg<"pluginId", S>, PluginSt>(
      "plugin_uninstall", kBlocking,
      [](const S& id, PluginState& state) { return uninstall_plugin(state, id); },
      Fails{"E-PLUGIN-IO", "E-CMD-LOCK"}));
  r.add(command<Arg<"pluginId", S>, PluginSt>(
      "plugin_panel_entry_path", kMain,
      [](const S& id, PluginState& state) { return panel_entry_address(state, id); },
      Fails{"E-PLUGIN-NOT-FOUND", "E-CMD-LOCK"}));
  r.add(command<Arg<"libPath", S>, Arg<"pluginId", S>, Arg<"method", S>, Arg<"params", json::Value>,
                PluginSt>(
      "plugin_panel_invoke", kBlocking,
      [](const S& lib, const S& id, const S& method, const json::Value& params,
         PluginState& state) { return panel_invoke(state, lib, id, method, params); },
      Returns{contract_type<json::Value>},
      Fails{"E-PLUGIN-NOT-FOUND", "E-PLUGIN-PERM-DENIED", "E-PLUGIN-MANIFEST", "E-PLUGIN-TRAP",
            "E-PLUGIN-KV", "E-PLUGIN-NET", "E-PLUGIN-IO", "E-PLUGIN-TIMEOUT", "E-CMD-OCR-PROVIDER",
            "E-FILE-MISSINGID", "E-FILE-MULTI-Q", "E-FILE-LINT", "E-CMD-IO", "E-CMD-LOCK"}));
}

}  // namespace kovrin::app
