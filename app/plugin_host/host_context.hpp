// The context every plug-in host function works on, the seven functions as a plug-in imports
// them, the permission rule and the host-call time budget.
//
//   HostContext ctx = kovrin::app::make_host_context(plugins_dir, "a-plug", lib_root, perms);
//   HostCallClockRef clock = ctx.clock;          // kept by the instance, restarted per call
//   auto hosts = kovrin::app::build_host_functions(std::move(ctx));
//   ... wasm_runtime::Instance::create(bytes, limits, std::move(hosts), &error) ...
//   clock->restart();                            // an export call begins
//
// Every operation (kv_get, kv_set, log, question_get, question_search, question_save,
// net_fetch) takes the context and plain texts and gives a text, nothing, or an error text
// "CODE: message", so the plug-in panel bridge calls them without the runtime. Each one first
// checks the budget, then (all but log) its permission, before it reads its arguments.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/wasm_runtime/wasm_runtime.hpp"
#include "base/poison_mutex.hpp"

namespace kovrin::app {

// The permission names a plug-in may be granted; compared byte for byte.
inline constexpr std::string_view kPermKvReadWrite = "kv.readwrite";
inline constexpr std::string_view kPermQuestionRead = "question.read";
inline constexpr std::string_view kPermQuestionWrite = "question.write";
inline constexpr std::string_view kPermNetFetch = "net.fetch";

// How long after an export call began a plug-in may still start a host function.
inline constexpr std::chrono::seconds kHostCallBudget{30};

// The start of the host-call budget: one per instance, shared by its host functions (through
// the context) and by the instance itself, which restarts it when an export call begins
// without taking the context's lock. Its instant has a lock of its own.
class HostCallClock {
 public:
  using Now = std::function<std::chrono::steady_clock::time_point()>;

  // Reads the time from `now` (the steady clock unless a test gives its own) and starts at
  // once.
  explicit HostCallClock(Now now = [] { return std::chrono::steady_clock::now(); });

  // Starts the budget again from now.
  void restart();

  // The time since the last start; none when the lock is poisoned.
  std::optional<std::chrono::nanoseconds> elapsed();

 private:
  Now now_;
  PoisonMutex<std::chrono::steady_clock::time_point> start_;
};
using HostCallClockRef = std::shared_ptr<HostCallClock>;

struct HostContext {
  std::string lib_path;                  // the library the question functions work on
  std::filesystem::path kv_path;         // <plugins>/<id>/kv.sqlite; its folder holds plugin.log
  std::vector<std::string> permissions;  // the names the user granted
  HostCallClockRef clock;                // never null in a context made here
};

// Joins the plug-ins folder, the id and "kv.sqlite", copies the library root, takes the
// permissions over and starts a fresh clock. Touches nothing on disk.
HostContext make_host_context(const std::filesystem::path& plugins_dir, std::string_view plugin_id,
                              std::string_view lib_root, std::vector<std::string> permissions);

// The seven host functions in their registration order (kv_get, kv_set, log, question_get,
// question_search, question_save, net_fetch), all sharing the context behind one lock. A
// function runs its operation under that lock; its error text ends the plug-in's call.
std::vector<wasm_runtime::HostFunction> build_host_functions(HostContext context);

// Nothing while at most 30 s have passed since the clock's start (a poisoned clock passes
// too); otherwise "E-PLUGIN-TIMEOUT: 本次插件调用累计 host function 耗时 31.25s 超出预算 30s，
// 拒绝继续发起新的 host function 调用".
std::expected<void, std::string> check_host_call_budget(const HostCallClockRef& clock);

// Nothing when `permission` is among the context's, else
// "E-PLUGIN-PERM-DENIED: <function> 需要 <permission> 权限".
std::expected<void, std::string> check_host_permission(const HostContext& context,
                                                       std::string_view function,
                                                       std::string_view permission);

// A duration as the budget text writes it: whole seconds, the fraction to the nanosecond
// without trailing zeros, "s" ("30s", "30.5s", "31.000000001s").
std::string format_budget_seconds(std::chrono::nanoseconds d);

}  // namespace kovrin::app
