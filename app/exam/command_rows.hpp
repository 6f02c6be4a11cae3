// The layout template commands' rows in the command registry.
//
//   register_exam_template_commands(registry);   // list_exam_templates … delete_exam_template
//
// The built-in templates are those of the managed ExamZhFolder.
#pragma once

#include "app/dispatch/command_registry.hpp"

namespace kovrin::app {

// Adds list_exam_templates, load_exam_template, save_exam_template and delete_exam_template,
// in that order.
void register_exam_template_commands(CommandRegistry& registry);

}  // namespace kovrin::app
