// The display-free half of the command bridge between a page and the shell: the relay script
// that lives in the page's isolated world, the reading of the relay's messages, the rules for
// events the pages emit, the event subscriptions of each web view and the single-use byte
// answers. The GTK half (shell_page_calls.cpp, shell_page_events.cpp) only moves text between
// WebKit and these functions.
//
//   auto call = read_relay_message(text, invoke_key);
//   if (!call) refuse(call.error());             // wrong key, not JSON, missing fields
//   else if (is_shell_command(call->cmd)) ...    // "plugin:" calls go through the access check
//
// Nothing here throws; refusals and errors are texts.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/value.hpp"

namespace kovrin::shell {

// The script world that holds the command channel and the relay, and the channel's name.
inline constexpr const char* kBridgeWorld = "kovrin-bridge";
inline constexpr const char* kBridgeChannel = "kovrinIpc";
// Where single-use byte answers are fetched from, on the application's scheme.
inline constexpr std::string_view kBytesPath = "/__ipc/bytes/";

// A fresh invoke key: 64 lower-case hexadecimal digits from the operating system's random
// source (the process stops when there is none, as for every secret).
std::string make_invoke_key();

// The relay's source with `key` inside. It answers only window.postMessage calls of the top
// frame itself, marks the document (data-kovrin-shell="1") and defines the entries that
// event_delivery_script and kAnswerBody call.
//
// Answers come back as scripts run in the bridge world, never as the script message's reply
// value: WebKit builds a reply value into its own shared script context, which it drops after a
// few idle seconds, and a value of any other context (one of the shell's own, or the dropped
// one kept alive by an answer that came later) corrupts the window process's heap once that
// context goes. The message's reply only carries refusals, as an error message.
std::string relay_script(std::string_view key);

// The script the shell runs in the bridge world to hand one event to the page.
std::string event_delivery_script(std::string_view event, std::string_view payload_text);

// The function body the shell calls in the bridge world to settle call `call` of the document
// `doc` (the relay's own token, so an answer for a document that has gone is dropped by its
// successor) with `ok` (1 or 0) and the value's JSON text `value`, all four passed as arguments.
// One body for every answer: a script with the answer written into its source would be a new source
// each time, and the web process keeps the sources it ran.
inline constexpr std::string_view kAnswerBody = "__kovrinAnswer(doc, call, ok === 1, value)";

// One call as the relay forwards it.
struct RelayCall {
  std::string cmd;
  std::string args;        // JSON text of the arguments object
  std::string href;        // the calling document's address, as the relay read it
  std::string doc;         // the relay's token for its document: 32 lower-case hexadecimal digits
  std::uint64_t call = 0;  // the relay's number for the call, from 1
};

// Reads the relay's message (JSON text {key, cmd, args, href, doc, call}). Fails with the
// reason for the log when it is not that shape or the key differs (compared in constant time).
std::expected<RelayCall, std::string> read_relay_message(std::string_view text,
                                                         std::string_view key);

// The arguments of a call (the relay's JSON text), read with repeated keys refused at any
// depth: which copy of a repeated key counts is a guess no reader of the call should make, and
// the interface's own calls never repeat one. Fails with the answer the page receives,
// "invalid args for command <cmd>: <the reader's error>", e.g. "… duplicate field `libPath` at
// line 1 column 24".
std::expected<json::Value, std::string> read_command_args(std::string_view cmd,
                                                          std::string_view text);

// True for the shell's own commands ("plugin:<module>|<command>").
bool is_shell_command(std::string_view cmd) noexcept;

// "Command <name> not found", as a JSON string value: the answer to an application command
// without a row and to a granted shell command this platform does not provide, so the page
// tells an absent feature from a failing one by this one value.
json::Value command_not_found(std::string_view name);

// Event names: letters, digits and "-", "/", ":", "_", not empty.
bool valid_event_name(std::string_view name) noexcept;

// An event a page asked the shell to send.
struct EmitRequest {
  std::string event;
  json::Value payload;
  std::optional<std::string> target;  // emit_to: the window label
};

// Reads the arguments of "plugin:event|emit" ({event, payload}) or, with `to`, of
// "plugin:event|emit_to" ({target, event, payload}; target a label or {label}). The main window
// may emit any valid name. Any other window may emit only "import-web-result", with an object
// payload whose "label" the shell sets to the sender's real label. Fails with the text the
// page receives.
std::expected<EmitRequest, std::string> read_emit_request(std::string_view window_label,
                                                          const json::Value& args, bool to);

// The shell's own event of files dragged onto the main view (it carries no nonce).
inline constexpr const char* kDragDropEvent = "kovrin://drag-drop";
// Its payload: {type: "enter"|"over"|"leave"|"drop", paths: [...], position: {x, y}}.
json::Value drag_drop_payload(std::string_view type, const std::vector<std::string>& paths, int x,
                              int y);

// The event subscriptions of every web view: ids count from 1 per process. Main thread only.
class ListenerTable {
 public:
  std::uint64_t listen(const std::string& view, const std::string& event);
  // False when the id was not listening to that event of that view.
  bool unlisten(const std::string& view, const std::string& event, std::uint64_t id);
  bool listens(const std::string& view, const std::string& event) const;
  // A page that goes away takes its subscriptions with it.
  void clear_view(const std::string& view);

 private:
  std::map<std::pair<std::string, std::string>, std::set<std::uint64_t>> listeners_;
  std::uint64_t next_ = 1;
};

// Byte answers waiting for their single fetch. Any thread. An answer not fetched within
// `ttl` is dropped when the next one is added.
class ByteAnswers {
 public:
  explicit ByteAnswers(std::chrono::steady_clock::duration ttl = std::chrono::minutes(5))
      : ttl_(ttl) {}
  // Stores `bytes` and returns the path to fetch them from (kBytesPath + token).
  std::string add(std::string bytes);
  // The bytes of `path`, removed on the way out; nothing for an unknown or used path.
  std::optional<std::string> take(std::string_view path);

 private:
  struct Entry {
    std::string bytes;
    std::chrono::steady_clock::time_point added;
  };
  std::mutex mu_;
  std::map<std::string, Entry, std::less<>> entries_;
  std::chrono::steady_clock::duration ttl_;
};

}  // namespace kovrin::shell
