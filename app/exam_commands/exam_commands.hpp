// The exam commands of the interface: compose a plan into an archived exam, hand out the
// registered PDF, copy rendered files out, export the bundle or an edited TeX source, render a
// stored exam or an edited source to PDF, and the two small tool-chain commands.
//
//   auto saved = compose_exam("/data/数学", plan);                // ExamSaveResult or AppError
//   auto pdf = render_exam_pdf("/data/数学", "exam-1", std::nullopt, resources);
//   reply(serialize_exam_render_result(*pdf));
//
// Handlers take their decoded arguments; `deserialize_render_opts` reads the `opts` argument
// and its failure is an argument error. The render commands run their job on the blocking pool
// and wait for it without a limit; the others run on the caller's thread. Failures are
// application errors.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/commands/replies.hpp"
#include "app/error/app_error.hpp"
#include "app/exam/exam_plan_wire.hpp"
#include "app/exam/exam_records.hpp"
#include "app/exam_render/exam_pipeline.hpp"
#include "app/exam_render/render_jobs.hpp"
#include "base/json/value.hpp"

namespace kovrin::app {

inline constexpr std::uint64_t kRenderConcurrency = 3;

std::expected<ExamSaveResult, AppError> compose_exam(const std::string& library_root,
                                                     const ExamPlanWire& plan);
// The same at a given time (the clock's reading of the command).
std::expected<ExamSaveResult, AppError> compose_exam_at(const std::string& library_root,
                                                        const ExamPlanWire& plan, std::int64_t now);

// The bytes of the registered PDF when `pdf_path` is its path byte for byte.
std::expected<std::string, AppError> read_exam_pdf(
    const std::string& pdf_path, ExamPdfPreviewState& state = exam_pdf_preview_state());

std::expected<void, AppError> copy_exam_pdf(const std::string& library_root,
                                            const std::string& source_path,
                                            const std::string& destination_path);
std::expected<void, AppError> copy_exam_tex(const std::string& library_root,
                                            const std::string& source_path,
                                            const std::string& destination_path);
std::expected<ExamBundleExportResult, AppError> export_exam_bundle(
    const std::string& library_root, const std::string& pdf_path,
    const std::optional<std::string>& tex_path, const std::string& destination_path);
std::expected<void, AppError> export_exam_tex(const std::string& source_tex,
                                              const std::string& destination_path);

// `opts`: absent or null gives the defaults; an object (unknown keys ignored, a key twice
// refused) or an array [allowMissing, keepIntermediates, variantOverride] of at most three.
std::expected<RenderOpts, std::string> deserialize_render_opts(const json::Value* opts);

// {"pdfPath","texPath","texSource","buildLogPath","warnings","durationMs","estimatedDurationMs"}.
std::string serialize_exam_render_result(const ExamRenderResult& result);

std::expected<ExamRenderResult, AppError> render_exam_pdf(
    const std::string& library_root, const std::string& exam_id,
    const std::optional<RenderOpts>& opts, const std::optional<std::filesystem::path>& resources,
    PluginExports* plugins = nullptr, ExamPdfPreviewState& state = exam_pdf_preview_state());
std::expected<ExamRenderResult, AppError> render_exam_pdf_from_source(
    const std::string& library_root, const std::string& exam_id, const std::string& source_tex,
    const std::optional<std::filesystem::path>& resources,
    ExamPdfPreviewState& state = exam_pdf_preview_state());

// {"xelatex","pdf2img","sandbox","ok","detail":{"xelatex","pdftoppm","pdftocairo","pdfcrop","gs"}}
// as compact JSON; never fails.
std::string check_toolchain();
std::uint64_t render_concurrency_limit();

}  // namespace kovrin::app
