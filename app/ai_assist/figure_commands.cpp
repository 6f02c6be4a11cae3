/*
 * Runs the ask, check and render loop behind both figure commands and writes its result as JSON.
 * The two public commands differ only in the kind and refusal texts they hand to generate_figure,
 * which carries one FigureReply across the attempts: token sums, cost, diagnostics and the last
 * code that passed its check. The renderer is a parameter, so the loop has no knowledge of TeX or
 * the Typst worker. A failed model call leaves through the error channel, whereas three unusable
 * attempts give a normal reply with success false.
 */
#include "app/ai_assist/figure_commands.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <system_error>
#include <utility>

#include "app/ai_usage/ai_gateway.hpp"
#include "app/ai_usage/json_reply.hpp"
#include "base/atomic_file.hpp"
#include "base/digest.hpp"
#include "base/json/codec.hpp"
#include "base/os.hpp"
#include "base/text.hpp"
#include "render/translate_error.hpp"
#include "render/translator.hpp"
#include "render/typst_block.hpp"
#include "render/typst_render.hpp"

namespace kovrin::app {

namespace {

namespace fs = std::filesystem;

constexpr int kMaxAttempts = 3;

// The typst key is required: a reply without it fails to decode, with the parser naming the
// missing field.
struct TypstFigureCandidate {
  std::string typst{};
  std::optional<std::string> explanation{};
};

constexpr json::FieldDesc kTypstFields[] = {
    json::field<&TypstFigureCandidate::typst>("typst"),
    json::field<&TypstFigureCandidate::explanation>("explanation"),
};
constexpr auto kTypstCandidateJson =
    json::record<TypstFigureCandidate>("TypstFigureCandidate", kTypstFields);

// Adds in 64 bits so the sum cannot wrap, then clamps it to the 32-bit maximum: 4000000000 +
// 2000000000 gives 4294967295, not 1705032704.
std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b) {
  const std::uint64_t sum = std::uint64_t{a} + b;
  return static_cast<std::uint32_t>(
      std::min<std::uint64_t>(sum, std::numeric_limits<std::uint32_t>::max()));
}

enum class FigureKind { tikz, typst };

// Holds views, not copies, so the texts must outlive the generate_figure call; both callers pass
// string literals.
struct FigureTexts {
  std::string_view empty_prompt;
  std::string_view empty_folders;
};

std::expected<FigureReply, AppError> generate_figure(const fs::path& library_root,
                                                     const FigureRequest& request,
                                                     CredentialStore& store,
                                                     const FigureRenderer& render, FigureKind kind,
                                                     const FigureTexts& texts) {
  // The prompt is tested before the folders, so a request with both blank is refused for its
  // prompt.
  if (kovrin::is_blank(request.prompt)) {
    return std::unexpected(plain_io_error(std::string(texts.empty_prompt)));
  }
  if (kovrin::is_blank(request.template_dir) || kovrin::is_blank(request.cache_dir)) {
    return std::unexpected(plain_io_error(std::string(texts.empty_folders)));
  }
  FigureReply out;
  // Working copy for the next call. Retries are rebuilt from request.prompt, so the third prompt
  // speaks of the second attempt only and diagnoses do not pile up.
  std::string prompt = request.prompt;
  for (int attempt = 1; attempt <= kMaxAttempts; ++attempt) {
    // Typst figures go out with the same tikz purpose and label as TikZ ones.
    const ChatRequest call{.model = request.model,
                           .prompt = prompt,
                           .qid_hash = request.qid_hash,
                           .provider = request.provider,
                           .temperature = 0.2f,
                           .max_tokens = 2000,
                           .json_mode = false,
                           .purpose = AiPurpose::tikz};
    auto reply = call_ai_with_fallback(library_root, call, "tikz", {}, store);
    // The reply has always carried the AI call's error as its display text read back.
    if (!reply) return std::unexpected(displayed_error(reply.error()));
    // Counted before the reply is checked, so answers that turn out unusable are paid for in the
    // sums too.
    out.usage.input_tokens = saturating_add(out.usage.input_tokens, reply->input_tokens);
    out.usage.output_tokens = saturating_add(out.usage.output_tokens, reply->output_tokens);
    out.cost_cny += reply->cost_cny;

    // Starts as an error only to have a value; both branches below overwrite it.
    std::expected<std::string, std::string> code = std::unexpected(std::string());
    // The TikZ parser answers a record and the Typst parser a plain string; both are brought to
    // one type so that the rest of the loop can ignore the kind.
    if (kind == FigureKind::tikz) {
      auto tikz = parse_tikz_candidate(reply->text);
      code = tikz ? std::expected<std::string, std::string>(std::move(tikz->tikz))
                  : std::unexpected(std::move(tikz.error()));
    } else {
      code = parse_typst_figure_candidate(reply->text);
    }
    // An unusable reply skips the renderer and leaves out.code alone, so code from an earlier
    // attempt survives. The diagnosis is moved into the reply last because the prompt still needs
    // it.
    if (!code) {
      std::string diagnostic = first_chars(code.error(), kMaxFigureDiagnosticChars);
      if (attempt < kMaxAttempts) {
        prompt = request.prompt + "\n\n上一次 AI 输出无效，诊断：\n" + diagnostic;
      }
      out.diagnostics.push_back(std::move(diagnostic));
      continue;
    }
    // Typst code is wrapped in a kvqtypst block because the renderer takes a rich-block fragment.
    // The reply and the repair prompt keep the bare code.
    const std::string fragment =
        kind == FigureKind::tikz ? *code : "\\begin{kvqtypst}\n" + *code + "\n\\end{kvqtypst}";
    // Stored before rendering, so a run that never succeeds still reports the last code that
    // passed its check.
    out.code = *code;
    auto png = render(fragment, fs::path(request.template_dir), fs::path(request.cache_dir));
    if (png) {
      out.success = true;
      out.png_path = path_text(*png);
      out.attempts = static_cast<std::uint32_t>(attempt);
      return out;
    }
    // The unsupported case only adds advice to the text; the loop keeps the same renderer.
    // Clipping comes after the wording is joined, so the added words count towards the limit.
    std::string diagnostic = first_chars(
        png.error().unsupported
            ? "Typst 引擎暂不支持该片段（" + png.error().message + "），应回退 XeLaTeX 渲染"
            : png.error().message,
        kMaxFigureDiagnosticChars);
    if (attempt < kMaxAttempts)
      prompt = build_tikz_repair_prompt(request.prompt, *code, diagnostic);
    out.diagnostics.push_back(std::move(diagnostic));
  }
  // Reached only after three failures, each of which left one diagnosis. png_path is still unset
  // here.
  out.attempts = kMaxAttempts;
  return out;
}

}  // namespace

// An absent code or path is written as null rather than left out, so readers find the same keys
// after success and failure.
void serialize_figure_reply(json::Writer& w, const FigureReply& reply) {
  w.begin_object();
  w.key("success");
  w.boolean(reply.success);
  w.key("tikz");
  reply.code ? w.string(*reply.code) : w.null();
  w.key("png_path");
  reply.png_path ? w.string(*reply.png_path) : w.null();
  w.key("attempts");
  w.unsigned_integer(reply.attempts);
  w.key("diagnostics");
  w.begin_array();
  for (const std::string& d : reply.diagnostics) w.string(d);
  w.end_array();
  serialize_token_usage(w, "usage", reply.usage.input_tokens, reply.usage.output_tokens);
  w.key("cost_cny");
  w.number(reply.cost_cny);
  w.end_object();
}

// Cuts the JSON object out of the reply, decodes it, trims the code and then runs the block check.
// Trimming comes first so that the string checked is exactly the string returned, and so that code
// made of spaces counts as empty.
std::expected<std::string, std::string> parse_typst_figure_candidate(std::string_view reply) {
  auto object = extract_tikz_json(reply);
  if (!object) return std::unexpected(std::move(object.error()));
  auto candidate = json::from_text(*object, kTypstCandidateJson);
  if (!candidate) {
    return std::unexpected("Typst 绘图响应不是合法 JSON：" + candidate.error().text());
  }
  std::string code(kovrin::trim(candidate->typst));
  if (code.empty()) return std::unexpected(std::string("typst 字段不能为空"));
  if (auto ok = render::check_kvqtypst_block(code); !ok) {
    return std::unexpected("Typst 绘图代码未过安全校验：" +
                           render::fmt_translate_error(ok.error()));
  }
  return code;
}

std::expected<fs::path, FigureRenderFailure> render_typst_figure(std::string_view fragment,
                                                                 const fs::path& template_dir,
                                                                 const fs::path& cache_dir) {
  // Bad input is turned away here, before any translation or folder creation.
  if (auto ok = check_figure_render_input(fragment, "AI 生成的图形", template_dir, cache_dir);
      !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  auto markup = render::translate_fragment_to_typst(fragment);
  if (!markup) {
    // The true flag marks the fragment as unsupported by the translator; the later failures in
    // this function pass false.
    return std::unexpected(FigureRenderFailure{true, render::fmt_translate_error(markup.error())});
  }
  // The worker answers only what it is handed: an empty assets folder of this render.
  const std::string hash = sha256_hex(fragment);
  // Folder and picture are both named from the fragment's hash: 16 of its 64 hex digits for the
  // folder, all of them for the PNG. Rendering the same fragment again therefore targets the same
  // PNG path.
  FigureBuildDir assets(cache_dir / (".typst-assets-" + hash.substr(0, 16)));
  std::error_code ec;
  // The error_code overload reports a failure through ec instead of throwing, so it can become a
  // FigureRenderFailure.
  fs::create_directories(assets.path(), ec);
  if (ec)
    return std::unexpected(FigureRenderFailure{false, "创建 Typst 资源目录失败：" + ec.message()});
  auto png = render::render_fragment_png(std::move(*markup), assets.path(), template_dir);
  if (!png)
    return std::unexpected(FigureRenderFailure{false, render::render_error_message(png.error())});
  const fs::path out = cache_dir / ("typst-" + hash + ".png");
  // The path is returned only once the bytes are written; a failed save is a render failure and
  // costs an attempt.
  if (auto w = write_file_atomic(out, *png); !w) {
    return std::unexpected(
        FigureRenderFailure{false, "保存 Typst PNG 失败：" + w.error().message()});
  }
  return out;
}

std::expected<FigureReply, AppError> ai_generate_tikz(const fs::path& library_root,
                                                      const FigureRequest& request,
                                                      CredentialStore& store,
                                                      const FigureRenderer& render) {
  return generate_figure(library_root, request, store, render, FigureKind::tikz,
                         {"TikZ prompt 不能为空", "TikZ 渲染目录不能为空"});
}

std::expected<FigureReply, AppError> ai_generate_typst_figure(const fs::path& library_root,
                                                              const FigureRequest& request,
                                                              CredentialStore& store,
                                                              const FigureRenderer& render) {
  return generate_figure(library_root, request, store, render, FigureKind::typst,
                         {"Typst 绘图 prompt 不能为空", "Typst 绘图渲染目录不能为空"});
}

}  // namespace kovrin::app
