#include "app/sqlite_util/command_rows.hpp"

#include <cstdint>
#include <optional>
#include <string>

#include "app/sqlite_util/call_logs.hpp"

namespace kovrin::app {
namespace {

using S = std::string;
constexpr Runs kMain = Runs::main_thread;

}  // namespace

void register_sqlite_util_commands(CommandRegistry& r) {
  r.add(command<Arg<"libPath", S>, Opt<"limit", std::uint32_t>>(
      "interface_log_recent", kMain, [](S lib_path, std::optional<std::uint32_t> limit) {
        return interface_log_recent(lib_path, limit);
      }));
}

}  // namespace kovrin::app
