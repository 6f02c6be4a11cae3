#include "app/exam/exam_typst.hpp"

#include <fmt/format.h>

#include "app/exam/preview_sessions.hpp"
#include "app/sync/symlink_check.hpp"
#include "base/atomic_file.hpp"
#include "base/os.hpp"
#include "base/text.hpp"
#include "render/translator.hpp"
#include "src/answer_projection.hpp"

namespace kovrin::app {
namespace fs = std::filesystem;
using render::RenderError;

std::expected<render::ExamDocumentMaterial, std::string> exam_document_material(
    const fs::path& library_root, const ExamPlan& plan, const std::vector<ResolvedQuestion>& resolved) {
  std::size_t items = 0;
  for (const ExamGroup& g : plan.groups) items += g.items.size();
  if (items != resolved.size())
    return std::unexpected(fmt::format(
        "[E_CMD_PARSE] exam_document_material: 分组题目数与 resolved 数不一致 ({} != {})", items,
        resolved.size()));
  render::ExamDocumentMaterial m;
  std::size_t next = 0;
  for (const ExamGroup& g : plan.groups) {
    render::ExamDocumentGroup group{g.title, {}, g.instruction};
    for (const ExamItem& item : g.items) {
      const ResolvedQuestion& r = resolved[next++];
      if (!r.source_path)
        return std::unexpected(
            fmt::format("[E_CMD_MISSING_QID] 题目 {} 缺少题源（typst 装配不支持占位）", r.qid));
      const std::string shown = path_text(*r.source_path);
      if (auto ok = ensure_no_symlink_in_path(library_root, *r.source_path); !ok)
        return std::unexpected(
            fmt::format("[E_CMD_IO] 读取题目 {} ({}) 失败: {}", r.qid, shown, ok.error()));
      auto bytes = read_file_bytes(*r.source_path);
      if (!bytes)
        return std::unexpected(fmt::format("[E_CMD_IO] 读取题目 {} ({}) 失败: {}", r.qid, shown,
                                           bytes.error().message()));
      if (!is_valid_utf8(*bytes))
        return std::unexpected(fmt::format("[E_CMD_IO] 读取题目 {} ({}) 失败: {}", r.qid, shown,
                                           "stream did not contain valid UTF-8"));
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

namespace {

std::string bold(std::string_view text) { return fmt::format("#text(weight: \"bold\")[{}]", text); }

std::expected<std::string, RenderError> assemble(const render::ExamDocumentMaterial& material,
                                                 const render::PreviewLayout& layout) {
  using R = RenderError;
  if (material.groups.empty()) return std::unexpected(R{R::NoGroups{}});
  std::string defs, body, appendix;
  std::string sheet = "#grid(\n  columns: (1fr, 1fr, 1fr, 1fr),\n  gutter: 4pt,\n";
  int n = 0;
  int choices = 0;
  if (material.exam_date && !material.exam_date->empty()) {
    defs += "#let kovrin-preview-exam-date = " + render::typst_string_literal(*material.exam_date) +
            "\n";
    body += "#align(center)[#text(size: 9pt)[考试日期：#kovrin-preview-exam-date]]\n#v(5pt)\n";
  }
  if (material.notice && !material.notice->empty()) {
    auto block = render::typst_content_block_from_tex(*material.notice);
    if (!block) return std::unexpected(block.error());
    defs += "#let kovrin-preview-notice = " + *block + "\n";
    body +=
        "#block(fill: luma(245))[#text(size: 9pt)[注意事项：#kovrin-preview-notice]]\n#v(6pt)\n";
  }
  for (std::size_t gi = 0; gi < material.groups.size(); ++gi) {
    const render::ExamDocumentGroup& group = material.groups[gi];
    if (group.items.empty()) return std::unexpected(R{R::EmptyGroup{group.title}});
    const std::string title_name = fmt::format("kovrin-preview-group-{}-title", gi);
    auto title = render::typst_content_block_from_tex(group.title);
    if (!title) return std::unexpected(title.error());
    defs += "#let " + title_name + " = " + *title + "\n";
    body += "#heading(level: 2)[#" + title_name + "]\n";
    if (group.instruction && !group.instruction->empty()) {
      const std::string name = fmt::format("kovrin-preview-group-{}-instruction", gi);
      auto block = render::typst_content_block_from_tex(*group.instruction);
      if (!block) return std::unexpected(block.error());
      defs += "#let " + name + " = " + *block + "\n";
      body += "#text(size: 9pt)[#" + name + "]\n#v(5pt)\n";
    }
    for (const render::ExamDocumentItem& item : group.items) {
      ++n;
      auto projected = project_answers(item.source);
      if (!projected)
        return std::unexpected(R{R::AnswerProjectionFailed{item.qid, projected.error()}});
      std::string answers;
      if (material.variant != ExamVariant::Student) {
        auto a = render::translate_labelled_blocks(projected->blocks);
        if (!a)
          return std::unexpected(R{R::QuestionTranslationFailed{item.qid, std::move(a.error())}});
        answers = std::move(*a);
      }
      std::string text = "#v(9pt)\n" + bold(fmt::format("第 {} 题 · {} 分", n, item.score)) + "\n";
      if (material.variant == ExamVariant::AnswersOnly) {
        text += answers;
      } else {
        auto q = render::translate_question_to_typst(projected->source, false);
        if (!q)
          return std::unexpected(R{R::QuestionTranslationFailed{item.qid, std::move(q.error())}});
        text += q->typst;
        if (q->kind == "choice") {
          sheet += fmt::format("[#text(size: 8pt)[第 {} 题] ", n);
          for (std::string_view letter : {"A", "B", "C", "D"})
            sheet += "#box(stroke: 0.35pt, inset: (x: 3pt, y: 1pt))[ " + std::string(letter) + " ] ";
          sheet += "],\n";
          ++choices;
        }
        if (material.variant == ExamVariant::Teacher) {
          text += "\n#v(8pt)\n" + answers;
        } else if (material.variant == ExamVariant::Mixed) {
          appendix += "#v(9pt)\n" + bold(fmt::format("第 {} 题", n)) + "\n" + answers + "\n";
        }
        if (item.spacing_after_mm > 0) text += fmt::format("\n#v({}mm)\n", item.spacing_after_mm);
      }
      body += text + "\n";
    }
    body += "#v(8pt)\n";
  }
  if (material.variant == ExamVariant::Mixed)
    body += "#pagebreak()\n#heading(level: 1)[参考答案与解答]\n" + appendix;
  if (choices == 0) sheet += "  [#text(size: 8pt)[本页没有选择题]],\n";
  sheet += ")\n";
  const std::string duration = std::to_string(material.duration_min.value_or(0));
  auto title = render::typst_content_block_from_tex(material.title);
  if (!title) return std::unexpected(title.error());
  auto subject = render::typst_content_block_from_tex(material.subject);
  if (!subject) return std::unexpected(subject.error());
  const std::string total = render::typst_string_literal(std::to_string(material.total_score));
  const std::string duration_literal = render::typst_string_literal(duration);
  return render::fill_exam_preview_template(*title, *subject, total, duration_literal,
                                            defs + "\n" + body, sheet, layout);
}

}  // namespace

std::expected<std::string, std::string> assemble_exam_typst(const fs::path& library_root,
                                                            const ExamPlan& plan,
                                                            const std::vector<ResolvedQuestion>& resolved,
                                                            const render::PreviewLayout& layout) {
  auto material = exam_document_material(library_root, plan, resolved);
  if (!material) return std::unexpected(std::move(material.error()));
  auto main = assemble(*material, layout);
  if (!main) return std::unexpected(typst_assembly_error(main.error()));
  return std::move(*main);
}

}  // namespace kovrin::app
