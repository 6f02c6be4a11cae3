// Fatal signals (SIGSEGV, SIGBUS, SIGFPE, SIGILL): the other unrecoverable error of a native
// program. The handler does only async-signal-safe work: it dumps the raw frames of the
// faulting thread (Boost.Stacktrace's safe dump) into a file opened at start-up, then lets
// the signal take its default action. At the next start the frames are read back and become
// a crash report.
//
//   auto prior = take_fatal_frames(dir / "crash-frames.bin", version, now);   // last run's
//   arm_fatal_signal_capture(dir / "crash-frames.bin");                        // this run's
//
// The file also holds the map of loaded modules written at start-up, so frames can be
// resolved again although the modules load at other addresses in the next process.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "app/panic/crash_report.hpp"

namespace kovrin::app {

// The report of a fatal signal recorded in `file` by an earlier process, if it holds one:
// message "fatal signal N (SIGSEGV)", the frames resolved as far as their modules are loaded
// now, the time of the signal. The file is left as it is.
std::optional<PendingCrashReport> read_fatal_frames(const std::filesystem::path& file,
                                                    const std::string& app_version);

// Prepares `file` for this process (replacing what it held) and installs the handlers.
// Once per process; fails with the system's text.
std::expected<void, std::string> arm_fatal_signal_capture(const std::filesystem::path& file);

}  // namespace kovrin::app
