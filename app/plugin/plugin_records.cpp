/*
 * Binds the JSON keys of the plug-in records to struct members in constant tables and hands these
 * to the shared codec, which does the parsing and writing. The tables nest: the registry holds a
 * list of entries, and the manifest holds an optional back end and an optional panel. A reader
 * passes one descriptor to `json::from_text`, so a part read alone obeys the same rules as inside
 * its parent. The manifest and registry writers use the descriptors of their readers, which keeps
 * key names and order in step in both directions.
 */
#include "app/plugin/plugin_records.hpp"

#include "base/json/codec.hpp"
#include "base/json/writer.hpp"
#include "base/text.hpp"

namespace kovrin::app {
namespace {

using json::field;

// Kept in the order of the `PluginSource` enumerators, since a name is tied to its value by
// position: index 0 is `user`, so the fallback 0 below means `user`.
constexpr json::VariantDesc kSourceNames[] = {json::unit_variant("user"),
                                              json::unit_variant("builtin")};
// Every name but "builtin" reads as `user`; only a plain string is a name (an object such as
// {"builtin":null} is a wrong type, not a way to spell one).
constexpr auto kSource = json::enumeration<PluginSource>("PluginSource", kSourceNames,
                                                         {.fallback = 0, .names_only = true});

// Changes the wording of the wrong-type error: a number as `install_dir` reports "expected path
// string" instead of "expected a string".
constexpr auto kPathString = json::string_type("path string");

// This order is the written key order and also the position in the array form: ["m",true,[],"c"]
// fills the first four fields and leaves `source` at its default. Moving a field changes what
// existing array texts mean.
constexpr json::FieldDesc kEntryFields[] = {
    field<&RegistryFileEntry::manifest_json>("manifest_json"),
    field<&RegistryFileEntry::enabled>("enabled"),
    field<&RegistryFileEntry::authorized_permissions>("authorized_permissions"),
    field<&RegistryFileEntry::install_dir>("install_dir", kPathString),
    field<&RegistryFileEntry::source>("source", kSource, {.has_default = true}),
};
constexpr auto kEntry = json::record<RegistryFileEntry>("RegistryFileEntry", kEntryFields);
constexpr auto kEntries = json::list_of(kEntry);

// The default covers an absent key, so {} is an empty registry; null is still refused because the
// list is not optional.
constexpr json::FieldDesc kRegistryFields[] = {
    field<&RegistryFile::entries>("entries", kEntries, {.has_default = true}),
};
constexpr auto kRegistry = json::record<RegistryFile>("RegistryFile", kRegistryFields);

constexpr json::FieldDesc kBackendFields[] = {
    field<&BackendSpec::wasm>("wasm"),
    field<&BackendSpec::hooks>("hooks", {.has_default = true}),
};
// A manifest and its parts are objects only; the array of field values is refused.
constexpr auto kBackend =
    json::record<BackendSpec>("BackendSpec", kBackendFields, {.objects_only = true});
// Lets null stand for no back end. An absent key is a separate case, covered by `has_default` in
// the manifest's table.
constexpr auto kOptionalBackend = json::optional_of(kBackend);

constexpr json::FieldDesc kPanelFields[] = {
    field<&PanelSpec::entry>("entry"),
    field<&PanelSpec::title>("title"),
    field<&PanelSpec::icon>("icon", {.has_default = true}),
};
constexpr auto kPanel = json::record<PanelSpec>("PanelSpec", kPanelFields, {.objects_only = true});
constexpr auto kOptionalPanel = json::optional_of(kPanel);

// The six texts have no default; when several are missing, the error names the first in this
// order.
constexpr json::FieldDesc kManifestFields[] = {
    field<&Manifest::id>("id"),
    field<&Manifest::name>("name"),
    field<&Manifest::version>("version"),
    field<&Manifest::min_app_version>("minAppVersion"),
    field<&Manifest::author>("author"),
    field<&Manifest::description>("description"),
    field<&Manifest::backend>("backend", kOptionalBackend, {.has_default = true}),
    field<&Manifest::panel>("panel", kOptionalPanel, {.has_default = true}),
    field<&Manifest::permissions>("permissions", {.has_default = true}),
};
constexpr auto kManifest =
    json::record<Manifest>("Manifest", kManifestFields, {.objects_only = true});

constexpr json::FieldDesc kSummaryFields[] = {
    field<&PluginSummary::id>("id"),
    field<&PluginSummary::name>("name"),
    field<&PluginSummary::version>("version"),
    field<&PluginSummary::author>("author"),
    field<&PluginSummary::enabled>("enabled"),
    field<&PluginSummary::has_panel>("hasPanel"),
    field<&PluginSummary::broken>("broken"),
    field<&PluginSummary::declared_permissions>("declaredPermissions"),
    field<&PluginSummary::authorized_permissions>("authorizedPermissions"),
};
constexpr auto kSummary = json::record<PluginSummary>("PluginSummary", kSummaryFields);

}  // namespace

std::expected<RegistryFile, json::Error> deserialize_registry_file(std::string_view text) {
  return json::from_text(text, kRegistry);
}

std::expected<std::vector<RegistryFileEntry>, json::Error> deserialize_registry_entries(
    std::string_view text) {
  return json::from_text(text, kEntries);
}

std::expected<PluginSource, json::Error> deserialize_plugin_source(std::string_view text) {
  return json::from_text(text, kSource);
}

std::expected<Manifest, json::Error> deserialize_plugin_manifest(std::string_view text) {
  return json::from_text(text, kManifest);
}

std::expected<std::optional<BackendSpec>, json::Error> deserialize_backend_spec(
    std::string_view text) {
  return json::from_text(text, kOptionalBackend);
}

std::expected<std::optional<PanelSpec>, json::Error> deserialize_panel_spec(std::string_view text) {
  return json::from_text(text, kOptionalPanel);
}

std::string serialize_plugin_manifest(const Manifest& manifest) {
  // A manifest holds no number, so the writer has nothing to refuse.
  std::string out;
  json::Writer w(out);
  json::write(w, kManifest, manifest);
  return out;
}

// Appends to the caller's writer, so the caller decides what surrounds the item, such as the
// list's brackets.
void serialize_plugin_summary(json::Writer& w, const PluginSummary& summary) {
  json::write(w, kSummary, summary);
}

std::expected<std::string, json::WriteError> serialize_registry_file(const RegistryFile& file) {
  // Checks the paths of the whole file before any text is made, so one bad path in the last entry
  // still yields an error and no partial output.
  for (const RegistryFileEntry& e : file.entries) {
    if (!is_valid_utf8(e.install_dir)) {
      return std::unexpected(json::WriteError{"path contains invalid UTF-8 characters"});
    }
  }
  return json::to_text(file, kRegistry, json::Layout::pretty);
}

}  // namespace kovrin::app
