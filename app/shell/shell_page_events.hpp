// Events between the back end and the pages: the back end's events from any thread
// (ShellEvents, the shell's app handle), the pages' subscriptions ("plugin:event|listen",
// "…|unlisten") and the events a page emits ("plugin:event|emit", "…|emit_to"). An event
// reaches a page only while that page listens for its name.
//
//   deliver_event(impl, "main", "kovrin://drag-drop", payload_text);  // main thread
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "app/dispatch/command_call.hpp"
#include "app/event_auth/event_auth.hpp"
#include "app/shell/shell.hpp"
#include "base/json/value.hpp"

namespace kovrin::shell::internal {

struct BridgeCore;
struct ShellWindow;

// Events from the back end, from any thread.
class ShellEvents final : public app::AppHandle {
 public:
  explicit ShellEvents(std::shared_ptr<BridgeCore> core) : core_(std::move(core)) {}
  std::expected<void, std::string> emit_to(std::string_view window_label,
                                           std::string_view event_name,
                                           const json::Value& payload) override;

 private:
  std::shared_ptr<BridgeCore> core_;
};

// Hands an event (its payload as JSON text) to the page of `label` when that page listens for
// it. Main thread only.
void deliver_event(Shell::Impl& impl, std::string_view label, const std::string& event,
                   const std::string& payload);

// True for the event commands of the pages ("plugin:event|…").
bool is_event_command(std::string_view key) noexcept;
// Answers the event command `key` of `w`'s page (it passed the access check).
void answer_event_command(Shell::Impl& impl, ShellWindow& w, std::string_view key,
                          const json::Value& args,
                          const std::shared_ptr<app::Responder>& responder);

}  // namespace kovrin::shell::internal
