/*
 * Turns calls, answers and events into script text for the page and reads what comes back from it.
 * The key from make_invoke_key is written into relay_script, returns inside every relayed message
 * and is compared in read_relay_message, so both must be given the same one. A call's arguments
 * stay JSON text until read_command_args parses them. Events take another path: read_emit_request
 * checks what a page wants sent, and event_delivery_script writes the call that hands an event
 * over. These functions keep no state; ListenerTable and ByteAnswers do, and of the two only
 * ByteAnswers locks.
 */
#include "app/shell/bridge.hpp"

#include <fmt/format.h>

#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "base/random.hpp"
#include "base/text.hpp"

namespace kovrin::shell {
namespace {

// The result includes the surrounding quotes and serves as a JavaScript string literal, so a text
// placed in a script cannot end its literal early: a"b becomes "a\"b".
std::string quoted(std::string_view s) {
  std::string out;
  json::append_quoted(out, s);
  return out;
}

// Collects the differing bits of every byte pair instead of stopping at the first difference, so
// the time taken does not tell how many leading characters matched. Only a wrong length returns
// early, and the length of a key is no secret.
bool same_in_constant_time(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

// Compared with window labels, while the next constant is compared with event names. The closing
// hyphen counts: "import-web-k1" matches, "import-web" does not.
constexpr std::string_view kImportWebPrefix = "import-web-";
constexpr std::string_view kImportWebResult = "import-web-result";

}  // namespace

// Each call draws a new key, so the caller has to keep the result for as long as the relay made
// with it is in use.
std::string make_invoke_key() { return lower_hex(os_random_bytes(32)); }

// The source is a fmt format string: every brace of the script is doubled, and only {key} and
// {channel} are filled in. The page's ids are its own and may repeat, so the relay counts calls
// itself and maps back: page id 5 sent as the third call travels as call 3, and the answer to 3 is
// posted with id 5. Refusal and answer both remove the entry from `pending`, so whichever comes
// first settles the call and the other does nothing.
std::string relay_script(std::string_view key) {
  // The key lives only in this closure of the isolated world; the page's scripts cannot read
  // it, and messages of sub-frames (another source than this window, or events made up by
  // script) get no answer.
  return fmt::format(R"JS((() => {{
  const key = {key};
  const channel = window.webkit.messageHandlers[{channel}];
  const answer = (id, ok, value) =>
    window.postMessage({{ kovrinIpc: 1, type: "reply", id, ok, value }}, "*");
  const doc = Array.from(crypto.getRandomValues(new Uint8Array(16)),
                         (b) => b.toString(16).padStart(2, "0")).join("");
  const pending = new Map();
  let calls = 0;
  if (document.documentElement) document.documentElement.dataset.kovrinShell = "1";
  window.addEventListener("message", (e) => {{
    // Only real messages of this window: a same-origin frame can make up an event with
    // this window as its source, but not a trusted one.
    if (!e.isTrusted || e.source !== window) return;
    const d = e.data;
    if (!d || typeof d !== "object" || d.kovrinIpc !== 1 || d.type !== "invoke") return;
    if (typeof d.id !== "number") return;
    if (typeof d.cmd !== "string" || typeof d.args !== "string") {{
      answer(d.id, false, JSON.stringify("malformed call: cmd and args must be strings"));
      return;
    }}
    const call = ++calls;
    // Registered first: a command that answers at once does so before the message returns.
    pending.set(call, d.id);
    const refused = (err) => {{
      if (!pending.delete(call)) return;
      answer(d.id, false, JSON.stringify(String((err && err.message) || err)));
    }};
    channel.postMessage(JSON.stringify({{ key, cmd: d.cmd, args: d.args, href: location.href,
                                          doc, call }}))
      .then(() => {{}}, refused);
  }});
  globalThis.__kovrinAnswer = (forDoc, call, ok, value) => {{
    if (forDoc !== doc || !pending.has(call)) return;
    const id = pending.get(call);
    pending.delete(call);
    answer(id, ok, value);
  }};
  globalThis.__kovrinDeliver = (event, payload) =>
    window.postMessage({{ kovrinIpc: 1, type: "event", event, payload }}, "*");
}})();
)JS",
                     fmt::arg("key", quoted(key)), fmt::arg("channel", quoted(kBridgeChannel)));
}

// The payload is JSON text quoted once more, so the page receives a string it still has to parse:
// {"t":1} is passed as "{\"t\":1}".
std::string event_delivery_script(std::string_view event, std::string_view payload_text) {
  return "__kovrinDeliver(" + quoted(event) + "," + quoted(payload_text) + ")";
}

// The checks run in a fixed order and the first failure is reported. The key comes before the
// other fields, so a message without the right key learns nothing about what else is wrong with
// it.
std::expected<RelayCall, std::string> read_relay_message(std::string_view text,
                                                         std::string_view key) {
  auto v = json::parse(text);
  if (!v) return std::unexpected("not JSON: " + v.error().text());
  const json::Value* k = v->find("key");
  const json::Value* cmd = v->find("cmd");
  const json::Value* args = v->find("args");
  const json::Value* href = v->find("href");
  const json::Value* doc = v->find("doc");
  const json::Value* call = v->find("call");
  if (!k || !k->is_string()) return std::unexpected(std::string("no invoke key"));
  if (!same_in_constant_time(k->as_string(), key))
    return std::unexpected(std::string("wrong invoke key"));
  if (!cmd || !cmd->is_string() || !args || !args->is_string() || !href || !href->is_string())
    return std::unexpected(std::string("cmd, args and href must be strings"));
  // The token goes back into a script: exactly the relay's shape, nothing else.
  if (!doc || !doc->is_string() || doc->as_string().size() != 32 ||
      doc->as_string().find_first_not_of("0123456789abcdef") != std::string::npos)
    return std::unexpected(std::string("doc must be 32 hexadecimal digits"));
  // The number's kind is tested before as_uint reads it: -3, 1.5 and "7" are of other kinds. Zero
  // is refused because the relay increments its counter before the first use.
  if (!call || call->kind() != json::ValueKind::unsigned_integer || call->as_uint() == 0)
    return std::unexpected(std::string("call must be a positive integer"));
  return RelayCall{cmd->as_string(), args->as_string(), href->as_string(), doc->as_string(),
                   call->as_uint()};
}

std::expected<json::Value, std::string> read_command_args(std::string_view cmd,
                                                          std::string_view text) {
  // Stricter than the parse of the relay's own message, which does not ask for repeated keys to be
  // refused.
  auto args = json::parse(text, json::RepeatedKey::refuse);
  if (!args)
    return std::unexpected(
        fmt::format("invalid args for command {}: {}", cmd, args.error().text()));
  return std::move(*args);
}

bool is_shell_command(std::string_view cmd) noexcept { return cmd.starts_with("plugin:"); }

json::Value command_not_found(std::string_view name) {
  return json::Value(fmt::format("Command {} not found", name));
}

// The ranges are spelled out in ASCII, so the result does not depend on the locale, and the bytes
// of a UTF-8 character such as those of "事件" fall outside all of them.
bool valid_event_name(std::string_view name) noexcept {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::expected<EmitRequest, std::string> read_emit_request(std::string_view window_label,
                                                          const json::Value& args, bool to) {
  const json::Value* event = args.find("event");
  if (!event || !event->is_string() || !valid_event_name(event->as_string()))
    return std::unexpected(std::string("事件名无效：只能含字母、数字和 - / : _"));
  EmitRequest r;
  r.event = event->as_string();
  // Without a payload the default value stays, which goes out as null.
  if (const json::Value* p = args.find("payload")) r.payload = *p;
  if (to) {
    const json::Value* t = args.find("target");
    // An object is replaced by its "label", so the one check below covers both forms and also an
    // object without a label.
    if (t && t->is_object()) t = t->find("label");
    if (!t || !t->is_string()) return std::unexpected(std::string("emit_to 缺少目标窗口标签"));
    r.target = t->as_string();
  }
  if (window_label == "main") return r;
  // Any other window is a hidden web-import window: it may report its result and nothing
  // else, and it cannot speak for another window.
  if (!window_label.starts_with(kImportWebPrefix) || r.event != kImportWebResult || r.target)
    return std::unexpected(fmt::format("窗口 {} 不能发送事件 {}", window_label, r.event));
  // Must come before the label is set, which needs an object to write into.
  if (!r.payload.is_object())
    return std::unexpected(std::string("import-web-result 的内容必须是对象"));
  // Overwrites a label the page put there itself; the other fields stay as sent.
  r.payload.set("label", std::string(window_label));
  return r;
}

json::Value drag_drop_payload(std::string_view type, const std::vector<std::string>& paths, int x,
                              int y) {
  json::Array list;
  for (const auto& p : paths) list.emplace_back(p);
  return json::Object{{"type", std::string(type)},
                      {"paths", std::move(list)},
                      {"position", json::Object{{"x", x}, {"y", y}}}};
}

// Ids run on across all views and events and are not reused, so a late unlisten with an old id
// cannot remove a newer subscription.
std::uint64_t ListenerTable::listen(const std::string& view, const std::string& event) {
  std::uint64_t id = next_++;
  listeners_[{view, event}].insert(id);
  return id;
}

bool ListenerTable::unlisten(const std::string& view, const std::string& event, std::uint64_t id) {
  auto it = listeners_.find({view, event});
  if (it == listeners_.end() || it->second.erase(id) == 0) return false;
  // An emptied set has to go, because listens only asks whether the pair has an entry.
  if (it->second.empty()) listeners_.erase(it);
  return true;
}

bool ListenerTable::listens(const std::string& view, const std::string& event) const {
  return listeners_.contains({view, event});
}

void ListenerTable::clear_view(const std::string& view) {
  std::erase_if(listeners_, [&view](const auto& e) { return e.first.first == view; });
}

std::string ByteAnswers::add(std::string bytes) {
  std::string token = lower_hex(os_random_bytes(24));
  auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mu_);
  // The only place where age is checked: take hands out an overdue answer as long as no later add
  // has swept it. An entry exactly `ttl_` old stays.
  std::erase_if(entries_, [&](const auto& e) { return now - e.second.added > ttl_; });
  entries_.emplace(token, Entry{std::move(bytes), now});
  return std::string(kBytesPath) + token;
}

std::optional<std::string> ByteAnswers::take(std::string_view path) {
  if (!path.starts_with(kBytesPath)) return std::nullopt;
  std::string_view token = path.substr(kBytesPath.size());
  // Finding and erasing happen under one lock, so of two threads asking for the same path only one
  // gets the bytes.
  std::lock_guard lock(mu_);
  auto it = entries_.find(token);
  if (it == entries_.end()) return std::nullopt;
  // Moved out before the erase, which destroys the entry and invalidates `it`.
  std::string bytes = std::move(it->second.bytes);
  entries_.erase(it);
  return bytes;
}

}  // namespace kovrin::shell
