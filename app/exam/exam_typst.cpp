#include "app/exam/exam_typst.hpp"

#include <fmt/format.h>

#include "app/exam/exam_error.hpp"
#include "app/exam/preview_sessions.hpp"
#include "app/safe_fs/symlink_check.hpp"
#include "base/atomic_file.hpp"
#include "base/os.hpp"
#include "base/text.hpp"

namespace kovrin::app {
namespace fs = std::filesystem;

std::expected<render::ExamDocumentMaterial, AppError> exam_document_material(
    const fs::path& library_root, const ExamPlan& plan,
    const std::vector<ResolvedQuestion>& resolved) {
  std::size_t items = 0;
  for (const ExamGroup& g : plan.groups) items += g.items.size();
  if (items != resolved.size())
    return std::unexpected(
        exam_error("E-CMD-PARSE",
                   fmt::format("exam_document_material: 分组题目数与 resolved 数不一致 ({} != {})",
                               items, resolved.size())));
  render::ExamDocumentMaterial m;
  std::size_t next = 0;
  for (const ExamGroup& g : plan.groups) {
    render::ExamDocumentGroup group{g.title, {}, g.instruction};
    for (const ExamItem& item : g.items) {
      const ResolvedQuestion& r = resolved[next++];
      if (!r.source_path)
        return std::unexpected(exam_error(
            "E-CMD-MISSING-QID", fmt::format("题目 {} 缺少题源（typst 装配不支持占位）", r.qid)));
      const std::string shown = path_text(*r.source_path);
      if (auto ok = ensure_no_symlink_in_path(library_root, *r.source_path); !ok)
        return std::unexpected(exam_error(
            "E-CMD-IO", fmt::format("读取题目 {} ({}) 失败: {}", r.qid, shown, ok.error())));
      auto bytes = read_file_bytes(*r.source_path);
      if (!bytes)
        return std::unexpected(exam_error(
            "E-CMD-IO",
            fmt::format("读取题目 {} ({}) 失败: {}", r.qid, shown, bytes.error().message())));
      if (!is_valid_utf8(*bytes))
        return std::unexpected(
            exam_error("E-CMD-IO", fmt::format("读取题目 {} ({}) 失败: {}", r.qid, shown,
                                               "stream did not contain valid UTF-8")));
      std::optional<fs::path> assets;
      if (r.source_path->has_parent_path()) assets = r.source_path->parent_path() / "assets";
      group.items.push_back(render::ExamDocumentItem{r.qid, std::move(*bytes), std::move(assets),
                                                     r.score, item.spacing_after_mm});
    }
    m.groups.push_back(std::move(group));
  }
  m.title = plan.name;
  m.subject = plan.subject;
  m.exam_date = plan.exam_date;
  m.notice = plan.notice;
  m.duration_min = plan.duration_min;
  m.total_score = plan.total_score;
  m.variant = plan.variant;
  return m;
}

std::expected<std::string, AppError> assemble_exam_typst(
    const fs::path& library_root, const ExamPlan& plan,
    const std::vector<ResolvedQuestion>& resolved, const render::PreviewLayout& layout) {
  auto material = exam_document_material(library_root, plan, resolved);
  if (!material) return std::unexpected(std::move(material.error()));
  auto main = render::build_exam_document(*material, {layout, true});
  if (!main) return std::unexpected(typst_assembly_error(main.error()));
  return std::move(main->first);
}

}  // namespace kovrin::app
