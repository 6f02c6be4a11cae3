// Whether the process that left a file or folder behind can still be at work on it. Leftovers
// that carry their maker's process id (".x.tmp-<pid>-<n>", ".<id>.install-old-<pid>") are
// cleared once that process is gone: no process has the id any more, or the one that has it
// now started after the leftover was last changed (the id was given to a later process).
//
//   if (!kovrin::process_may_own(pid, changed_at(path))) remove(path);
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>

namespace kovrin {

// When the process `pid` started (wall-clock, to within a second), from /proc; none when no
// such process is known or /proc cannot tell.
std::optional<std::chrono::system_clock::time_point> process_start_time_of(pid_t pid);

// False when the process `pid` cannot have made a leftover last changed at `left_at`: no process
// has the id, or the one that has it started more than two seconds after `left_at` (the start
// time is known to the second only). True when it may have, and whenever it cannot be told
// (a process of another user whose start is hidden, say): a leftover is never taken from a
// process that may be running. The calling process is always a possible owner.
bool process_may_own(pid_t pid, std::chrono::system_clock::time_point left_at);

// The time `path` (not followed when a link) last changed its own entry (its ctime: a rename
// or a change of mode or content sets it); none when it cannot be read.
std::optional<std::chrono::system_clock::time_point> entry_changed_at(
    const std::filesystem::path& path);

}  // namespace kovrin
