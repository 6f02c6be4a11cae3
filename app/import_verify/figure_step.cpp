/*
 * Gives a text candidate the figure its wording asks for, then has doubtful candidates checked by
 * AI. finish_text_candidate runs figure_step, which looks for a figure keyword, has draw_figure
 * ask for TikZ until a piece compiles, and puts the result into the question body. Searches run on
 * a copy with TeX comments blanked at equal offsets, while the text itself is cut from the
 * original source. A failure is recorded on the candidate and its source stays untouched. No state
 * is kept between calls; everything comes in through the context.
 */
#include "app/import_verify/figure_step.hpp"

#include "app/ai_usage/ai_gateway.hpp"
#include "app/import_extract/candidate_notes.hpp"
#include "app/import_extract/line_cleaning.hpp"
#include "app/import_store/import_events.hpp"
#include "app/import_verify/semantic_check.hpp"
#include "base/text.hpp"
#include "src/parser.hpp"

namespace kovrin::app {

namespace {

constexpr std::string_view kFigureKeywords[] = {
    "如图", "如图所示", "图中", "下图", "示意图", "几何图", "作图", "画出图象", "函数图象"};
// Limits the description part of the prompt only; the source is added after it in full.
constexpr std::size_t kDescriptionChars = 4000;
// Unusable replies and failed compiles draw on the same three attempts.
constexpr int kFigureAttempts = 3;

constexpr std::string_view kQuestionBegin = "\\begin{question}";
constexpr std::string_view kQuestionEnd = "\\end{question}";

CredentialStore& store_of(const FigureStepContext& ctx) {
  return ctx.store ? *ctx.store : system_credential_store();
}

// The string's meaning follows the kind: for generated it is the TikZ code, otherwise the cause to
// be stored on the candidate. Check the kind before using it.
struct FigureOutcome {
  enum class Kind { call_failed, exhausted, generated } kind = Kind::call_failed;
  std::string code_or_cause;
  std::uint32_t attempts = 0;
};

// Asks, parses and compiles in a loop, feeding each failure back to the model. Ends at the first
// fragment that compiles, at a failed call, or after the last attempt.
FigureOutcome draw_figure(const std::string& prompt, const RenderDirs& dirs,
                          const FigureStepContext& ctx) {
  const FigureRenderer render = ctx.render ? ctx.render : FigureRenderer(render_tikz_with_xelatex);
  std::string current = prompt;
  std::string last_diagnostic;
  for (int attempt = 1; attempt <= kFigureAttempts; ++attempt) {
    auto reply =
        call_ai_with_retry(ctx.library_root, std::nullopt, current, ctx.provider, ctx.model,
                           ctx.api_key, 2000, AiPurpose::tikz, true, store_of(ctx));
    // Ends the loop at once: without a reply there is no diagnostic to build a better prompt from.
    if (!reply) return {FigureOutcome::Kind::call_failed, "TikZ AI 调用失败", 1};
    auto tikz = parse_tikz_candidate(reply->text);
    if (!tikz) {
      last_diagnostic = first_chars(tikz.error(), kMaxFigureDiagnosticChars);
      // Built on the first prompt, not on the last one, so diagnostics do not pile up over the
      // attempts. After the final attempt no prompt is needed.
      if (attempt < kFigureAttempts)
        current = prompt + "\n\n上一次 AI 输出无效，诊断：\n" + last_diagnostic;
      continue;
    }
    auto png = render(tikz->tikz, dirs.template_dir, dirs.cache_dir);
    if (png) {
      return {FigureOutcome::Kind::generated, std::move(tikz->tikz),
              static_cast<std::uint32_t>(attempt)};
    }
    last_diagnostic = first_chars(png.error().message, kMaxFigureDiagnosticChars);
    // A compile failure also sends back the failing code, which an unparseable reply cannot offer.
    if (attempt < kFigureAttempts)
      current = build_tikz_repair_prompt(prompt, tikz->tikz, last_diagnostic);
  }
  return {FigureOutcome::Kind::exhausted, last_diagnostic, kFigureAttempts};
}

CandidateQuestion figure_step(CandidateQuestion candidate, const FigureStepContext& ctx) {
  // A keyword or a picture inside a TeX comment must not count, so both searches below use the
  // blanked text.
  const std::string blanked = blank_tex_comments(candidate.tex);
  const std::string_view trimmed = kovrin::trim(blanked);
  if (trimmed.empty() || !mentions_figure(trimmed)) return candidate;
  const std::string description = first_chars(trimmed, kDescriptionChars);
  if (blanked.find("\\begin{tikzpicture}") != std::string::npos) return candidate;
  if (!ctx.render_dirs || ctx.render_dirs->template_dir.empty() ||
      ctx.render_dirs->cache_dir.empty())
    return candidate;
  const std::string prompt = build_figure_prompt(description, candidate.tex);
  FigureOutcome outcome = draw_figure(prompt, *ctx.render_dirs, ctx);
  if (outcome.kind != FigureOutcome::Kind::generated)
    return mark_candidate_tikz_unfinished(std::move(candidate), outcome.code_or_cause,
                                          outcome.attempts);
  // The insertion can still fail after a good compile, for example when the question environment
  // is missing; the figure is then discarded and the candidate marked like any other failure.
  auto inserted = insert_tikz_into_question(candidate.tex, blanked, outcome.code_or_cause);
  if (!inserted)
    return mark_candidate_tikz_unfinished(std::move(candidate), inserted.error(), outcome.attempts);
  candidate.tex = std::move(*inserted);
  // The old lint results describe the text without the figure, and finish_text_candidate decides
  // on them whether the semantic check runs.
  candidate.lint = lint_snippet(candidate.tex);
  candidate.note = join_note_line(candidate.note, "TikZ 已生成并编译成功，请人工审核后再入库。");
  // Clears what an earlier failed run may have left, so a candidate with a figure no longer shows
  // as retryable.
  candidate.error = std::nullopt;
  candidate.updated_at = now_iso8601_utc();
  return candidate;
}

}  // namespace

bool mentions_figure(std::string_view blanked) {
  for (std::string_view k : kFigureKeywords) {
    if (blanked.find(k) != std::string_view::npos) return true;
  }
  return false;
}

std::string build_figure_prompt(std::string_view description, std::string_view source) {
  std::string out =
      "你是熟悉 exam-zh 模板的数学几何图形专家。请根据题干中的图形语义生成一个可编译的 TikZ "
      "几何图形。\n\n图形描述：\n";
  out += kovrin::trim(description);
  out += "\n\n当前题干：\n";
  out += kovrin::trim(source);
  // Four backslashes in this literal reach the model as two, which is how JSON writes the single
  // one of \begin.
  out +=
      "\n\n要求：\n"
      "- 只输出 JSON：{\"tikz\":\"\\\\begin{tikzpicture}...\\\\end{tikzpicture}\","
      "\"explanation\":\"简短说明\"}\n"
      "- tikz 字段必须是且只能是一个完整的 tikzpicture 环境\n"
      "- 不要输出 documentclass、preamble、\\\\input、\\\\include、shell escape 或外部文件路径\n"
      "- 图形应与当前题干语义一致，使用清晰的坐标、标签和必要标注\n"
      "- 生成结果只进入人工审核收件箱，不要把题目自动批准入库。";
  return out;
}

// Offsets are bytes and shared by both texts, so `blanked` must be exactly as long as `source`.
// For \begin{question}题干\end{question} the body starts at s = 16 and ends at e = 22; with no
// marker p is 6, and the code goes in after 题干 and a line feed.
std::expected<std::string, std::string> insert_tikz_into_question(std::string_view source,
                                                                  std::string_view blanked,
                                                                  std::string_view code) {
  const std::size_t b = blanked.find(kQuestionBegin);
  if (b == std::string_view::npos)
    return std::unexpected(std::string("候选题面缺少 question 起始环境"));
  const std::size_t s = b + kQuestionBegin.size();
  const std::size_t e = blanked.find(kQuestionEnd, s);
  if (e == std::string_view::npos)
    return std::unexpected(std::string("候选题面缺少 question 结束环境"));
  if (e == s) return std::unexpected(std::string("候选题面 question 环境为空"));
  const std::string_view body = blanked.substr(s, e - s);
  // Starts at the end of the body and moves forward to the earlier of the two markers, so the
  // figure ends up ahead of both.
  std::size_t p = body.size();
  for (std::string_view marker : {"\\begin{problem}", "\\begin{choices}"}) {
    p = std::min(p, body.find(marker) == std::string_view::npos ? body.size() : body.find(marker));
  }
  // Cut from the source and not from the blanked copy, so the author's comments survive.
  const std::string_view before = source.substr(s, p);
  const std::string_view after = source.substr(s + p, e - s - p);
  std::string out(source.substr(0, b));
  out += kQuestionBegin;
  out += before;
  if (!before.empty() && !before.ends_with('\n')) out += '\n';
  out += code;
  // An empty rest gets no line feed, which puts \end{question} directly behind the code.
  if (!after.empty() && !after.starts_with('\n')) out += '\n';
  out += after;
  out += kQuestionEnd;
  out += source.substr(e + kQuestionEnd.size());
  return out;
}

// The figure comes first because it can change the lint results that the check depends on. The
// limit is strict: a confidence of exactly 0.7 is not checked.
CandidateQuestion finish_text_candidate(CandidateQuestion candidate, const FigureStepContext& ctx) {
  candidate = figure_step(std::move(candidate), ctx);
  const bool checked_source = candidate.source_type == "ocr" || candidate.source_type == "text-ai";
  const bool lint_error = std::any_of(candidate.lint.begin(), candidate.lint.end(),
                                      [](const LintItem& i) { return i.severity == "error"; });
  if (checked_source && !lint_error && candidate.confidence < 0.7) {
    auto flags = check_semantic(ctx.library_root, candidate, ctx.provider, ctx.model, ctx.api_key,
                                store_of(ctx));
    // Old results of this check are removed before the new ones are added, so a repeated run does
    // not double them. Flags from other checks stay.
    strip_semantic_check_flags(candidate.flags);
    candidate.flags.insert(candidate.flags.end(), flags.begin(), flags.end());
  }
  return candidate;
}

}  // namespace kovrin::app
