// A whole exam as Typst: the plan's items paired with their question files (the document
// material that the live preview renders too), and the one main Typst source of the exam PDF,
// with every question translated inline into the built-in exam template.
//
//   auto main = assemble_exam_typst(library, plan, resolved, {"a4", "-4", false});
//   if (!main) return std::unexpected(main.error());  // E-CMD-RENDER "Typst 装配失败: …", E-CMD-IO
//
// Question files are read (each must lie under the library root without symbolic links); the
// exam PDF never accepts asset references. Failures are exam errors.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "app/exam/exam_tex.hpp"
#include "render/preview.hpp"
#include "render/render_error.hpp"
#include "src/exam_plan.hpp"

namespace kovrin::app {

// The items in plan order with their file contents. `resolved` holds one entry per plan item.
std::expected<render::ExamDocumentMaterial, AppError> exam_document_material(
    const std::filesystem::path& library_root, const ExamPlan& plan,
    const std::vector<ResolvedQuestion>& resolved);

// The main Typst source of the exam with `layout` (paper, zihao, seal line).
std::expected<std::string, AppError> assemble_exam_typst(
    const std::filesystem::path& library_root, const ExamPlan& plan,
    const std::vector<ResolvedQuestion>& resolved, const render::PreviewLayout& layout);

}  // namespace kovrin::app
