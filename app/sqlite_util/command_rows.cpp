/*
 * Registers interface_log_recent as a command and describes the reply it gives. The handler hands
 * its arguments to the function of the same name, and the descriptors declare a list of rows; a
 * failure reaches the caller as plain text.
 */
#include "app/sqlite_util/command_rows.hpp"

#include <cstdint>
#include <optional>
#include <string>

#include "app/sqlite_util/call_logs.hpp"

namespace kovrin::app {
namespace {

using S = std::string;
constexpr Runs kMain = Runs::main_thread;

// One external call as interface_log_row_json writes it.
constexpr json::FieldDesc kInterfaceLogRowFields[] = {
    shape_field("ts", contract_type<std::int64_t>),
    shape_field("source", contract_type<S>),
    shape_field("identity", contract_type<S>),
    shape_field("tool", contract_type<S>),
    shape_field("inputSummary", contract_type<S>),
    shape_field("resultSummary", contract_type<S>),
    shape_field("durationMs", contract_type<std::int64_t>),
    shape_field("status", contract_type<S>),
};
// The field names must stay the same as the keys serialize_interface_log_row writes, such as
// "durationMs".
constexpr json::TypeDesc kInterfaceLogRow = shape("InterfaceLogRow", kInterfaceLogRowFields);
constexpr json::TypeDesc kInterfaceLogRows{
    .kind = json::Kind::sequence, .name = "a sequence", .inner = &kInterfaceLogRow};

}  // namespace

void register_sqlite_util_commands(CommandRegistry& r) {
  r.add(command<Arg<"libPath", S>, Opt<"limit", std::uint32_t>>(
      "interface_log_recent", kMain,
      [](S lib_path, std::optional<std::uint32_t> limit) {
        // A limit left out arrives as nullopt, which the reader treats as 50.
        return interface_log_recent(lib_path, limit);
      },
      Returns{&kInterfaceLogRows}, FailsAsText{}));
}

}  // namespace kovrin::app
