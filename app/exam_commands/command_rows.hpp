// The exam commands' rows in the command registry: the exam records and drafts, the live
// preview and the PDF renders, the PDF and source files of a rendered exam, and the tool-chain
// check with the render concurrency.
//
//   register_exam_record_commands(registry);   // compose_exam … list_exam_archives
//   register_exam_render_commands(registry);   // render_exam_preview … render_exam_pdf_from_source
//   register_exam_file_commands(registry);     // read_exam_pdf … export_exam_bundle
//   register_toolchain_commands(registry);     // check_toolchain, render_concurrency_limit
//
// The renders use the managed ExamZhFolder, the preview also the managed AssetScope.
#pragma once

#include "app/dispatch/command_registry.hpp"

namespace kovrin::app {

// Adds compose_exam, save_exam_draft, load_exam_draft, list_exam_drafts and
// list_exam_archives, in that order.
void register_exam_record_commands(CommandRegistry& registry);

// Adds render_exam_preview, clear_exam_preview_session, render_exam_pdf and
// render_exam_pdf_from_source, in that order.
void register_exam_render_commands(CommandRegistry& registry);

// Adds read_exam_pdf, copy_exam_pdf, copy_exam_tex, export_exam_tex and export_exam_bundle, in
// that order.
void register_exam_file_commands(CommandRegistry& registry);

// Adds check_toolchain and render_concurrency_limit, in that order.
void register_toolchain_commands(CommandRegistry& registry);

}  // namespace kovrin::app
