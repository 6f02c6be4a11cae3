/*
 * Makes one random nonce per process and stamps it on outgoing events. The command and the sender
 * read it through the same function-local static, so whichever runs first creates it and the other
 * sees the same text. A payload is checked before it is stamped, and a rejected one never reaches
 * the window.
 */
#include "app/event_auth/event_auth.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "base/json/writer.hpp"
#include "base/log.hpp"
#include "base/random.hpp"
#include "base/text.hpp"

namespace kovrin::app {
namespace {

constexpr std::string_view kTarget = "kovrin_local_lib::event_auth";

}  // namespace

namespace internal {

std::expected<std::string, std::string> make_event_nonce(const RandomSource& source) {
  auto bytes = source(32);
  // A source that returns fewer or more bytes counts as failed too, so a successful result has
  // exactly 64 digits.
  if (!bytes || bytes->size() != 32)
    return std::unexpected(
        std::string("OS CSPRNG 不可用，无法生成事件认证 nonce——继续运行会静默关闭事件伪造防线"));
  return lower_hex(*bytes);
}

}  // namespace internal

const std::string& EVENT_NONCE() {
  static const std::string nonce = [] {
    auto n = internal::make_event_nonce(try_os_random_bytes);
    if (!n) {
      log_error(kTarget, n.error());
      std::fprintf(stderr, "%s\n", n.error().c_str());
      std::abort();
    }
    return std::move(*n);
  }();
  return nonce;
}

json::Value event_nonce() { return json::Value(EVENT_NONCE()); }

void emit_app_event(AppHandle& app, std::string_view event_name, json::Value payload) {
  if (!json::to_text(payload)) {
    log_warn(kTarget, fmt::format("[event_auth] 事件 {} payload 序列化失败，不投递", event_name));
    return;
  }
  if (!payload.is_object()) {
    log_warn(kTarget,
             fmt::format("[event_auth] 事件 {} 的 payload 不是 JSON 对象，无处注入 nonce，不投递",
                         event_name));
    return;
  }
  // A payload built with the member twice keeps no forged copy behind the real one.
  payload.set("__nonce", EVENT_NONCE());
  auto& members = payload.as_object();
  bool first = true;
  // The exchange yields true for the first "__nonce" and false from then on, so the member just
  // set stays and later duplicates go.
  std::erase_if(members, [&first](const json::Member& m) {
    if (m.key != "__nonce") return false;
    return !std::exchange(first, false);
  });
  (void)app.emit_to("main", event_name, payload);  // undeliverable events are lost by design
}

}  // namespace kovrin::app
