// The command dispatcher: looks an application command up by name in a fixed table, reads its
// parameters out of the call and runs its handler on the calling thread or as a task of the
// async runtime, and sends exactly one answer through the call's responder.
//
//   auto dispatcher = Dispatcher::create(command_table_library(), states, runtime);  // at assembly
//   if (!dispatcher->invoke_handler(std::move(call))) answer("Command <name> not found");
//
// Names are matched byte for byte (grouped by length, no allocation); names shorter than 3 or
// longer than 32 bytes are never in the table. The table, the states and the runtime must
// outlive the dispatcher; the table is read-only once built.
#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/dispatch/async_runtime.hpp"
#include "app/dispatch/command_call.hpp"
#include "app/dispatch/command_entry.hpp"

namespace kovrin::app {

inline constexpr std::size_t kMinCommandName = 3;
inline constexpr std::size_t kMaxCommandName = 32;

class Dispatcher {
 public:
  // Refuses a table with a repeated name or a name that is not 3 to 32 bytes of lower-case
  // ASCII letters, digits and "_" (the refusal names it).
  static std::expected<std::unique_ptr<Dispatcher>, std::string> create(
      std::vector<CommandEntry> table, std::shared_ptr<const ManagedStates> states,
      AsyncRuntime& runtime);

  // True when the name is in the table: the call is answered now (main-thread commands) or by
  // the task started for it. False, without touching the responder, for an unknown name.
  bool invoke_handler(CommandCall call);

  // The entry of `name`, or null.
  const CommandEntry* find(std::string_view name) const noexcept;

  // The rows in table order.
  std::span<const CommandEntry> entries() const noexcept { return table_; }

 private:
  Dispatcher(std::vector<CommandEntry> table, std::shared_ptr<const ManagedStates> states,
             AsyncRuntime& runtime);

  std::vector<CommandEntry> table_;
  // Indices into table_, ordered by (length, bytes); by_length_[n] .. by_length_[n + 1] are the
  // names of n bytes.
  std::vector<std::size_t> order_;
  std::array<std::size_t, kMaxCommandName + 2> by_length_{};
  std::shared_ptr<const ManagedStates> states_;
  AsyncRuntime& runtime_;
};

// The table as text, one row per line in table order:
//   name<TAB>runs<TAB>key,key?,…<TAB>stateName:StateType,…
// where "?" marks an optional key and "-" stands for an empty column.
std::string dump_command_table(std::span<const CommandEntry> table);

// The table's contract for the interface, as one JSON object:
//   {"commands": [{"name", "runs", "args": [{"key", "optional", "type"}], "resultForm"
//                  ("json", "null" or "bytes"), "result", "codes", "events"}, …],
//    "types": {"Name": record or enumeration, …}, "events": {"name": payload type, …}}
// A type is {"kind": "boolean" | "string" | "json" | "unknown"}, {"kind": "integer" |
// "number", "name": "u32"}, {"kind": "optional" | "list" | "map", "of": type} or
// {"kind": "ref", "name"}; a record under "types" is {"kind": "record", "fields": [{"key",
// "type", "optional"}]} (optional: the key may be left out), an enumeration {"kind": "enum",
// "style", "tag", "content", "variants": [{"name", "content"}]}. Fails when two descriptors
// give one type name different shapes.
std::expected<json::Value, std::string> command_contract(std::span<const CommandEntry> table);

// Every code of the application's error table (ALL_ERROR_CODES, in its order) as a JSON array
// of texts: the contract programs add it as "errorCodes", from which the interface's list of
// codes is generated.
json::Value error_codes_contract();

}  // namespace kovrin::app
