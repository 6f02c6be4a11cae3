// The last step of the text import for each candidate: a TikZ figure drawn by AI where the
// text mentions one ("如图", "示意图", …) but holds no picture, proven to compile and put into
// the question body; then the semantic check of a low-confidence candidate.
//
//   FigureStepContext ctx{.render_dirs = RenderDirs{tpl, cache}, .library_root = root,
//                         .provider = p, .model = "deepseek-chat"};
//   candidate = kovrin::app::finish_text_candidate(std::move(candidate), ctx);
//
// Never fails: a figure that could not be made leaves the source as it was, with the review
// note "TikZ 自动生成未完成，原题已保留，请人工审核或重试。" and the retryable error
// "E-CMD-IMPORT-TIKZ". At most three AI calls and three compiles; the AI output compiles only
// through the hardened XeLaTeX run, which refuses TeX's file primitives before TeX starts.
// Safe to call for different candidates on several threads at once. Blocking.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/ai/provider.hpp"
#include "app/import/candidate_records.hpp"
#include "app/tikz_figure/tikz_figure.hpp"
#include "base/credential_store.hpp"

namespace kovrin::app {

// The exam template folder and the render cache folder of the compile check; an empty path
// switches the figure step off.
struct RenderDirs {
  std::filesystem::path template_dir{};
  std::filesystem::path cache_dir{};
};

struct FigureStepContext {
  std::optional<RenderDirs> render_dirs{};  // none: no figure step
  std::filesystem::path library_root{};
  Provider provider{};
  std::string model{};
  std::optional<std::string> api_key{};
  CredentialStore* store = nullptr;  // null: the system credential store
  FigureRenderer render{};           // empty: render_tikz_with_xelatex
};

// Whether the comment-blanked text holds one of the figure keywords.
bool mentions_figure(std::string_view blanked);

// The first prompt for a candidate: the description and the source, both trimmed.
std::string build_figure_prompt(std::string_view description, std::string_view source);

// The source with `code` on its own line inside the question body, before its first
// \begin{problem} or \begin{choices} (else at the end of the body); positions are found in
// `blanked` (same offsets as `source`). Fails with "候选题面缺少 question 起始环境",
// "候选题面缺少 question 结束环境" or "候选题面 question 环境为空".
std::expected<std::string, std::string> insert_tikz_into_question(std::string_view source,
                                                                  std::string_view blanked,
                                                                  std::string_view code);

// The figure step, then the semantic check (source types "ocr" and "text-ai", no lint error,
// confidence below 0.7).
CandidateQuestion finish_text_candidate(CandidateQuestion candidate, const FigureStepContext& ctx);

}  // namespace kovrin::app
