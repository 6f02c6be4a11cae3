// Fuzzes the plug-in runtime with one arbitrary module: loading, checking, rewriting and
// instantiating it, then calling each export the ABI can call, under a short time limit. Nothing
// may crash or abort; what the rewrite accepts must be a module the rewrite accepts again, and
// every refusal must say why.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "app/wasm_runtime/wasm_runtime.hpp"
#include "fuzz/fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kovrin::wasm_runtime;
  const std::vector<std::uint8_t> bytes(data, data + size);
  Limits limits;
  limits.time_limit_ms = 50;

  const RewriteOutcome rewritten = rewrite_module(bytes, limits);
  if (!rewritten.ok) {
    KOVRIN_FUZZ_CHECK(!rewritten.error.empty());
  } else {
    const RewriteOutcome again = rewrite_module(rewritten.module, limits);
    KOVRIN_FUZZ_CHECK(again.ok);
  }

  std::vector<HostFunction> hosts;
  hosts.push_back({"echo", 1, true, [](const std::vector<std::string>& args) {
                     return HostReply{true, args.at(0), {}};
                   }});
  hosts.push_back({"refuse", 0, false, [](const std::vector<std::string>&) {
                     return HostReply{false, {}, "E-FUZZ: refused"};
                   }});
  std::string error;
  auto instance = Instance::create(bytes, limits, std::move(hosts), &error);
  if (!instance) {
    KOVRIN_FUZZ_CHECK(!error.empty());
    return 0;
  }
  int calls = 0;
  for (const ExportInfo& e : instance->exports()) {
    if (!e.is_function || ++calls > 4) continue;
    const CallOutcome out = instance->call(e.name, "{\"content\":\"x\"}");
    KOVRIN_FUZZ_CHECK(out.ok || !out.error.empty());
  }
  return 0;
}
