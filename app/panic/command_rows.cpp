#include "app/panic/command_rows.hpp"

#include "app/panic/crash_reporting.hpp"

namespace kovrin::app {
namespace {

constexpr Runs kMain = Runs::main_thread;

}  // namespace

void register_panic_commands(CommandRegistry& r) {
  r.add(command<>("crash_consent_state", kMain, [] { return crash_consent_state(); }));
  r.add(command<Arg<"consented", bool>>("crash_set_consent", kMain,
                                        [](bool consented) { crash_set_consent(consented); }));
  r.add(command<>("crash_send_pending", kMain, [] { return crash_send_pending(); }));
}

}  // namespace kovrin::app
