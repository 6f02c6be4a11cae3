// The lint command: every finding of the question linter on a text the interface passes in,
// without saving anything.
//
//   json::Value items = kovrin::app::lint_text(source);
//   // [{"rule":"V-META","severity":"error","line":1,"message":"…"}, …]
#pragma once

#include <string_view>

#include "base/json/value.hpp"

namespace kovrin::app {

// Lints `text` as the snippet "<snippet>" with no further context and replies with one
// {rule, severity, line, message} object per finding, in the linter's order (line 0 for a
// finding about the whole text). Reads and writes no file; never fails.
json::Value lint_text(std::string_view text);

}  // namespace kovrin::app
