// The handout commands' rows in the command registry.
//
//   register_handout_commands(registry);   // compose_handout … copy_handout_pdf
//
// The PDF render asks the managed ExamPdfPreviewState and the program's ExamZhFolder service.
#pragma once

#include "app/dispatch/command_registry.hpp"

namespace kovrin::app {

// Adds compose_handout, load_handout, render_handout_pdf and copy_handout_pdf, in that order.
void register_handout_commands(CommandRegistry& registry);

}  // namespace kovrin::app
