// The exam paper in Typst: the built-in Chinese exam template and its fill, the live preview
// document of an exam (one main source plus one file per question), and its render to page
// images that reuses the pages that did not change since the last render.
//
//   std::vector<PageFingerprint> prints;               // kept by the caller between renders
//   auto pages = render_exam_preview_pages(material, assets_root, template_dir, prints,
//                                          "session-1");
//   if (!pages) show(render_error_message(pages.error()));   // prints unchanged
//   for (auto& p : pages->pages) if (!p.reused) write(p.index, *p.png);
//
// Every failure is a RenderError; nothing partial is returned.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "render/page_fingerprint.hpp"
#include "render/render_error.hpp"
#include "render/worker_pool.hpp"
#include "render/world.hpp"
#include "src/exam_plan.hpp"

namespace kovrin::render {

struct ExamDocumentItem {
  std::string qid;
  std::string source;  // the question file, .kvq language
  std::optional<std::filesystem::path> asset_dir;
  std::int32_t score = 0;
  std::int32_t spacing_after_mm = 0;
};

struct ExamDocumentGroup {
  std::string title;  // question language
  std::vector<ExamDocumentItem> items;
  std::optional<std::string> instruction;
};

struct ExamDocumentMaterial {
  std::string title;
  std::string subject;
  std::vector<ExamDocumentGroup> groups;
  std::optional<std::string> exam_date;  // shown unchanged
  std::optional<std::string> notice;     // question language
  std::optional<std::int32_t> duration_min;
  std::int32_t total_score = 0;
  ExamVariant variant = ExamVariant::Student;
};

struct PreviewLayout {
  std::string paper = "a4";  // a paper name of the engine
  std::string zihao = "5";   // a Chinese font-size grade
  bool sealline = true;
};

struct PreviewPage {
  std::optional<std::string> png;  // absent when the page was reused
  std::uint32_t index = 0;
  bool reused = false;
};

struct PreviewPages {
  std::vector<PreviewPage> pages;
  std::chrono::nanoseconds elapsed{0};
};

// Preview pages are rasterised at this scale.
inline constexpr double kPreviewPixelsPerPoint = 2.0;

// The text as a Typst string literal: quotes, escapes for backslash, quote, tab, line feed and
// carriage return; other control characters (below U+0020, U+007F to U+009F) dropped.
std::string typst_string_literal(std::string_view text);

// A question-language text as a Typst content block "[…]";
// header_field_translation_failed when it does not translate.
std::expected<std::string, RenderError> typst_content_block_from_tex(std::string_view text);

// The body text size of a zihao grade ("5" -> "10.5pt"); none for an unknown grade.
std::optional<std::string_view> zihao_body_size(std::string_view zihao);

// Fills the built-in template. The six texts are inserted unchanged (they must already be
// Typst). Fails with unsupported_zihao. With `sealline` false the sealing-line furniture is
// left out.
std::expected<std::string, RenderError> fill_exam_preview_template(
    std::string_view title, std::string_view subject, std::string_view total_score,
    std::string_view duration_min, std::string_view questions, std::string_view answer_sheet,
    const PreviewLayout& layout);

// How an exam document is built: its layout, and whether the question markup stands inline in
// the main source (the exam PDF: no question files, no id check, no asset references) or in
// one included file per question (the live preview).
struct ExamDocumentForm {
  PreviewLayout layout{};
  bool inline_questions = false;
};

// The exam document: its main source and, unless inline, one question file per item. The
// definitions, body, answer appendix and answer sheet are the same in both forms.
std::expected<std::pair<std::string, std::vector<TypstQuestion>>, RenderError> build_exam_document(
    const ExamDocumentMaterial& material, const ExamDocumentForm& form);

// The preview document: the included form with the fixed layout (A4, grade 5, sealing line).
std::expected<std::pair<std::string, std::vector<TypstQuestion>>, RenderError>
build_exam_preview_document(const ExamDocumentMaterial& material);

// Renders the preview document on a worker ("document-render", the pool's document budget).
// Pages before the first one whose fingerprint differs from `page_fingerprints` are reused
// (no image); that page and every later one are rasterised at 2.0 px/pt as PNG. On success
// `page_fingerprints` holds the new fingerprints, one per page; on failure it is unchanged.
// `affinity` names the preview session, whose renders go back to the worker that served it.
std::expected<PreviewPages, RenderError> render_exam_preview_pages(
    const ExamDocumentMaterial& material, const std::filesystem::path& assets_root,
    const std::filesystem::path& template_dir, std::vector<PageFingerprint>& page_fingerprints,
    const std::string& affinity = {}, WorkerPool& pool = WorkerPool::shared());

}  // namespace kovrin::render
