// Rendered files leave the library's build folder only here: a copy of one exam PDF or LaTeX
// source to a place the user chose, and the exam bundle (a zip of paper.pdf, optionally
// paper.tex, and manifest.json). Whatever path the caller names, only a file whose real
// location lies inside `<library>/.index/build` and whose name has the rendered form is read.
//
//   if (auto ok = copy_build_pdf(source, "/home/t/paper.pdf", library); !ok)
//     return std::unexpected(ok.error());
//   auto bundle = write_exam_bundle(library, pdf, std::nullopt, "/home/t/exam.zip");
//
// The copies fail with exam errors (E-CMD-PARSE, E-CMD-IO); the bundle with "E-CMD-IO" errors
// whose detail begins with "E-CMD-EXPORT-EXAM: ". Every write goes through a temporary file that is
// renamed into place, so a destination is replaced whole or not at all. Blocking; no lock is taken.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "app/commands/replies.hpp"
#include "app/error/app_error.hpp"

namespace kovrin::app {

inline constexpr std::string_view kExamBundleSchema = "kovrin-exam-bundle-1";
// The Deflate level of every entry of the bundle.
inline constexpr std::uint32_t kExamBundleDeflateLevel = 6;

// E-CMD-IO "读取题库渲染缓存目录失败: <system text>".
AppError render_cache_dir_error(const std::error_code& error);

// The text after the last dot of the final component; none for "..", no dot, or a dot only
// in first position.
std::optional<std::string> path_extension(const std::filesystem::path& path);

std::expected<void, AppError> copy_build_pdf(std::string_view source, std::string_view destination,
                                             std::string_view library_root);
std::expected<void, AppError> copy_build_tex(std::string_view source, std::string_view destination,
                                             std::string_view library_root);

// The manifest as the bundle holds it (pretty, keys in byte order, no final line feed).
std::string exam_bundle_manifest(const std::vector<std::string>& files,
                                 std::string_view library_root);

std::expected<ExamBundleExportResult, AppError> write_exam_bundle(
    std::string_view library_root, std::string_view pdf_path,
    const std::optional<std::string>& tex_path, std::string_view destination);

}  // namespace kovrin::app
