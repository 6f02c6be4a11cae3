// The caches of plug-in instances: ready instances, and the error texts of preparations that
// failed, both by (plug-in id, library root), with library roots compared component by
// component ("/lib", "/lib/" and "/lib//" are one key).
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/plugin_host/host_context.hpp"
#include "app/wasm_runtime/wasm_runtime.hpp"
#include "base/sharded_map.hpp"

namespace kovrin::app {

struct PluginCacheKey {
  std::string id;
  // The library root's components: empty ones (a trailing or doubled separator) and "." ones
  // after the first are left out.
  std::vector<std::string> root;
  friend bool operator==(const PluginCacheKey&, const PluginCacheKey&) = default;
};

struct PluginCacheKeyHash {
  std::size_t operator()(const PluginCacheKey& key) const noexcept;
};

PluginCacheKey plugin_cache_key(std::string_view id, std::string_view library_root);

// A ready instance: the runtime's instance with its host functions bound, and a copy of their
// context whose clock is the cell the host functions read. A call holds `calls` (one call at a
// time per instance) and its own reference, never the cache's stripe: listing, switching off,
// reinstalling or removing the plug-in meanwhile drops the cache's reference and goes on, and
// the running call ends on the instance it started with.
struct PluginInstance {
  std::unique_ptr<wasm_runtime::Instance> runtime;
  HostContext context;
  std::mutex calls;
};

using PluginInstanceCache =
    ShardedMap<PluginCacheKey, std::shared_ptr<PluginInstance>, PluginCacheKeyHash>;
using PluginFailureCache = ShardedMap<PluginCacheKey, std::string, PluginCacheKeyHash>;

}  // namespace kovrin::app
