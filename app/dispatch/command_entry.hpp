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
//
// The entry also carries the command's contract for the interface: each argument's type and
// the result's type as codec descriptors (ContractType<T>; a handler that builds its own
// json::Value declares the result with Returns or ReturnsNull), the application error codes it
// may answer (Fails: only codes of app/error's table compile; FailsAsText for a handler whose
// failures are plain texts) and the events it sends (Emits).
// They are extras after the handler and change nothing the dispatcher does:
//
//   command<Arg<"path", std::string>>("scan_library", Runs::main_thread, handler,
//       Returns{contract_type<std::uint64_t>}, Fails{"E-CMD-NOT-LIBRARY-ROOT"},
//       Emits{{{"library://scan-result", &kScanResultEvent}}});
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <map>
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

// The ArgReader of a record that its module reads with `Read(value)`, an expected whose error
// has `text()`: that text is the argument error's detail.
//
//   template <> struct ArgReader<ExamPlanWire> : ArgReaderOf<&deserialize_exam_plan_wire_args> {};
template <auto Read>
struct ArgReaderOf {
  using Value = typename decltype(Read(std::declval<const json::Value&>()))::value_type;
  static std::expected<Value, std::string> read(const json::Value& value) {
    auto read = Read(value);
    if (!read) return std::unexpected(read.error().text());
    return std::move(*read);
  }
};

// The codec descriptor the interface's contract shows for a C++ type: the scalars, texts, JSON
// values, optionals, lists and maps of the codec on their own; a record or enumeration
// specialises it with its module's descriptor. Null (no specialisation) shows as an unknown
// value.
template <class T>
struct ContractType {
  static constexpr const json::TypeDesc* desc = nullptr;
};
template <class T>
requires(std::is_same_v<T, bool> || std::is_integral_v<T> || std::is_floating_point_v<T> ||
         std::is_same_v<T, std::string> || std::is_same_v<T, json::Value>) struct ContractType<T> {
  static constexpr const json::TypeDesc* desc = &json::Builtin<T>::value.desc;
};

namespace dispatch_internal {

// Descriptors of containers whose element is described by ContractType.
template <class T>
struct ContractContainers {
  static constexpr json::TypeDesc optional{
      .kind = json::Kind::optional, .name = "option", .inner = ContractType<T>::desc};
  static constexpr json::TypeDesc list{
      .kind = json::Kind::sequence, .name = "a sequence", .inner = ContractType<T>::desc};
  static constexpr json::TypeDesc map{
      .kind = json::Kind::map, .name = "a map", .inner = ContractType<T>::desc};
};

}  // namespace dispatch_internal

template <class T>
struct ContractType<std::optional<T>> {
  static constexpr const json::TypeDesc* desc = &dispatch_internal::ContractContainers<T>::optional;
};
template <class T>
struct ContractType<std::vector<T>> {
  static constexpr const json::TypeDesc* desc = &dispatch_internal::ContractContainers<T>::list;
};
template <class T>
struct ContractType<std::map<std::string, T>> {
  static constexpr const json::TypeDesc* desc = &dispatch_internal::ContractContainers<T>::map;
};

// The descriptor of T for the contract (null: unknown).
template <class T>
inline constexpr const json::TypeDesc* contract_type = ContractType<T>::desc;

// A record the contract knows only by its shape, for JSON a handler builds by hand: never read
// or written through the codec (its fields hold no members).
constexpr json::FieldDesc shape_field(std::string_view key, const json::TypeDesc* type,
                                      bool may_be_absent = false) {
  return {key, type, nullptr, may_be_absent, json::Omit::never};
}
template <std::size_t N>
constexpr json::TypeDesc shape(std::string_view name, const json::FieldDesc (&fields)[N]) {
  return {.kind = json::Kind::record, .name = name, .fields = fields, .field_count = N};
}
// A list of `element`, for a result or field built by hand.
constexpr json::TypeDesc list_of(const json::TypeDesc& element) {
  return {.kind = json::Kind::sequence, .name = "a sequence", .inner = &element};
}
// The same as a variable, for a field that names the list in place: `&kListOf<&kItem>`.
template <const json::TypeDesc* Element>
inline constexpr json::TypeDesc kListOf = list_of(*Element);

enum class ParamKind : std::uint8_t { json_arg, state, service };

// What a table dump shows of one parameter.
struct ParamInfo {
  ParamKind kind;
  std::string_view key;                  // the JSON key, or the state's name in error texts
  bool optional = false;                 // JSON arguments only
  std::string_view state_type;           // states: the type's name
  const json::TypeDesc* type = nullptr;  // JSON arguments: the value's type (null: unknown)
};

// How a successful answer goes back.
enum class ResultForm : std::uint8_t {
  json,   // a JSON value of the result type
  null,   // always null
  bytes,  // a raw byte buffer
};

// The result type of a command whose handler answers a json::Value it builds itself.
struct Returns {
  const json::TypeDesc* type = nullptr;
};

// The answer of a command whose handler answers a json::Value that is always null.
struct ReturnsNull {};

// An application error code a command may answer; only codes of the code table compile.
struct ErrorCode {
  std::string_view text;
  consteval ErrorCode(const char* code) : text(code) {
    if (!is_table_error_code(text)) throw "not a code of the application error table";
  }
};

// The application error codes a command may answer, beyond the dispatcher's argument errors.
struct Fails {
  std::vector<std::string_view> codes;
  Fails(std::initializer_list<ErrorCode> list) {
    for (const ErrorCode& c : list) codes.push_back(c.text);
  }
};

// Declares that a command fails with a plain text (a JSON string) instead of an application
// error, as a few diagnostics commands do; without it a text refusal is a drift the reply check
// refuses.
struct FailsAsText {};

// An event a command sends to the main window, with its payload's type (null: unknown).
struct EventInfo {
  std::string_view name;
  const json::TypeDesc* payload = nullptr;
};
struct Emits {
  std::vector<EventInfo> events;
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
  static constexpr ParamInfo info() {
    return {ParamKind::json_arg, Key.view(), false, {}, ContractType<T>::desc};
  }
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
  static constexpr ParamInfo info() {
    return {ParamKind::json_arg, Key.view(), true, {}, ContractType<T>::desc};
  }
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
  // The contract: the answer's form and type (null: unknown), the error codes and the events.
  ResultForm result_form = ResultForm::json;
  const json::TypeDesc* result = nullptr;
  std::vector<std::string_view> codes;
  bool text_errors = false;  // FailsAsText
  std::vector<EventInfo> events;
  // Reads the parameters of `call` and, when they all read, runs the handler and answers
  // through call.responder; otherwise answers with the first argument error.
  std::function<void(const CommandCall& call, const ManagedStates& states)> run;
};

namespace dispatch_internal {

void answer_error(Responder& r, const AppError& error);
void answer_error(Responder& r, const std::string& text);
void answer_error(Responder& r, const json::Value& value);
void answer_panic(Responder& r, std::exception_ptr e);
// The dispatcher's own refusal of a call whose parameters did not read (a JSON string the reply
// check lets through: the handler never ran).
void answer_argument_error(Responder& r, std::string text);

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
    answer_argument_error(responder, std::move(*failure));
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

template <class T>
struct expected_value {
  using type = T;
};
template <class T, class E>
struct expected_value<std::expected<T, E>> {
  using type = T;
};

// The answer's form and type for a handler that returns R.
template <class R>
void infer_result(CommandEntry& e) {
  using V = std::remove_cvref_t<typename expected_value<std::remove_cvref_t<R>>::type>;
  if constexpr (std::is_void_v<V> || std::is_same_v<V, std::monostate>) {
    e.result_form = ResultForm::null;
  } else if constexpr (std::is_same_v<V, RawBytes>) {
    e.result_form = ResultForm::bytes;
  } else if constexpr (std::is_same_v<V, json::Value>) {
    e.result = nullptr;  // built by the handler: unknown unless declared with Returns
  } else {
    e.result = ContractType<V>::desc;
  }
}

inline void add_extra(CommandEntry& e, Returns r) { e.result = r.type; }
inline void add_extra(CommandEntry& e, ReturnsNull) {
  e.result_form = ResultForm::null;
  e.result = nullptr;
}
inline void add_extra(CommandEntry& e, Fails f) {
  e.codes.insert(e.codes.end(), f.codes.begin(), f.codes.end());
}
inline void add_extra(CommandEntry& e, FailsAsText) { e.text_errors = true; }
inline void add_extra(CommandEntry& e, Emits m) {
  e.events.insert(e.events.end(), m.events.begin(), m.events.end());
}

template <class H, class... P>
using handler_result_t =
    std::invoke_result_t<const H&, decltype(P::pass(std::declval<typename P::Held&>()))...>;

}  // namespace dispatch_internal

// A command entry whose handler `h` takes the values of P... in order; `extras` (Returns,
// ReturnsNull, Fails, FailsAsText, Emits) add to its contract.
template <class... P, class H, class... X>
CommandEntry command(std::string_view name, Runs runs, H h, X... extras) {
  CommandEntry e;
  e.name = name;
  e.runs = runs;
  e.params = {P::info()...};
  dispatch_internal::infer_result<dispatch_internal::handler_result_t<H, P...>>(e);
  (dispatch_internal::add_extra(e, std::move(extras)), ...);
  e.run = [name, h = std::move(h)](const CommandCall& call, const ManagedStates& states) {
    dispatch_internal::read_and_run<P...>(name, h, call, states, std::index_sequence_for<P...>{});
  };
  return e;
}

}  // namespace kovrin::app
