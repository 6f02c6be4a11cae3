// Plug-in back ends at work: preparing one plug-in's WebAssembly module for one library (once,
// then from the cache), running a hook through every enabled plug-in that declares it, and the
// text hooks on top of that.
//
//   auto out = kovrin::app::call_plugin_export(state, "export.beforeRender", lib, payload);
//   auto text = kovrin::app::run_plugin_text_hook(state, "question.beforeSave", lib,
//                                                 json::Object{{"content", src}, {"qid", id}},
//                                                 "content");
//   if (!text) return std::unexpected(app_error_from_message(text.error()));
//
// Hooks run only while developer mode is on; otherwise the input comes back unchanged and no
// module is read. The plug-ins of a hook run in byte order of their ids, each one given the
// previous one's output. Every call runs on the caller's thread and may block it up to the
// time limit of each plug-in in the chain, so callers run it off the window's thread; a running
// call holds no lock that the plug-in's management or the plug-in list waits for.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/plugin/plugin_state.hpp"
#include "base/json/value.hpp"

namespace kovrin::app {

// The memory limit of every instance, in 64 KiB pages (32 MiB), and its time limit per call.
inline constexpr std::uint32_t kPluginMemoryPages = 512;
inline constexpr std::uint32_t kPluginCallTimeLimitMs = 5000;

// (major, minor, patch) of a text "1.2.3": at least three dot-separated pieces (later ones are
// ignored), each an unsigned 32-bit decimal number with at most one leading "+"; else none.
std::optional<std::array<std::uint32_t, 3>> parse_version_triple(std::string_view text);

// The export that serves `hook`: the part before the first "." unchanged, "_", then the rest
// with every upper-case character (Unicode property Uppercase) replaced by "_" and its full
// lower-case mapping: "question.beforeSave" -> "question_before_save", "hook" -> "hook_",
// "a.b.cD" -> "a_b.c_d".
std::string hook_export_name(std::string_view hook);

// Makes sure a ready instance of `plugin` for `library_root` is in the state's instance cache:
// from the cache, or the stored failure text, or built now (minimum version, module, host
// functions, declared hooks). Failures are "E-PLUGIN-MANIFEST: …"; all but "无 backend 声明"
// are stored and given again until the plug-in's caches are evicted.
std::expected<void, std::string> instantiate_plugin(PluginState& state,
                                                    const InstalledPlugin& plugin,
                                                    std::string_view library_root);

// Runs `hook` on `input` through the chain and gives the value the last output reads as.
// Plug-ins that cannot be prepared are skipped with a warning; the first failed call ends the
// chain with "E-PLUGIN-TIMEOUT: 插件 <id> 调用 <export> 超时（超过 5s）：…" or "E-PLUGIN-TRAP:
// 插件 <id> 调用 <export> 失败：…", and an instance whose call was interrupted (trap, time
// limit, host function error) is dropped so the next use starts from a fresh one. Other
// failures: "E-PLUGIN-TRAP: 插件 <id> 编译缓存丢失", "E-PLUGIN-TRAP: 插件返回值不是合法 JSON：…",
// the E-CMD-LOCK text of a poisoned registry lock. When `rewriters` is given, every plug-in whose
// output differed from the payload it was handed is appended to it, in chain order, by its name
// with its id in brackets ("你好（hello）"), or by its id alone where the name is that id.
std::expected<json::Value, std::string> call_plugin_export(
    PluginState& state, std::string_view hook, std::string_view library_root, json::Value input,
    std::vector<std::string>* rewriters = nullptr);

// Drops every cached instance and failure of plug-in `id`, for every library.
void evict_plugin_caches(PluginState& state, std::string_view id);

// call_plugin_export, then the string member `field` of the result; "E-PLUGIN-TRAP: 插件返回值
// 缺少 <field> 字段" when the result has no such string member. `rewriters` as for
// call_plugin_export.
std::expected<std::string, std::string> run_plugin_text_hook(
    PluginState& state, std::string_view hook, std::string_view library_root, json::Value input,
    std::string_view field, std::vector<std::string>* rewriters = nullptr);

// `value` as compact JSON with the members of every object in byte order of their keys: the
// payload form plug-ins receive.
std::string plugin_payload_text(const json::Value& value);

}  // namespace kovrin::app
