// One call of an application command as the window shell hands it to the dispatcher, and the
// handle through which its single answer goes back to the calling page.
//
//   auto responder = std::make_shared<MyResponder>(...);   // the shell's, answers on the
//   CommandCall call{"search", json::parse(args).value(), responder};   // GLib main context
//   if (!dispatcher.invoke_handler(std::move(call))) { /* "Command search not found" */ }
#pragma once

#include <memory>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <variant>

#include "base/json/value.hpp"

namespace kovrin::app {

// Where exactly one answer of a call goes. Every method may be called from any thread; the
// shell's implementation carries the answer over to the page's thread. Calling a second
// method on one responder is a programming error that the implementation ignores.
class Responder {
 public:
  virtual ~Responder() = default;
  // The handler's result in its JSON form (`null` for a handler with nothing to return).
  virtual void resolve(json::Value result) = 0;
  // A result that is raw bytes, not JSON (only `read_exam_pdf` answers this way).
  virtual void resolve_bytes(std::string bytes) = 0;
  // The error value: an AppError's JSON form, or a JSON string.
  virtual void reject(json::Value error) = 0;
};

// A raw byte body in place of JSON arguments (no application command reads one).
struct RawBody {
  std::string bytes;
};

struct CommandCall {
  std::string name;
  std::variant<json::Value, RawBody> args;
  std::shared_ptr<Responder> responder;
};

// The process-wide managed state objects, one per type, registered during start-up before the
// first call arrives and read-only afterwards (so calls on any thread may look them up).
class ManagedStates {
 public:
  // False when a state of this type is already registered (the first one stays).
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    return states_
        .emplace(std::type_index(typeid(T)), std::static_pointer_cast<void>(std::move(value)))
        .second;
  }
  // The registered object, or null.
  template <class T>
  std::shared_ptr<T> get() const {
    auto it = states_.find(std::type_index(typeid(T)));
    if (it == states_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

 private:
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
};

}  // namespace kovrin::app
