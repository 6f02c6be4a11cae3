#include "app/plugin_host/host_context.hpp"

#include <utility>

namespace kovrin::app {

HostContext make_host_context(const std::filesystem::path& plugins_dir, const std::string& id,
                              const std::string& library_root,
                              std::vector<std::string> permissions) {
  HostContext ctx;
  ctx.lib_path = library_root;
  ctx.kv_path = plugins_dir / id / "kv.sqlite";
  ctx.permissions = std::move(permissions);
  ctx.clock = std::make_shared<HostClock>(std::chrono::steady_clock::now());
  return ctx;
}

std::vector<wasm_runtime::HostFunction> build_host_functions(HostContext context) {
  // The seven functions (kv_get, kv_set, log, question_get, question_search, question_save,
  // net_fetch) are bound here, over one cell holding the context; none is offered yet, so a
  // module that imports one fails to link and its plug-in is reported as not preparable.
  (void)context;
  return {};
}

}  // namespace kovrin::app
