// The plug-in host's records: the registry file `registry.json` with one entry per installed
// plug-in, the plug-in manifest (the folder's `manifest.json`, and the text each registry
// entry keeps) with its back-end and panel parts, and the plug-in list item sent to the user
// interface.
//
//   auto manifest = kovrin::app::deserialize_plugin_manifest(text);
//   if (!manifest) return fail(manifest.error().text());   // "missing field `author` at …"
//   entry.manifest_json = kovrin::app::serialize_plugin_manifest(*manifest);
//
// Readers take JSON text; keys (camelCase in the manifest, snake_case in the registry) may
// come in any order, unknown keys are skipped with their values, a declared key given twice
// fails. The registry's records are also read from an array of their field values in
// declaration order, where values with a default may be left off the end; a manifest and its
// back-end and panel parts are objects only. Only the record forms live here: the
// checks of a manifest are parse_plugin_manifest's (plugin_manifest.hpp), the files the
// plug-in state's (plugin_state.hpp).
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/error.hpp"

namespace kovrin::json {
class Writer;
}

namespace kovrin::app {

// Where a plug-in came from. Read leniently: "builtin" is `builtin`, every other text `user`;
// anything but a string is a wrong type.
enum class PluginSource { user, builtin };

// One installed plug-in (snake_case keys).
struct RegistryFileEntry {
  // The plug-in's manifest as the compact text of `serialize_plugin_manifest`.
  std::string manifest_json;
  bool enabled = false;
  std::vector<std::string> authorized_permissions;
  // The folder of the installed files, as the path's bytes; must be UTF-8 to be written.
  std::string install_dir;
  PluginSource source = PluginSource::user;  // default when absent
  friend bool operator==(const RegistryFileEntry&, const RegistryFileEntry&) = default;
};

// The whole of `registry.json`.
struct RegistryFile {
  std::vector<RegistryFileEntry> entries;  // default: empty
  friend bool operator==(const RegistryFile&, const RegistryFile&) = default;
};

// The plug-in's WebAssembly back end.
struct BackendSpec {
  std::string wasm;                // module file, relative to the plug-in folder
  std::vector<std::string> hooks;  // default: empty
  friend bool operator==(const BackendSpec&, const BackendSpec&) = default;
};

// The plug-in's user-interface panel.
struct PanelSpec {
  std::string entry;  // entry page, relative to the plug-in folder
  std::string title;
  std::optional<std::string> icon;  // passed through unchanged
  friend bool operator==(const PanelSpec&, const PanelSpec&) = default;
};

// The plug-in manifest (camelCase keys). The six texts are required.
struct Manifest {
  std::string id;
  std::string name;
  std::string version;
  std::string min_app_version;  // `minAppVersion`
  std::string author;
  std::string description;
  std::optional<BackendSpec> backend;
  std::optional<PanelSpec> panel;
  std::vector<std::string> permissions;  // default: empty
  friend bool operator==(const Manifest&, const Manifest&) = default;
};

// One item of the plug-in list for the user interface; only written.
struct PluginSummary {
  std::string id;
  std::string name;
  std::string version;
  std::string author;
  bool enabled = false;
  bool has_panel = false;             // `hasPanel`
  std::optional<std::string> broken;  // why the plug-in cannot be used; none when usable
  std::vector<std::string> declared_permissions;    // `declaredPermissions`
  std::vector<std::string> authorized_permissions;  // `authorizedPermissions`
  friend bool operator==(const PluginSummary&, const PluginSummary&) = default;
};

// Reads the whole registry file. Any entry that lacks a required key or holds a value of the
// wrong type fails the whole file (the manifest texts inside are not read here).
std::expected<RegistryFile, json::Error> deserialize_registry_file(std::string_view text);

// Reads the value of `entries`: a JSON array of entries, else the wrong-type error expecting
// "a sequence". `install_dir` must be a string ("path string" in its wrong-type error).
std::expected<std::vector<RegistryFileEntry>, json::Error> deserialize_registry_entries(
    std::string_view text);

// Reads a `PluginSource` from a string; never an unknown variant. Any other value, the object
// form {"builtin":null} included, is the wrong-type error expecting "a string".
std::expected<PluginSource, json::Error> deserialize_plugin_source(std::string_view text);

// Reads a manifest record as it stands (no check of its values; parse_plugin_manifest reads
// and checks): an object, as are `backend` and `panel` when given. Neither of those two is
// required.
std::expected<Manifest, json::Error> deserialize_plugin_manifest(std::string_view text);

// The value of `backend` or `panel`: null gives none, else the record.
std::expected<std::optional<BackendSpec>, json::Error> deserialize_backend_spec(
    std::string_view text);
std::expected<std::optional<PanelSpec>, json::Error> deserialize_panel_spec(std::string_view text);

// The manifest as compact JSON with all nine keys in declaration order: an absent `backend`,
// `panel` or `icon` as null, empty lists as [].
std::string serialize_plugin_manifest(const Manifest& manifest);

// Writes one list item as an object with its nine keys in declaration order, `broken` as
// null when there is no reason.
void serialize_plugin_summary(json::Writer& w, const PluginSummary& summary);

// The pretty text of `registry.json` (two spaces per level, no final line break): the entries
// in the order given (the host keeps them in byte order of the plug-in id), each with its
// five keys, `source` as "user" or "builtin". Fails with "path contains invalid UTF-8
// characters" when an `install_dir` is not UTF-8, so that no path is written altered.
std::expected<std::string, json::WriteError> serialize_registry_file(const RegistryFile& file);

}  // namespace kovrin::app
