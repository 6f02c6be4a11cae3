// Command entries: a command's name, how it runs, its parameters in the handler's order and the
// handler, declared in one typed line. The parameters are read from the call (JSON arguments by
// key, managed states by type) before the handler runs; the first one that cannot be read is
// the call's answer and the handler does not run.
//
//   command<Arg<"libPath", std::string>, Opt<"limit", std::uint32_t>>(
//       "interface_log_recent", Runs::main_thread,
//       [](std::string lib, std::optional<std::uint32_t> limit) { return recent(lib, limit); });
//   command<Arg<"query", BrowseQuery>, State<"state", SearchState>>("search", Runs::main_thread,
//       [](BrowseQuery q, SearchState& s) { return search_command(s, q); });
//
// A JSON argument of type T is read by ArgReader<T> (the scalars, lists and JSON values of the
// record codec by default; records specialise it). A handler returns one of: nothing (answered
// `null`), a json::Value, RawBytes, a value json::Value is built from, or std::expected of
// those with an AppError, a text or a ready JSON error value; see answer() for the forms.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "app/dispatch/command_call.hpp"
#include "app/error/app_error.hpp"
#include "base/json/codec.hpp"
#include "base/json/value.hpp"

namespace kovrin::app {

enum class Runs : std::uint8_t {
  main_thread,     // inside the dispatcher's call, answered before it returns
  async_task,      // a task of the async runtime
  async_blocking,  // a task of the async runtime whose handler runs on the blocking pool
};

// "main", "async" or "async+blocking".
std::string_view runs_name(Runs runs) noexcept;

// A result that goes back as raw bytes instead of JSON.
struct RawBytes {
  std::string bytes;
};

// A name or key as a template argument.
template <std::size_t N>
struct FixedName {
  char text[N]{};
  constexpr FixedName(const char (&s)[N]) { std::copy_n(s, N, text); }
  constexpr std::string_view view() const { return {text, N - 1}; }
};

// Reads a JSON argument's value as T; the failure is the reader's message.
template <class T>
struct ArgReader {
  static std::expected<T, std::string> read(const json::Value& value) {
    auto read = json::from_args(value, json::Builtin<T>::value);
    if (!read) return std::unexpected(read.error().text());
    return std::move(*read);
  }
};

enum class ParamKind : std::uint8_t { json_arg, state, service };

// What a table dump shows of one parameter.
struct ParamInfo {
  ParamKind kind;
  std::string_view key;         // the JSON key, or the state's name in error texts
  bool optional = false;        // JSON arguments only
  std::string_view state_type;  // states: the type's name
};

namespace dispatch_internal {

// The texts of the dispatcher's own argument errors.
std::string invalid_args(std::string_view key, std::string_view command, std::string_view detail);
std::string missing_key(std::string_view command, std::string_view key);
std::string bytes_payload(std::string_view command, std::string_view key);
std::string state_not_managed(std::string_view key, std::string_view command);

// The arguments object's member `key`: null when the key is absent or the arguments are not an
// object. Fails (with the bytes-payload text) for a raw body.
std::expected<const json::Value*, std::string> find_arg(
    std::string_view command, std::string_view key, const std::variant<json::Value, RawBody>& args);

}  // namespace dispatch_internal

// A required JSON argument.
template <FixedName Key, class T>
struct Arg {
  using Held = T;
  static constexpr ParamInfo info() { return {ParamKind::json_arg, Key.view(), false, {}}; }
  static std::expected<Held, std::string> read(std::string_view command, const CommandCall& call,
                                               const ManagedStates&) {
    using namespace dispatch_internal;
    auto found = find_arg(command, Key.view(), call.args);
    if (!found) return std::unexpected(invalid_args(Key.view(), command, found.error()));
    if (*found == nullptr) {
      return std::unexpected(invalid_args(Key.view(), command, missing_key(command, Key.view())));
    }
    auto value = ArgReader<T>::read(**found);
    if (!value) return std::unexpected(invalid_args(Key.view(), command, value.error()));
    return std::move(*value);
  }
  static T&& pass(Held& held) { return std::move(held); }
};

// An optional JSON argument: absent and null are none.
template <FixedName Key, class T>
struct Opt {
  using Held = std::optional<T>;
  static constexpr ParamInfo info() { return {ParamKind::json_arg, Key.view(), true, {}}; }
  static std::expected<Held, std::string> read(std::string_view command, const CommandCall& call,
                                               const ManagedStates&) {
    using namespace dispatch_internal;
    auto found = find_arg(command, Key.view(), call.args);
    if (!found) return std::unexpected(invalid_args(Key.view(), command, found.error()));
    if (*found == nullptr || (*found)->is_null()) return Held{};
    auto value = ArgReader<T>::read(**found);
    if (!value) return std::unexpected(invalid_args(Key.view(), command, value.error()));
    return Held(std::move(*value));
  }
  static Held&& pass(Held& held) { return std::move(held); }
};

// What a handler receives for a state: S&, or the shared reference for work that outlives the
// call.
template <class S>
struct StateRef {
  std::shared_ptr<S>& held;
  operator S&() const { return *held; }
  operator std::shared_ptr<S>() const { return held; }
};

// A managed state of type S, named `Name` in error texts (its type's name `TypeName` in the
// table dump).
template <FixedName Name, class S, FixedName TypeName>
struct State {
  using Held = std::shared_ptr<S>;
  static constexpr ParamInfo info() {
    return {ParamKind::state, Name.view(), false, TypeName.view()};
  }
  static std::expected<Held, std::string> read(std::string_view command, const CommandCall&,
                                               const ManagedStates& states) {
    Held held = states.get<S>();
    if (!held) return std::unexpected(dispatch_internal::state_not_managed(Name.view(), command));
    return held;
  }
  static StateRef<S> pass(Held& held) { return {held}; }
};

// A managed object the handler needs from the program (the window, the resource folders) that
// is not one of the command's named states; read like a state, left out of the table dump.
template <class S>
struct Service {
  using Held = std::shared_ptr<S>;
  static constexpr ParamInfo info() { return {ParamKind::service, "services", false, {}}; }
  static std::expected<Held, std::string> read(std::string_view command, const CommandCall&,
                                               const ManagedStates& states) {
    Held held = states.get<S>();
    if (!held) return std::unexpected(dispatch_internal::state_not_managed("services", command));
    return held;
  }
  static StateRef<S> pass(Held& held) { return {held}; }
};

// One row of the command table.
struct CommandEntry {
  std::string_view name;
  Runs runs = Runs::main_thread;
  std::vector<ParamInfo> params;
  // Reads the parameters of `call` and, when they all read, runs the handler and answers
  // through call.responder; otherwise answers with the first argument error.
  std::function<void(const CommandCall& call, const ManagedStates& states)> run;
};

namespace dispatch_internal {

void answer_error(Responder& r, const AppError& error);
void answer_error(Responder& r, const std::string& text);
void answer_error(Responder& r, const json::Value& value);
void answer_panic(Responder& r, std::exception_ptr e);

template <class T>
void answer_value(Responder& r, T&& value) {
  using V = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<V, RawBytes>) {
    r.resolve_bytes(std::move(value.bytes));
  } else if constexpr (std::is_same_v<V, std::monostate>) {
    r.resolve(nullptr);
  } else {
    r.resolve(json::Value(std::forward<T>(value)));
  }
}

template <class T>
struct is_expected : std::false_type {};
template <class T, class E>
struct is_expected<std::expected<T, E>> : std::true_type {};

template <class R>
void answer(Responder& r, R&& result) {
  using V = std::remove_cvref_t<R>;
  if constexpr (is_expected<V>::value) {
    if (!result) {
      answer_error(r, result.error());
    } else if constexpr (std::is_void_v<typename V::value_type>) {
      r.resolve(nullptr);
    } else {
      answer_value(r, std::move(*result));
    }
  } else {
    answer_value(r, std::forward<R>(result));
  }
}

template <class... P, class H, std::size_t... I>
void read_and_run(std::string_view command, const H& handler, const CommandCall& call,
                  const ManagedStates& states, std::index_sequence<I...>) {
  Responder& responder = *call.responder;
  std::tuple<std::optional<typename P::Held>...> held;
  std::optional<std::string> failure;
  auto read_one = [&]<std::size_t J>() {
    if (failure) return;
    using Q = std::tuple_element_t<J, std::tuple<P...>>;
    auto v = Q::read(command, call, states);
    if (!v) {
      failure = std::move(v.error());
    } else {
      std::get<J>(held).emplace(std::move(*v));
    }
  };
  (read_one.template operator()<I>(), ...);
  (void)read_one;
  if (failure) {
    responder.reject(json::Value(std::move(*failure)));
    return;
  }
  try {
    using R = std::invoke_result_t<const H&, decltype(P::pass(*std::get<I>(held)))...>;
    if constexpr (std::is_void_v<R>) {
      handler(P::pass(*std::get<I>(held))...);
      responder.resolve(nullptr);
    } else {
      answer(responder, handler(P::pass(*std::get<I>(held))...));
    }
  } catch (...) {
    answer_panic(responder, std::current_exception());
  }
}

}  // namespace dispatch_internal

// A command entry whose handler `h` takes the values of P... in order.
template <class... P, class H>
CommandEntry command(std::string_view name, Runs runs, H h) {
  CommandEntry e;
  e.name = name;
  e.runs = runs;
  e.params = {P::info()...};
  e.run = [name, h = std::move(h)](const CommandCall& call, const ManagedStates& states) {
    dispatch_internal::read_and_run<P...>(name, h, call, states, std::index_sequence_for<P...>{});
  };
  return e;
}

}  // namespace kovrin::app
