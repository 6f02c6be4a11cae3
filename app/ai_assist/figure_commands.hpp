// AI-drawn figures checked by rendering them: ai_generate_tikz asks the model for one TikZ
// picture, ai_generate_typst_figure for Typst drawing code. Each runs at most three attempts —
// ask, check the reply, render it to a PNG — and after an unusable reply or a failed render
// asks again with the diagnosis. Usage and cost of every model call are summed.
//
//   auto reply = kovrin::app::ai_generate_tikz(root, request);
//   if (!reply) return fail(reply.error());        // input refusal or a failed AI call
//   if (reply->success) show(*reply->png_path); else show(reply->diagnostics);
//
// Reading a TikZ reply, the repair prompt and the TikZ compile are the shared ones of
// app/tikz_figure. Generated code is outside input and is treated as such. TikZ is scanned for
// TeX's file primitives (\input, \write, \openout, …) and refused before it reaches TeX, and
// compiles with the hardened XeLaTeX run (no shell escape, writes only below the build folder, a
// time budget). Typst code must pass the raw-block safety check and renders in the confined Typst
// worker, which sees only an empty assets folder. Failures of the model call end the command
// (E-CMD-IO with the AI error's display text); unusable output and render failures only become
// diagnostics. Blocking for the whole loop.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/ai/chat_wire.hpp"
#include "app/ai/provider.hpp"
#include "app/error/app_error.hpp"
#include "app/tikz_figure/tikz_figure.hpp"
#include "base/credential_store.hpp"
#include "base/json/writer.hpp"

namespace kovrin::app {

struct FigureRequest {
  Provider provider{};
  std::string model{};
  std::string prompt{};        // the complete prompt of the first attempt
  std::string template_dir{};  // the exam template folder the renderer uses
  std::string cache_dir{};     // where the PNG goes
  std::optional<std::string> qid_hash{};
};

struct FigureReply {
  bool success = false;
  std::optional<std::string> code{};  // written under the key "tikz" for both commands
  std::optional<std::string> png_path{};
  std::uint32_t attempts = 0;
  std::vector<std::string> diagnostics{};
  TokenUsage usage{};
  double cost_cny = 0;
};

// {"success":…,"tikz":…,"png_path":…,"attempts":…,"diagnostics":[…],"usage":{…},"cost_cny":…}.
void serialize_figure_reply(json::Writer& w, const FigureReply& reply);

// The trimmed `typst` code of a reply, checked by the raw-block safety rules.
std::expected<std::string, std::string> parse_typst_figure_candidate(std::string_view reply);

// The rich-block fragment translated to Typst and rendered by the confined worker into
// `typst-<sha256 of the fragment>.png`. A fragment the translator cannot take is unsupported.
std::expected<std::filesystem::path, FigureRenderFailure> render_typst_figure(
    std::string_view fragment, const std::filesystem::path& template_dir,
    const std::filesystem::path& cache_dir);

// Refusals before any model call: "TikZ prompt 不能为空", "TikZ 渲染目录不能为空".
std::expected<FigureReply, AppError> ai_generate_tikz(
    const std::filesystem::path& library_root, const FigureRequest& request,
    CredentialStore& store = system_credential_store(),
    const FigureRenderer& render = render_tikz_with_xelatex);

// Refusals before any model call: "Typst 绘图 prompt 不能为空", "Typst 绘图渲染目录不能为空".
std::expected<FigureReply, AppError> ai_generate_typst_figure(
    const std::filesystem::path& library_root, const FigureRequest& request,
    CredentialStore& store = system_credential_store(),
    const FigureRenderer& render = render_typst_figure);

}  // namespace kovrin::app
