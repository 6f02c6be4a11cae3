// The render services the handout build runs with in this program (see HandoutRenderServices):
// the exam renderer's render lock, exam-zh template lookup, TeX file-primitive scan and Typst
// fallback report, and the handout's own XeLaTeX road (build_handout_latex).
//
//   auto built = build_handout_pdf(library, exam_zh, handout_res, id, now,
//                                  kovrin::app::handout_render_services());
//
// The services fail as the pieces they stand for do; none keeps state of its own.
#pragma once

#include "app/handout/handout_build.hpp"

namespace kovrin::app {

HandoutRenderServices handout_render_services();

}  // namespace kovrin::app
