// The fixed data of the access tables: the permission manifests and the two capabilities.

#include <algorithm>
#include <string_view>

#include "app/acl/acl_internal.hpp"

namespace kovrin::app {
namespace {

// The commands of one module that some set or capability names. Its default set is "allow-"
// permissions of `default_set`, in this order; `single` are commands a capability names one by
// one outside any set. Names are separated by spaces.
struct ModuleCommands {
  // Must be spelled as in the capabilities' references; the "core:" prefix stays here and is
  // dropped only in the command keys.
  std::string_view key;
  // When empty, a "<key>:default" reference to the module fails to resolve, as it would for
  // "opener".
  std::string_view default_set;
  // Each still gets its allow and deny permission, so "opener:allow-open-url" resolves although no
  // set holds it.
  std::string_view single;
};

// The main-window capability takes every non-empty default set below, so a word added to one is
// granted to the main window at once. The tests pin the totals and the golden list, which then
// have to change too. Commands keep their underscores here, because the access key uses this
// spelling.
constexpr ModuleCommands kModules[] = {
    {"core:path", "resolve_directory resolve normalize join dirname extname basename is_absolute",
     ""},
    {"core:event", "listen unlisten emit emit_to", ""},
    {"core:window",
     "get_all_windows scale_factor inner_position outer_position inner_size outer_size "
     "is_fullscreen is_minimized is_maximized is_focused is_decorated is_resizable "
     "is_maximizable is_minimizable is_closable is_visible is_enabled title current_monitor "
     "primary_monitor monitor_from_point available_monitors cursor_position theme "
     "is_always_on_top activity_name scene_identifier internal_toggle_maximize",
     ""},
    {"core:webview", "get_all_webviews webview_position webview_size internal_toggle_devtools", ""},
    {"core:app",
     "version name shell_version identifier bundle_type register_listener remove_listener "
     "supports_multiple_windows",
     ""},
    {"core:image", "new from_bytes from_path rgba size", ""},
    {"core:resources", "close", ""},
    {"core:menu",
     "new append prepend insert remove remove_at items get popup create_default "
     "set_as_app_menu set_as_window_menu text set_text is_enabled set_enabled set_accelerator "
     "set_as_windows_menu_for_nsapp set_as_help_menu_for_nsapp is_checked set_checked set_icon",
     ""},
    {"core:tray",
     "new get_by_id remove_by_id set_icon set_menu set_tooltip set_title set_visible "
     "set_temp_dir_path set_icon_as_template set_icon_with_as_template "
     "set_show_menu_on_left_click",
     ""},
    {"clipboard-manager", "", "write_image"},
    {"deep-link", "get_current", ""},
    {"dialog", "message save open", ""},
    {"notification",
     "is_permission_granted request_permission notify register_action_types register_listener "
     "cancel get_pending remove_active get_active check_permissions show batch list_channels "
     "delete_channel create_channel permission_state",
     ""},
    {"opener", "", "open_url"},
    {"process", "exit restart", ""},
    {"updater", "check download install download_and_install", ""},
};

// The umbrella manifest's default set: the nine built-in default sets, in this order.
constexpr std::string_view kCoreDefault[] = {
    "core:path:default",      "core:event:default", "core:window:default",
    "core:webview:default",   "core:app:default",   "core:image:default",
    "core:resources:default", "core:menu:default",  "core:tray:default",
};

std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const auto end = std::min(text.find(' '), text.size());
    // A leading or doubled space gives an end of 0 and adds no empty word.
    if (end > 0) out.emplace_back(text.substr(0, end));
    // Steps over the space too, but not past the end, where remove_prefix would be undefined: for
    // "a b" it drops 2 characters, then 1.
    text.remove_prefix(std::min(end + 1, text.size()));
  }
  return out;
}

// "set_icon" → "set-icon": permission identifiers spell commands with hyphens.
std::string hyphenated(std::string command) {
  std::ranges::replace(command, '_', '-');
  return command;
}

// Both are defined even though no capability names a denial, so one can be referenced without
// touching the module table. The command keeps its underscores: "set_icon" gives "allow-set-icon",
// which lists "set_icon".
void add_allow_and_deny(AclManifest& manifest, const std::string& command) {
  const auto name = hyphenated(command);
  manifest.permissions.try_emplace("allow-" + name,
                                   AclPermission{"allow-" + name, {command}, {}, std::nullopt});
  manifest.permissions.try_emplace("deny-" + name,
                                   AclPermission{"deny-" + name, {}, {command}, std::nullopt});
}

}  // namespace

AclValue url_scope_value(std::string pattern) {
  AclValue url;
  url.kind = AclValue::Kind::String;
  url.string = std::move(pattern);
  AclValue value;
  value.kind = AclValue::Kind::Map;
  // The key must be "url", the one check_open_url_scope looks up; a value without it matches no
  // address.
  value.map.emplace("url", std::move(url));
  return value;
}

std::map<std::string, AclManifest> acl_manifests() {
  std::map<std::string, AclManifest> manifests;
  // The umbrella has no permissions of its own, only whole references, which the resolver follows
  // as they stand because they contain a colon.
  AclManifest core;
  core.key = "core";
  // A new "core:" row in kModules is not reached through "core:default" until kCoreDefault names
  // it.
  for (const auto set : kCoreDefault) core.default_set.emplace_back(set);
  // The key is copied before the manifest is moved from, since a pair builds its first member
  // first.
  manifests.emplace(core.key, std::move(core));

  for (const auto& module : kModules) {
    AclManifest manifest;
    manifest.key = module.key;
    for (const auto& command : words(module.default_set)) {
      // The set holds bare identifiers; the resolver puts the module key in front of them.
      manifest.default_set.push_back("allow-" + hyphenated(command));
      add_allow_and_deny(manifest, command);
    }
    for (const auto& command : words(module.single)) add_allow_and_deny(manifest, command);
    manifests.emplace(manifest.key, std::move(manifest));
  }
  return manifests;
}

std::vector<AclCapability> acl_capabilities() {
  // Only the operating system's notification settings pages may be opened.
  AclScope settings_pages{
      .allow = {url_scope_value("x-apple.systempreferences:*"), url_scope_value("ms-settings:*")},
      .deny = {}};
  // Labels are matched through windows alone, as webviews is empty. "dialog:allow-open" and
  // "process:allow-restart" repeat members of the default sets before them, so those two commands
  // get two grants each, which a check treats as one. The opener's reference is the only one with
  // a scope and so gets key 1.
  AclCapability main_window{
      .identifier = "main-window",
      .context = ExecutionContext::Local,
      .windows = {"main"},
      .webviews = {},
      .permissions = {{"core:default", {}},
                      {"clipboard-manager:allow-write-image", {}},
                      {"deep-link:default", {}},
                      {"dialog:default", {}},
                      {"dialog:allow-open", {}},
                      {"notification:default", {}},
                      {"opener:allow-open-url", std::move(settings_pages)},
                      {"process:default", {}},
                      {"process:allow-restart", {}},
                      {"updater:default", {}}},
  };
  // The hidden web-import windows only report their extraction result: emit, not listen or
  // emit_to, which the event module's default set would also grant.
  AclCapability import_web{
      .identifier = "import-web",
      .context = ExecutionContext::Local,
      .windows = {"import-web-*"},
      .webviews = {},
      .permissions = {{"core:event:allow-emit", {}}},
  };
  return {std::move(main_window), std::move(import_web)};
}

}  // namespace kovrin::app
