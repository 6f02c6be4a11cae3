// Application events to the web interface. Every event payload is a JSON object stamped with
// the process's event nonce under "__nonce"; the interface obtains the same nonce through the
// `event_nonce` command and drops events that do not carry it. Events go to the window
// labelled "main" only, and only through emit_app_event.
//
//   kovrin::app::emit_app_event(app, "import://progress", json::Object{{"done", 3}});
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

#include "app/error/app_error.hpp"
#include "base/json/value.hpp"

namespace kovrin::app {

// The window shell as event senders see it.
class AppHandle {
 public:
  virtual ~AppHandle() = default;
  // Sends the event to the window with the given label; the shell's failure text if it cannot.
  virtual std::expected<void, std::string> emit_to(std::string_view window_label,
                                                   std::string_view event_name,
                                                   const json::Value& payload) = 0;
};

// The event nonce: 64 lower-case hexadecimal digits of 32 bytes from the operating system's
// random source, made on first use (once, even when several threads ask at the same time) and
// unchanged until the process ends. When the random source fails the process stops: events
// are never sent with a weaker nonce.
const std::string& EVENT_NONCE();

// The `event_nonce` command (no arguments): the nonce as a JSON string, creating it when no
// event has been sent yet. Stops the process as EVENT_NONCE does when it cannot be made.
json::Value event_nonce();

// Sends one event: a payload with no JSON text form, or one that is not an object, is dropped
// with a warning; otherwise "__nonce" is set (replacing any member of that name) and the event
// goes to the window "main". A failure of the shell to deliver is dropped silently.
void emit_app_event(AppHandle& app, std::string_view event_name, json::Value payload);

namespace internal {
using RandomSource = std::function<std::expected<std::string, std::error_code>(std::size_t)>;
// The nonce text from `source`, or the fatal message when the source fails.
std::expected<std::string, std::string> make_event_nonce(const RandomSource& source);
}  // namespace internal

}  // namespace kovrin::app
