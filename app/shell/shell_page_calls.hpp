// The GTK half of the command bridge: the main window's command channel, where the page's
// calls arrive (through the relay, with the invoke key, from the top frame on the
// application's origin), their routing to the application's command handler or to the shell's
// own commands, and their one answer each, which reaches the page as a script in the bridge
// world on the main thread from whichever thread answered.
//
//   install_channel(impl, main_window);  // before its page loads
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "app/shell/bridge.hpp"
#include "app/shell/shell.hpp"

namespace kovrin::shell::internal {

struct ShellWindow;

// What the bridge shares with responders and threads; it outlives the shell.
struct BridgeCore {
  std::string key = make_invoke_key();
  ByteAnswers bytes;
  std::atomic<std::uint64_t> dispatched{0};
  std::atomic<std::uint64_t> refused{0};
  std::mutex mu;
  std::set<std::string, std::less<>> live;  // labels of the windows that exist
  Shell::Impl* impl = nullptr;              // main thread only; null once the shell is gone
};

// Opens the channel in `w`'s view, with the relay at document start in the bridge world of
// its top frame.
void install_channel(Shell::Impl& impl, ShellWindow& w);

}  // namespace kovrin::shell::internal
