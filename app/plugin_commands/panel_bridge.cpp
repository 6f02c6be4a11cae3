/*
 * Answers a plug-in panel's calls and builds the address of its entry page. A call enters at
 * panel_invoke, which checks developer mode, the plug-in's record, its grants and the size of the
 * params, in that order, before run_method picks the host function by name. Inside, failures
 * travel as text and become an AppError on the way out; a reply travels as JSON text and is parsed
 * last. Neither entry point keeps state of its own: each call looks the plug-in up in PluginState
 * again.
 */
#include "app/plugin_commands/panel_bridge.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "app/app_manifest/app_manifest.hpp"
#include "app/plugin_commands/builtin_plugins.hpp"
#include "app/plugin_host/failure_codes.hpp"
#include "app/plugin_host/host_context.hpp"
#include "app/plugin_host/kv_store.hpp"
#include "app/plugin_host/net_fetch.hpp"
#include "app/plugin_host/question_functions.hpp"
#include "base/json/reader.hpp"
#include "base/json/writer.hpp"

namespace kovrin::app {
namespace {

AppError from_text(std::string text) { return app_error_from_message(std::move(text)); }

// Params that are no object, a missing field and a field of another type end alike: {"value":3} is
// refused for "value" just as {} is. An empty string passes.
std::expected<std::string, std::string> panel_param_str(const json::Value& params,
                                                        std::string_view field) {
  if (params.is_object()) {
    if (const json::Value* v = params.find(field); v && v->is_string()) return v->as_string();
  }
  return std::unexpected(
      plugin_failure_text(kPluginTrap, "参数缺少字符串字段 " + std::string(field)));
}

// The length of `value` as compact JSON, counted until it passes `limit` (escapes and the
// digits of numbers are counted short; the bound is on the bulk of the text).
std::size_t json_size_up_to(const json::Value& value, std::size_t limit) {
  std::size_t size = 0;
  // A stack of its own instead of recursion, so deep nesting does not use up the call stack here.
  // For {"key":"k"} the object counts 2+1, the key 3+3 and the string 1+2: 12, against 11
  // characters of text.
  std::vector<const json::Value*> pending{&value};
  while (!pending.empty() && size <= limit) {
    const json::Value* v = pending.back();
    pending.pop_back();
    if (v->is_string()) {
      size += v->as_string().size() + 2;
    } else if (v->is_array()) {
      size += 2 + v->as_array().size();
      for (const json::Value& e : v->as_array()) pending.push_back(&e);
    } else if (v->is_object()) {
      size += 2 + v->as_object().size();
      for (const json::Member& m : v->as_object()) {
        size += m.key.size() + 3;
        pending.push_back(&m.value);
      }
    } else {
      size += 5;
    }
  }
  return size;
}

std::string panel_params_text(const json::Value& params) {
  // A parsed value holds only finite numbers, which always have a text.
  return json::to_text(params).value_or("null");
}

// The host function's answer for the method, as JSON text.
std::expected<std::string, std::string> run_method(const HostContext& ctx, std::string_view method,
                                                   const json::Value& params) {
  if (method == "kv.get") {
    auto key = panel_param_str(params, "key");
    // The failure is returned as it came, since `key` already has this function's return type.
    if (!key) return key;
    return kv_get(ctx, *key);
  }
  if (method == "kv.set") {
    auto key = panel_param_str(params, "key");
    if (!key) return key;
    auto value = panel_param_str(params, "value");
    if (!value) return value;
    if (auto set = kv_set(ctx, *key, *value); !set) return std::unexpected(std::move(set.error()));
    return std::string("{}");
  }
  if (method == "net.fetch") {
    auto url = panel_param_str(params, "url");
    if (!url) return url;
    return net_fetch(ctx, *url);
  }
  if (method == "question.read") {
    auto qid = panel_param_str(params, "qid");
    if (!qid) return qid;
    return question_get(ctx, *qid);
  }
  // The search gets the whole params as text; no field of them is checked here.
  if (method == "question.search") return question_search(ctx, panel_params_text(params));
  if (method == "question.save") {
    auto qid = panel_param_str(params, "qid");
    if (!qid) return qid;
    auto content = panel_param_str(params, "content");
    if (!content) return content;
    if (auto saved = question_save(ctx, *qid, *content); !saved)
      return std::unexpected(std::move(saved.error()));
    return std::string("{}");
  }
  // Reached only with a grant named "unknown"; without one, panel_invoke has refused the name
  // already.
  return std::unexpected(
      plugin_failure_text(kPluginManifest, "未知的面板调用方法 " + std::string(method)));
}

}  // namespace

// The names here and in run_method must stay in step: a method added only there maps to "unknown"
// and is refused for want of a permission.
std::string_view panel_method_permission(std::string_view method) {
  if (method == "kv.get" || method == "kv.set") return kPermKvReadWrite;
  if (method == "net.fetch") return kPermNetFetch;
  if (method == "question.read" || method == "question.search") return kPermQuestionRead;
  if (method == "question.save") return kPermQuestionWrite;
  return "unknown";
}

std::expected<json::Value, AppError> panel_invoke(PluginState& state, const std::string& lib_path,
                                                  const std::string& id, const std::string& method,
                                                  const json::Value& params) {
  if (auto on = require_plugin_dev_mode(state); !on) return std::unexpected(std::move(on.error()));
  auto plugin = find_plugin_by_id(state, id);
  if (!plugin) return std::unexpected(from_text(std::move(plugin.error())));
  if (!plugin->enabled)
    return std::unexpected(plugin_error(kPluginNotFound, "插件 " + id + " 当前已禁用"));
  // A name outside the table is looked for among the grants as "unknown", so it normally ends as a
  // denied permission, not as an unknown method.
  const std::string_view needed = panel_method_permission(method);
  const auto& granted = plugin->authorized_permissions;
  if (std::find(granted.begin(), granted.end(), needed) == granted.end()) {
    return std::unexpected(
        plugin_error(kPluginPermDenied, "插件 " + id + " 未获得 " + method + " 所需权限"));
  }
  // Measured before run_method turns params into text or copies a field out of them.
  if (json_size_up_to(params, kPanelParamsMaxBytes) > kPanelParamsMaxBytes) {
    return std::unexpected(plugin_error(
        kPluginTrap, fmt::format("面板调用参数体积超出上限 {} 字节", kPanelParamsMaxBytes)));
  }
  HostContext ctx =
      make_host_context(state.plugins_dir, id, lib_path, plugin->authorized_permissions);
  auto text = run_method(ctx, method, params);
  if (!text) return std::unexpected(from_text(std::move(text.error())));
  // The host function has run by now, so a reply that does not parse is reported without undoing
  // what it did.
  auto value = json::parse(*text);
  if (!value) {
    return std::unexpected(plugin_error(kPluginTrap, "返回值解析失败：" + value.error().text()));
  }
  return std::move(*value);
}

std::expected<std::string, AppError> panel_entry_address(PluginState& state,
                                                         const std::string& id) {
  if (auto on = require_plugin_dev_mode(state); !on) return std::unexpected(std::move(on.error()));
  auto plugin = find_plugin_by_id(state, id);
  if (!plugin) return std::unexpected(from_text(std::move(plugin.error())));
  if (!plugin->manifest.panel)
    return std::unexpected(plugin_error(kPluginNotFound, "插件 " + id + " 没有 panel 声明"));
  std::string_view entry = plugin->manifest.panel->entry;
  while (!entry.empty() && entry.front() == '/') entry.remove_prefix(1);
  return custom_scheme_origin("plugin-panel") + "/" + id + "/" + std::string(entry);
}

}  // namespace kovrin::app
