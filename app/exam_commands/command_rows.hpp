// The exam commands' rows in the command registry that need none of the program's services:
// the exam records and drafts, and the PDF and source files of a rendered exam.
//
//   register_exam_record_commands(registry);   // compose_exam … list_exam_archives
//   register_exam_file_commands(registry);     // read_exam_pdf … export_exam_bundle
#pragma once

#include "app/dispatch/command_registry.hpp"

namespace kovrin::app {

// Adds compose_exam, save_exam_draft, load_exam_draft, list_exam_drafts and
// list_exam_archives, in that order.
void register_exam_record_commands(CommandRegistry& registry);

// Adds read_exam_pdf, copy_exam_pdf, copy_exam_tex, export_exam_tex and export_exam_bundle, in
// that order.
void register_exam_file_commands(CommandRegistry& registry);

}  // namespace kovrin::app
