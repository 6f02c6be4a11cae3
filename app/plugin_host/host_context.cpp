/*
 * Builds the functions a plug-in calls on its host and the checks their operations share. One
 * context goes behind a poisoning mutex that the bound functions own jointly; a call takes that
 * lock, runs its operation and turns the outcome, or an escaped exception, into a reply. The time
 * budget lives in a clock with its own lock, so an instance can restart it while an operation
 * still holds the context. Budget and permission refusals are plain error texts, which operations
 * return before doing any work.
 */
#include "app/plugin_host/host_context.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <utility>

#include "app/plugin_host/failure_codes.hpp"
#include "app/plugin_host/kv_store.hpp"
#include "app/plugin_host/net_fetch.hpp"
#include "app/plugin_host/plugin_log.hpp"
#include "app/plugin_host/question_functions.hpp"

namespace kovrin::app {

// start_ is initialised by calling now_, so now_ has to stay declared before it in the class.
HostCallClock::HostCallClock(Now now) : now_(std::move(now)), start_(now_()) {}

void HostCallClock::restart() {
  auto held = start_.lock();
  // A poisoned instant is restarted all the same: the budget check skips it anyway.
  auto& guard = held ? *held : held.error().guard;
  *guard = now_();
}

// Measured afresh on each call, so the budget covers everything since the last restart, including
// the plug-in's own running time between host calls.
std::optional<std::chrono::nanoseconds> HostCallClock::elapsed() {
  auto held = start_.lock();
  if (!held) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(now_() - **held);
}

HostContext make_host_context(const std::filesystem::path& plugins_dir, std::string_view plugin_id,
                              std::string_view lib_root, std::vector<std::string> permissions) {
  return HostContext{
      .lib_path = std::string(lib_root),
      .kv_path = plugins_dir / std::string(plugin_id) / "kv.sqlite",
      .permissions = std::move(permissions),
      .clock = std::make_shared<HostCallClock>(),
  };
}

std::string format_budget_seconds(std::chrono::nanoseconds d) {
  const auto total = d.count();
  const auto whole = total / 1'000'000'000;
  // For 31.25 s, whole is 31 and frac is 250000000, which trims to "25". A negative duration has a
  // remainder of zero or less and so prints whole seconds only.
  auto frac = total % 1'000'000'000;
  if (frac <= 0) return fmt::format("{}s", whole);
  // Padding to nine digits keeps the leading zeros: 1 ns becomes "000000001", not "1". Since frac
  // is above zero here, some digit is not '0' and the trimming loop stops before the string is
  // empty.
  std::string digits = fmt::format("{:09}", frac);
  while (digits.back() == '0') digits.pop_back();
  return fmt::format("{}.{}s", whole, digits);
}

std::expected<void, std::string> check_host_call_budget(const HostCallClockRef& clock) {
  // A context without a clock has no budget, so its calls pass.
  if (!clock) return {};
  const auto elapsed = clock->elapsed();
  // The limit itself is still allowed: exactly 30 s passes, 30 s and 1 ns is refused.
  if (!elapsed || *elapsed <= kHostCallBudget) return {};
  return std::unexpected(plugin_failure_text(
      kPluginTimeout,
      fmt::format("本次插件调用累计 host function 耗时 {} 超出预算 {}，"
                  "拒绝继续发起新的 host function 调用",
                  format_budget_seconds(*elapsed), format_budget_seconds(kHostCallBudget))));
}

std::expected<void, std::string> check_host_permission(const HostContext& context,
                                                       std::string_view function,
                                                       std::string_view permission) {
  if (std::ranges::find(context.permissions, permission) != context.permissions.end()) return {};
  return std::unexpected(
      plugin_failure_text(kPluginPermDenied, fmt::format("{} 需要 {} 权限", function, permission)));
}

namespace {

using ContextCell = std::shared_ptr<PoisonMutex<HostContext>>;
using Args = std::vector<std::string>;

wasm_runtime::HostReply fail(std::string text) {
  return {.ok = false, .result = {}, .error = std::move(text)};
}

wasm_runtime::HostReply reply(std::expected<std::string, std::string> r) {
  if (!r) return fail(std::move(r.error()));
  return {.ok = true, .result = std::move(*r), .error = {}};
}

// A default HostReply stands for success with no result, which suits the functions registered with
// has_result false.
wasm_runtime::HostReply reply(std::expected<void, std::string> r) {
  if (!r) return fail(std::move(r.error()));
  return {};
}

// The entry point of one host function: the operation runs with the context locked. A failure
// that escapes an operation poisons the lock, and every later call of the instance reports it.
template <class Op>
wasm_runtime::HostFunction bind_host_function(const ContextCell& cell, std::string name,
                                              std::uint32_t params, bool has_result, Op op) {
  return {
      .name = name,
      .param_count = params,
      .has_result = has_result,
      .call = [cell, name, op = std::move(op)](const Args& args) -> wasm_runtime::HostReply {
        // The guard is declared inside the try so that it unwinds with the exception, before a
        // handler runs; held outside, it would be released only after the exception had been dealt
        // with. The handlers turn what was thrown into an error text, so no exception from an
        // operation leaves the call.
        try {
          auto held = cell->lock();
          if (!held)
            return fail(plugin_failure_text(
                kPluginIo, fmt::format("{} 无法执行：插件的 host 上下文锁已被污染（{}）", name,
                                       kPoisonedLockText)));
          // The operation's return type picks the reply overload: a text becomes the result, void
          // gives an empty success.
          return reply(op(**held, args));
        } catch (const std::exception& e) {
          return fail(
              plugin_failure_text(kPluginIo, fmt::format("{} 异常终止：{}", name, e.what())));
        } catch (...) {
          return fail(plugin_failure_text(kPluginIo, fmt::format("{} 异常终止", name)));
        }
      },
  };
}

}  // namespace

std::vector<wasm_runtime::HostFunction> build_host_functions(HostContext context) {
  // Each function holds a reference to this cell, so the context lives as long as the last of
  // them, and one poisoned lock disables them all.
  auto cell = std::make_shared<PoisonMutex<HostContext>>(std::move(context));
  std::vector<wasm_runtime::HostFunction> fns;
  // The lambdas index their arguments unchecked, so each registered parameter count must cover the
  // highest index its lambda reads.
  fns.push_back(
      bind_host_function(cell, "kv_get", 1, true,
                         [](const HostContext& c, const Args& a) { return kv_get(c, a[0]); }));
  fns.push_back(bind_host_function(
      cell, "kv_set", 2, false,
      [](const HostContext& c, const Args& a) { return kv_set(c, a[0], a[1]); }));
  fns.push_back(bind_host_function(cell, "log", 2, false, [](const HostContext& c, const Args& a) {
    return log(c, a[0], a[1]);
  }));
  fns.push_back(bind_host_function(
      cell, "question_get", 1, true,
      [](const HostContext& c, const Args& a) { return question_get(c, a[0]); }));
  fns.push_back(bind_host_function(
      cell, "question_search", 1, true,
      [](const HostContext& c, const Args& a) { return question_search(c, a[0]); }));
  fns.push_back(bind_host_function(
      cell, "question_save", 2, false,
      [](const HostContext& c, const Args& a) { return question_save(c, a[0], a[1]); }));
  fns.push_back(
      bind_host_function(cell, "net_fetch", 1, true,
                         [](const HostContext& c, const Args& a) { return net_fetch(c, a[0]); }));
  return fns;
}

}  // namespace kovrin::app
