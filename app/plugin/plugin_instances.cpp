/*
 * Runs a hook through the WebAssembly back ends of installed plug-ins and keeps their prepared
 * instances for later calls. run_plugin_text_hook builds on call_plugin_export, which copies the
 * selected plug-ins out of the registry and hands one JSON text from plug-in to plug-in. Before
 * each call instantiate_plugin answers from the instance or failure cache in PluginState, or
 * builds the instance and stores the outcome. Both caches share the key of plugin_cache_key, so
 * each library root has its own entries. A stored failure is repeated without a new check until
 * evict_plugin_caches drops it.
 */
#include "app/plugin/plugin_instances.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <functional>
#include <utility>
#include <vector>

#include "app/plugin/plugin_manifest.hpp"
#include "app/plugin_host/failure_codes.hpp"
#include "base/build_info.hpp"
#include "base/file_door.hpp"
#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "base/log.hpp"

namespace kovrin::app {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kPluginTarget = "kovrin_local_lib::plugin";

// One upper-case code point's full lower-case mapping, in UTF-8 (İ gives "i̇", two code points).
std::string lower_mapping(UChar32 c) {
  // Two units are enough for any code point, since one above U+FFFF becomes a surrogate pair. The
  // macro does no bounds check.
  UChar src[2];
  int32_t src_len = 0;
  U16_APPEND_UNSAFE(src, src_len, c);
  UChar dest[16];
  UErrorCode err = U_ZERO_ERROR;
  // The string function is used because one code point may lower to several: İ becomes i and
  // U+0307, which is three bytes in UTF-8.
  const int32_t len = u_strToLower(dest, 16, src, src_len, "", &err);
  // When the mapping fails, the character itself is returned in UTF-8, so the export name still
  // shows it.
  if (U_FAILURE(err)) {
    char buf[4];
    int32_t n = 0;
    U8_APPEND_UNSAFE(buf, n, c);
    return std::string(buf, static_cast<std::size_t>(n));
  }
  char utf8[64];
  int32_t utf8_len = 0;
  err = U_ZERO_ERROR;
  u_strToUTF8(utf8, sizeof utf8, &utf8_len, dest, len, &err);
  if (U_FAILURE(err)) return {};
  return std::string(utf8, static_cast<std::size_t>(utf8_len));
}

// Arrays compare number by number from the left. A build of 0.7.0 is not below 0.6.12, because 7
// against 6 decides before the patch numbers are reached.
bool app_version_below(const std::array<std::uint32_t, 3>& minimum) {
  // The build's version carries a pre-release or build part after its patch number
  // ("0.7.0-594"); only the three numbers take part in the comparison.
  const std::string_view full = build_version();
  const std::string_view core = full.substr(0, full.find_first_of("-+"));
  // A build version that cannot be read counts as 0.0.0, so every minimum above that refuses the
  // plug-in.
  const auto own = parse_version_triple(core).value_or(std::array<std::uint32_t, 3>{0, 0, 0});
  return own < minimum;
}

// A hook's data passes through host functions, not through parameters. The export must therefore
// take none and return either nothing or one i32 status.
bool serves_hook(const wasm_runtime::ExportInfo& e) {
  using wasm_runtime::ValueKind;
  return e.is_function && e.params.empty() &&
         (e.results.empty() || (e.results.size() == 1 && e.results[0] == ValueKind::i32));
}

}  // namespace

// Each component is mixed into the hash so far, so the order of the components matters too. The
// hash covers exactly the fields that operator== compares, which keeps equal keys in the same
// bucket.
std::size_t PluginCacheKeyHash::operator()(const PluginCacheKey& key) const noexcept {
  std::size_t h = std::hash<std::string>{}(key.id);
  for (const std::string& c : key.root) {
    h ^= std::hash<std::string>{}(c) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  }
  return h;
}

PluginCacheKey plugin_cache_key(std::string_view id, std::string_view library_root) {
  PluginCacheKey key{std::string(id), {}};
  // Comparison is by text alone: "/a/./lib/" gives "/", "a", "lib", while ".." and symbolic links
  // are not resolved.
  for (const fs::path& part : fs::path(std::string(library_root))) {
    std::string s = part.string();
    if (s.empty()) continue;
    // A leading "." is kept, so "./lib" and "lib" are two different keys.
    if (s == "." && !key.root.empty()) continue;
    key.root.push_back(std::move(s));
  }
  return key;
}

std::optional<std::array<std::uint32_t, 3>> parse_version_triple(std::string_view text) {
  std::array<std::uint32_t, 3> out{};
  std::size_t at = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    const std::size_t dot = text.find('.', at);
    if (i < 2 && dot == std::string_view::npos) return std::nullopt;
    std::string_view piece = text.substr(at, dot == std::string_view::npos ? text.npos : dot - at);
    at = dot == std::string_view::npos ? text.size() + 1 : dot + 1;
    // One plus sign is dropped; a second one then fails the digit check below, and a lone "+"
    // leaves an empty piece.
    if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
    if (piece.empty()) return std::nullopt;
    if (!std::all_of(piece.begin(), piece.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::nullopt;
    std::uint32_t v = 0;
    // With digits only, what can still fail is the range: 4294967295 fits, 4294967296 is refused.
    auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), v);
    if (ec != std::errc{} || end != piece.data() + piece.size()) return std::nullopt;
    out[i] = v;
  }
  return out;
}

std::string hook_export_name(std::string_view hook) {
  const std::size_t dot = hook.find('.');
  const std::string_view head = hook.substr(0, dot);
  // Without a dot the rest is empty and nothing follows the underscore, so "hook" gives "hook_".
  const std::string_view rest = dot == std::string_view::npos ? "" : hook.substr(dot + 1);
  std::string out(head);
  out += '_';
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(rest.data());
  const auto length = static_cast<int32_t>(rest.size());
  int32_t i = 0;
  while (i < length) {
    const int32_t start = i;
    UChar32 c = 0;
    // U8_NEXT moves `i` past one character and sets `c` negative for ill-formed bytes. Those bytes
    // go to the branch that copies from `start` to `i` unchanged.
    U8_NEXT(bytes, i, length, c);
    if (c >= 0 && u_hasBinaryProperty(c, UCHAR_UPPERCASE)) {
      // Each upper-case character gets its own underscore, even right after the joining one:
      // "x.AB" gives "x_", then "_a", then "_b", so "x__a_b".
      out += '_';
      out += lower_mapping(c);
    } else {
      out.append(rest.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    }
  }
  return out;
}

std::string plugin_payload_text(const json::Value& value) {
  std::string out;
  json::Writer w(out, json::Layout::compact);
  // The sorted form gives equal values equal texts. call_plugin_export relies on that when it
  // compares an output with the payload byte by byte.
  json::write_sorted(w, value);
  if (!w.finish()) {
    // Only a number that is not finite has no JSON form; the payloads hold none.
    return "null";
  }
  return out;
}

std::expected<void, std::string> instantiate_plugin(PluginState& state,
                                                    const InstalledPlugin& plugin,
                                                    std::string_view library_root) {
  const Manifest& m = plugin.manifest;
  PluginCacheKey key = plugin_cache_key(m.id, library_root);
  // The instance cache is asked first, so a ready instance wins over a stored failure.
  if (state.instance_cache.contains(key)) return {};
  if (auto failed = state.failure_cache.get(key)) return std::unexpected(std::move(*failed));

  // Stores a copy of the text under the key and returns the text itself, so later callers read the
  // same words as this one.
  auto fail = [&](std::string text) -> std::expected<void, std::string> {
    state.failure_cache.insert_or_assign(key, text);
    return std::unexpected(std::move(text));
  };
  // A minimum that is not a version, such as "1.2", is refused with the same text as one that is
  // too high.
  const auto minimum = parse_version_triple(m.min_app_version);
  if (!minimum || app_version_below(*minimum)) {
    return fail(plugin_failure_text(kPluginManifest,
                                    fmt::format("插件 {} 需要 App 版本 >= {}，当前版本 {}", m.id,
                                                m.min_app_version, build_version())));
  }
  // This return goes around `fail` on purpose of the stored state: a plug-in without a back end
  // leaves no entry in the failure cache.
  if (!m.backend) {
    return std::unexpected(
        plugin_failure_text(kPluginManifest, fmt::format("插件 {} 无 backend 声明", m.id)));
  }
  const fs::path module = plugin.install_dir / m.backend->wasm;
  // The install's check of the module (its size above all) holds here as well: the file may
  // have changed since, or come in through a registry entry that never saw an install.
  if (auto problem = check_backend_wasm(plugin.install_dir, m.backend->wasm))
    return fail(
        plugin_failure_text(kPluginManifest, fmt::format("编译插件 {} 失败：{}", m.id, *problem)));

  HostContext context = make_host_context(state.plugins_dir, m.id, std::string(library_root),
                                          plugin.authorized_permissions);
  // The copy has to be taken before the original is moved into the host functions. Both refer to
  // the same clock cell, so a restart through the copy reaches the host functions.
  HostContext copy = context;
  wasm_runtime::Limits limits;
  limits.memory_pages = kPluginMemoryPages;
  limits.time_limit_ms = kPluginCallTimeLimitMs;
  // The module is the plug-in's own file: a link there is refused, and a database under its
  // name never read.
  auto module_file = open_file(module, O_RDONLY);
  if (!module_file)
    return fail(plugin_failure_text(
        kPluginManifest, fmt::format("编译插件 {} 失败：{}", m.id, module_file.error().message)));
  std::string error;
  auto runtime = wasm_runtime::Instance::create_from_descriptor(
      module_file->get(), limits, build_host_functions(std::move(context)), &error);
  // The descriptor is given up before the result is looked at, so success and failure both pass
  // here.
  module_file->reset();
  if (!runtime)
    return fail(
        plugin_failure_text(kPluginManifest, fmt::format("编译插件 {} 失败：{}", m.id, error)));

  // Every declared hook is checked, not just the one about to run. A single hook without a fitting
  // export refuses the whole plug-in.
  for (const std::string& hook : m.backend->hooks) {
    const std::string name = hook_export_name(hook);
    const auto& exports = runtime->exports();
    const bool served = std::any_of(exports.begin(), exports.end(), [&](const auto& e) {
      return e.name == name && serves_hook(e);
    });
    if (!served) {
      return fail(plugin_failure_text(
          kPluginManifest,
          fmt::format("插件 {} 声明了钩子 {}，但 WASM 中未导出对应函数 {}", m.id, hook, name)));
    }
  }
  // The entry is complete before it enters the cache, so no other caller can find one without its
  // runtime. The key is moved in this last step because `fail` still needs it up to here.
  auto entry = std::make_shared<PluginInstance>();
  entry->runtime = std::move(runtime);
  entry->context = std::move(copy);
  state.instance_cache.insert_or_assign(std::move(key), std::move(entry));
  return {};
}

std::expected<json::Value, std::string> call_plugin_export(PluginState& state,
                                                           std::string_view hook,
                                                           std::string_view library_root,
                                                           json::Value input,
                                                           std::vector<std::string>* rewriters) {
  std::vector<InstalledPlugin> chain;
  // With developer mode off the chain stays empty and the registry is not locked. The input is
  // then only written as JSON and read back.
  if (state.dev_mode.load()) {
    auto held = state.installed_plugins.lock();
    if (!held) return std::unexpected(fmt_app_error(lock_poisoned_error(std::move(held.error()))));
    for (const auto& [id, p] : **held) {
      if (!p.enabled || !p.manifest.backend) continue;
      const auto& hooks = p.manifest.backend->hooks;
      if (std::find(hooks.begin(), hooks.end(), hook) == hooks.end()) continue;
      // The record is copied so that the registry lock can end with this block; no plug-in runs
      // while it is held.
      chain.push_back(p);
    }
  }
  // The run order is that of the install folders; equal paths would keep the order the registry
  // gave.
  std::stable_sort(chain.begin(), chain.end(), [](const auto& a, const auto& b) {
    return a.install_dir.compare(b.install_dir) < 0;
  });

  std::string payload = plugin_payload_text(input);
  for (const InstalledPlugin& p : chain) {
    const std::string& id = p.manifest.id;
    if (auto ready = instantiate_plugin(state, p, library_root); !ready) {
      log_warn(kPluginTarget, fmt::format("[plugin] 插件 {} 声明了钩子 {} "
                                          "但编译/校验失败，跳过（不影响其它插件与本次操作）：{}",
                                          id, hook, ready.error()));
      // The payload is left as it was, so the next plug-in receives the output of the last one
      // that ran.
      continue;
    }
    if (auto ready = instantiate_plugin(state, p, library_root); !ready) {
      return std::unexpected(std::move(ready.error()));
    }
    const std::string export_name = hook_export_name(hook);
    const PluginCacheKey key = plugin_cache_key(id, library_root);
    std::shared_ptr<PluginInstance> instance;
    // Copying the shared pointer inside the callback keeps the instance alive after the cache's
    // lock is released. The callback's `p` is the cached pointer, not the plug-in of the loop.
    state.instance_cache.read(key, [&](const std::shared_ptr<PluginInstance>& p) { instance = p; });
    // An eviction on another thread between the preparation and this read leaves the pointer
    // empty.
    if (!instance) {
      return std::unexpected(
          plugin_failure_text(kPluginTrap, fmt::format("插件 {} 编译缓存丢失", id)));
    }
    wasm_runtime::CallOutcome out;
    {
      // The clock is restarted only under this lock. A restart before it would reset the clock of
      // a call still running on the same instance.
      std::lock_guard one_call(instance->calls);
      instance->context.clock->restart();
      out = instance->runtime->call(export_name, payload);
    }
    // An instance stopped halfway (a trap, the time limit, a host function's error) may have
    // left its allocator or globals mid-update: the next use builds a fresh one instead, unless
    // the cache holds another one by now.
    if (!out.ok && out.interrupted) {
      if (auto entry = state.instance_cache.lock(key); entry && **entry == instance) entry->erase();
    }
    if (!out.ok) {
      // The code is chosen by a case-sensitive search in the error text, so "a Timeout here"
      // counts as a trap.
      if (out.error.find("timeout") != std::string::npos) {
        return std::unexpected(plugin_failure_text(
            kPluginTimeout,
            fmt::format("插件 {} 调用 {} 超时（超过 5s）：{}", id, export_name, out.error)));
      }
      return std::unexpected(plugin_failure_text(
          kPluginTrap, fmt::format("插件 {} 调用 {} 失败：{}", id, export_name, out.error)));
    }
    // Named as the plug-ins tab shows it, with the id beside a name that differs from it.
    if (rewriters && out.output != payload) {
      const std::string& name = p.manifest.name;
      rewriters->push_back(name.empty() || name == id ? id : fmt::format("{}（{}）", name, id));
    }
    // The payload is replaced only now, because the comparison above needs the text this plug-in
    // was handed.
    payload = std::move(out.output);
  }
  // Outputs are parsed once, after the last plug-in. An earlier output goes to its successor
  // unparsed, which is why this error names no plug-in.
  auto value = json::parse(payload);
  if (!value) {
    return std::unexpected(
        plugin_failure_text(kPluginTrap, "插件返回值不是合法 JSON：" + value.error().text()));
  }
  return std::move(*value);
}

void evict_plugin_caches(PluginState& state, std::string_view id) {
  // The whole cache is searched because only the id is given, while the entries are keyed by
  // library root as well.
  state.instance_cache.erase_if([&](const PluginCacheKey& k, const auto&) { return k.id == id; });
  state.failure_cache.erase_if([&](const PluginCacheKey& k, const auto&) { return k.id == id; });
}

std::expected<std::string, std::string> run_plugin_text_hook(
    PluginState& state, std::string_view hook, std::string_view library_root, json::Value input,
    std::string_view field, std::vector<std::string>* rewriters) {
  auto out = call_plugin_export(state, hook, library_root, std::move(input), rewriters);
  if (!out) return std::unexpected(std::move(out.error()));
  // A member of another type counts as missing: {"content":5} gives the same error as {}.
  if (const json::Value* v = out->find(field); v && v->is_string()) return v->as_string();
  return std::unexpected(
      plugin_failure_text(kPluginTrap, fmt::format("插件返回值缺少 {} 字段", field)));
}

}  // namespace kovrin::app
