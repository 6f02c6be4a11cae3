// The command registry: each module adds its own rows beside its handlers
// (`register_<module>_commands`), and the program makes its dispatcher from the rows in the
// order they were added.
//
//   CommandRegistry registry;
//   register_search_commands(registry);
//   auto dispatcher = Dispatcher::create(std::move(registry).take(), states, runtime);
#pragma once

#include <span>
#include <utility>
#include <vector>

#include "app/dispatch/command_entry.hpp"

namespace kovrin::app {

class CommandRegistry {
 public:
  // Adds one row after those added before; names are checked when the dispatcher is made.
  void add(CommandEntry entry) { entries_.push_back(std::move(entry)); }

  std::span<const CommandEntry> entries() const noexcept { return entries_; }

  // The rows, for the dispatcher; the registry is empty afterwards.
  std::vector<CommandEntry> take() && { return std::move(entries_); }

 private:
  std::vector<CommandEntry> entries_;
};

}  // namespace kovrin::app
