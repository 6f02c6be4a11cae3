/*
 * Registers import_history, which takes a library path and an optional limit, runs on the main
 * thread and passes both on; the constexpr descriptors give the reply's shape, a sequence of log
 * entries.
 */
#include "app/import_store/command_rows.hpp"

#include <cstdint>
#include <optional>
#include <string>

#include "app/import_store/import_events.hpp"

namespace kovrin::app {
namespace {

using S = std::string;
constexpr Runs kMain = Runs::main_thread;
constexpr const json::TypeDesc* kText = contract_type<S>;

// One line of the import event log.
constexpr json::FieldDesc kImportHistoryEntryFields[] = {
    shape_field("ts", kText),          shape_field("event", kText),
    shape_field("source_type", kText), shape_field("count", contract_type<std::uint64_t>),
    shape_field("detail", kText),
};
constexpr json::TypeDesc kImportHistoryEntry =
    shape("ImportHistoryEntry", kImportHistoryEntryFields);
constexpr json::TypeDesc kImportHistory{
    .kind = json::Kind::sequence, .name = "a sequence", .inner = &kImportHistoryEntry};

}  // namespace

void register_import_store_commands(CommandRegistry& r) {
  // The lambda's parameters must keep the order of the argument list, libPath then limit; Opt
  // pairs with std::optional, so the limit may be absent.
  r.add(command<Arg<"libPath", S>, Opt<"limit", std::uint64_t>>(
      "import_history", kMain,
      [](S lib_path, std::optional<std::uint64_t> limit) {
        return import_history(lib_path, limit);
      },
      Returns{&kImportHistory}, Fails{"E-CMD-IO"}));
}

}  // namespace kovrin::app
