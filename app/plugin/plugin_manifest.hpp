// The checked plug-in manifest: the strict reading of a plug-in folder's `manifest.json`, the
// path rule of its two file fields, the check of the WebAssembly module an install brings,
// the copy of a plug-in folder and the list item of an installed plug-in.
//
//   auto manifest = kovrin::app::parse_plugin_manifest(text);
//   if (!manifest) return fail(manifest.error());   // "E-PLUGIN-MANIFEST: 插件 id 非法…"
//   auto broken = kovrin::app::check_backend_wasm(install_dir, manifest->backend->wasm);
//
// The path rule is a rule on the text, not on this system's paths: drive letters, network
// shares and backslashes are refused or split as Windows would, because a plug-in folder
// written on one system is installed on another.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/plugin/plugin_records.hpp"

namespace kovrin::app {

struct InstalledPlugin;

// The permissions a plug-in may declare, in the order the unknown-permission message lists.
inline constexpr std::array<std::string_view, 4> kPluginPermissions = {
    "question.read", "question.write", "kv.readwrite", "net.fetch"};

// The largest module file an install accepts (32 MiB).
inline constexpr std::uintmax_t kMaxBackendWasmBytes = 33554432;

// Reads and checks a manifest text; reads no file. Failures, first one only, all beginning
// with "E-PLUGIN-MANIFEST: ": the JSON shape ("manifest.json 解析失败：" and the reader's
// message: a missing or repeated field, a wrong type, a byte order mark, text after the
// object), the id (a-z, 0-9 and '-' only, not empty), neither backend nor panel, a path
// field, an unknown permission. Hook names, `minAppVersion` and the files are not checked.
std::expected<Manifest, std::string> parse_plugin_manifest(std::string_view text);

// The path rule of "backend.wasm" and "panel.entry" (`field` is the name the message uses):
// not empty, no NUL, no drive letter with a colon, no leading separator ('/' or '\', so no
// root, network share or device form either), and no ".." component between separators.
// "." components, doubled and trailing separators pass.
std::expected<void, std::string> check_manifest_relative_path(std::string_view field,
                                                              std::string_view value);

// Checks the module file `install_dir` / `wasm` by its size (at most kMaxBackendWasmBytes,
// from the file system) and its first four bytes (the WebAssembly magic 00 61 73 6D); reads
// nothing else. None when it passes, else the problem text (no code: an install keeps it as
// the plug-in's `broken` reason).
std::optional<std::string> check_backend_wasm(const std::filesystem::path& install_dir,
                                              std::string_view wasm);

// Copies the plug-in folder `source` into `target` (made with its parents when missing),
// replacing files of the same names. A symbolic link anywhere below `source` ends the copy
// with "插件包含符号链接（<path>），出于安全考虑拒绝安装"; any other failure with the system's
// text. What was copied before a failure stays.
std::expected<void, std::string> copy_plugin_tree(const std::filesystem::path& source,
                                                  const std::filesystem::path& target);

// The list item of an installed plug-in; `broken` is taken over unchanged.
PluginSummary build_plugin_summary(const InstalledPlugin& record,
                                   std::optional<std::string> broken);

}  // namespace kovrin::app
