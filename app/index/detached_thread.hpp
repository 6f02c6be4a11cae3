// Background work on a plain operating-system thread that nobody joins, for work that reports
// by event or log (a library scan, a snapshot) and must not occupy a pool thread.
//
//   if (auto r = kovrin::app::start_detached_thread([job] { run(job); }); !r) fail(r.error());
#pragma once

#include <expected>
#include <functional>
#include <string>

namespace kovrin::app {

// Starts `body` on a new thread with the default stack size and detaches it. Fails with the
// system's text when no thread can be created; `body` has then not run. `body` must not let
// an exception escape.
std::expected<void, std::string> start_detached_thread(std::function<void()> body);

// How callers start such threads; tests put in their own.
using ThreadStarter = std::function<std::expected<void, std::string>(std::function<void()>)>;

}  // namespace kovrin::app
