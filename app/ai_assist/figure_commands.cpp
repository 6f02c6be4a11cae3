#include "app/ai_assist/figure_commands.hpp"

#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>
#include <system_error>
#include <utility>

#include "app/ai_usage/ai_gateway.hpp"
#include "app/ai_usage/json_reply.hpp"
#include "app/exam/exam_tex.hpp"
#include "app/exam/xelatex_run.hpp"
#include "app/render/tool_discovery.hpp"
#include "app/render/tool_runner.hpp"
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

constexpr std::size_t kMaxTikzChars = 12000;
constexpr std::size_t kMaxDiagnosticChars = 4000;
constexpr int kMaxAttempts = 3;
constexpr std::chrono::seconds kTikzCompileBudget{60};
constexpr std::chrono::seconds kRasterBudget{30};

struct TypstFigureCandidate {
  std::string typst{};
  std::optional<std::string> explanation{};
};

constexpr json::FieldDesc kTikzFields[] = {
    json::field<&TikzCandidate::tikz>("tikz"),
    json::field<&TikzCandidate::explanation>("explanation"),
};
constexpr auto kTikzCandidateJson = json::record<TikzCandidate>("TikzCandidate", kTikzFields);

constexpr json::FieldDesc kTypstFields[] = {
    json::field<&TypstFigureCandidate::typst>("typst"),
    json::field<&TypstFigureCandidate::explanation>("explanation"),
};
constexpr auto kTypstCandidateJson =
    json::record<TypstFigureCandidate>("TypstFigureCandidate", kTypstFields);

std::size_t count_of(std::string_view text, std::string_view part) {
  std::size_t n = 0;
  for (std::size_t p = text.find(part); p != std::string_view::npos;
       p = text.find(part, p + part.size())) {
    ++n;
  }
  return n;
}

std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b) {
  const std::uint64_t sum = std::uint64_t{a} + b;
  return static_cast<std::uint32_t>(
      std::min<std::uint64_t>(sum, std::numeric_limits<std::uint32_t>::max()));
}

FigureRenderFailure render_failure(std::string message) { return {false, std::move(message)}; }

// Before either renderer runs: no TeX file primitive in the fragment, an existing template
// folder, and the cache folder.
std::expected<void, FigureRenderFailure> check_render_input(std::string_view fragment,
                                                            std::string_view what,
                                                            const fs::path& template_dir,
                                                            const fs::path& cache_dir) {
  if (auto bad = find_unsafe_tex_primitive(fragment)) {
    return std::unexpected(render_failure(unsafe_tex_error(what, *bad)));
  }
  std::error_code ec;
  if (!fs::is_directory(template_dir, ec)) {
    return std::unexpected(render_failure("exam 模板目录不存在：" + path_text(template_dir)));
  }
  fs::create_directories(cache_dir, ec);
  if (ec) {
    return std::unexpected(
        render_failure("创建图形缓存目录失败：" + path_text(cache_dir) + "：" + ec.message()));
  }
  return {};
}

// A build folder removed on every path out.
class BuildDir {
 public:
  explicit BuildDir(fs::path path) : path_(std::move(path)) {}
  ~BuildDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  BuildDir(const BuildDir&) = delete;
  BuildDir& operator=(const BuildDir&) = delete;
  const fs::path& path() const noexcept { return path_; }

 private:
  fs::path path_;
};

enum class FigureKind { tikz, typst };

struct FigureTexts {
  std::string_view empty_prompt;
  std::string_view empty_folders;
};

std::expected<FigureReply, AppError> generate_figure(const fs::path& library_root,
                                                     const FigureRequest& request,
                                                     CredentialStore& store,
                                                     const FigureRenderer& render, FigureKind kind,
                                                     const FigureTexts& texts) {
  if (kovrin::is_blank(request.prompt)) {
    return std::unexpected(app_error_from_message(std::string(texts.empty_prompt)));
  }
  if (kovrin::is_blank(request.template_dir) || kovrin::is_blank(request.cache_dir)) {
    return std::unexpected(app_error_from_message(std::string(texts.empty_folders)));
  }
  FigureReply out;
  std::string prompt = request.prompt;
  for (int attempt = 1; attempt <= kMaxAttempts; ++attempt) {
    const ChatRequest call{.model = request.model,
                           .prompt = prompt,
                           .qid_hash = request.qid_hash,
                           .provider = request.provider,
                           .temperature = 0.2f,
                           .max_tokens = 2000,
                           .json_mode = false,
                           .purpose = AiPurpose::tikz};
    auto reply = call_ai_with_fallback(library_root, call, "tikz", {}, store);
    if (!reply) return std::unexpected(app_error_from_message(fmt_app_error(reply.error())));
    out.usage.input_tokens = saturating_add(out.usage.input_tokens, reply->input_tokens);
    out.usage.output_tokens = saturating_add(out.usage.output_tokens, reply->output_tokens);
    out.cost_cny += reply->cost_cny;

    std::expected<std::string, std::string> code = std::unexpected(std::string());
    if (kind == FigureKind::tikz) {
      auto tikz = parse_tikz_candidate(reply->text);
      code = tikz ? std::expected<std::string, std::string>(std::move(tikz->tikz))
                  : std::unexpected(std::move(tikz.error()));
    } else {
      code = parse_typst_figure_candidate(reply->text);
    }
    if (!code) {
      std::string diagnostic = first_chars(code.error(), kMaxDiagnosticChars);
      if (attempt < kMaxAttempts) {
        prompt = request.prompt + "\n\n上一次 AI 输出无效，诊断：\n" + diagnostic;
      }
      out.diagnostics.push_back(std::move(diagnostic));
      continue;
    }
    const std::string fragment =
        kind == FigureKind::tikz ? *code : "\\begin{kvqtypst}\n" + *code + "\n\\end{kvqtypst}";
    out.code = *code;
    auto png = render(fragment, fs::path(request.template_dir), fs::path(request.cache_dir));
    if (png) {
      out.success = true;
      out.png_path = path_text(*png);
      out.attempts = static_cast<std::uint32_t>(attempt);
      return out;
    }
    std::string diagnostic = first_chars(
        png.error().unsupported
            ? "Typst 引擎暂不支持该片段（" + png.error().message + "），应回退 XeLaTeX 渲染"
            : png.error().message,
        kMaxDiagnosticChars);
    if (attempt < kMaxAttempts)
      prompt = build_figure_repair_prompt(request.prompt, *code, diagnostic);
    out.diagnostics.push_back(std::move(diagnostic));
  }
  out.attempts = kMaxAttempts;
  return out;
}

}  // namespace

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

std::string first_chars(std::string_view text, std::size_t n) {
  std::size_t pos = 0;
  for (std::size_t i = 0; i < n && pos < text.size(); ++i) {
    pos += std::max<std::size_t>(1, utf8_sequence_length(static_cast<unsigned char>(text[pos])));
  }
  return std::string(text.substr(0, std::min(pos, text.size())));
}

std::expected<std::string, std::string> extract_reply_json_object(std::string_view reply) {
  std::string_view text = kovrin::trim(reply);
  const FenceSearch fence = find_fenced_block(text);
  if (std::holds_alternative<FenceUnclosed>(fence)) {
    return std::unexpected(std::string("TikZ JSON 代码块未闭合"));
  }
  if (const auto* found = std::get_if<FenceFound>(&fence)) text = found->content;
  const std::size_t first = text.find('{');
  if (first == std::string_view::npos)
    return std::unexpected(std::string("TikZ 响应缺少 JSON 对象"));
  const std::size_t last = text.rfind('}');
  if (last == std::string_view::npos) {
    return std::unexpected(std::string("TikZ 响应缺少 JSON 结束符"));
  }
  if (last < first) return std::unexpected(std::string("TikZ JSON 对象为空"));
  return slice_bracket_span(text, first, last);
}

std::expected<TikzCandidate, std::string> parse_tikz_candidate(std::string_view reply) {
  auto object = extract_reply_json_object(reply);
  if (!object) return std::unexpected(std::move(object.error()));
  auto candidate = json::from_text(*object, kTikzCandidateJson);
  if (!candidate) return std::unexpected("TikZ 响应不是合法 JSON：" + candidate.error().text());
  std::string code(kovrin::trim(candidate->tikz));
  if (utf8_char_count(code) > kMaxTikzChars) {
    return std::unexpected("TikZ 代码超过 " + std::to_string(kMaxTikzChars) + " 个字符上限");
  }
  constexpr std::string_view kBegin = "\\begin{tikzpicture}";
  constexpr std::string_view kEnd = "\\end{tikzpicture}";
  if (count_of(code, kBegin) != 1 || count_of(code, kEnd) != 1) {
    return std::unexpected(std::string("TikZ 必须且只能包含一个 tikzpicture 环境"));
  }
  const std::size_t end = code.find(kEnd);
  if (!code.starts_with(kBegin) || end <= kBegin.size() ||
      !kovrin::is_blank(std::string_view(code).substr(end + kEnd.size()))) {
    return std::unexpected(std::string("TikZ 只能是完整的 tikzpicture 环境，不能包含外层文档内容"));
  }
  return TikzCandidate{std::move(code), std::move(candidate->explanation)};
}

std::expected<std::string, std::string> parse_typst_figure_candidate(std::string_view reply) {
  auto object = extract_reply_json_object(reply);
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

std::string build_figure_repair_prompt(std::string_view prompt, std::string_view code,
                                       std::string_view diagnostic) {
  std::string out(prompt);
  out += "\n\n上一次候选图形代码：\n";
  out += code;
  out += "\n\n编译诊断：\n";
  out += first_chars(diagnostic, kMaxDiagnosticChars);
  out += "\n请只返回修复后的 JSON。";
  return out;
}

std::expected<fs::path, FigureRenderFailure> render_tikz_with_xelatex(std::string_view fragment,
                                                                      const fs::path& template_dir,
                                                                      const fs::path& cache_dir) {
  if (auto ok = check_render_input(fragment, "AI 生成的 TikZ 图形", template_dir, cache_dir); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  auto xelatex = locate_xelatex();
  if (!xelatex) return std::unexpected(render_failure(std::move(xelatex.error())));
  const fs::path pdftoppm = find_executable_on_path({"pdftoppm"});
  if (!pdftoppm.is_absolute()) {
    return std::unexpected(render_failure("找不到 pdftoppm，无法把 TikZ 图形转为 PNG"));
  }

  const std::string hash = sha256_hex(fragment);
  // The build runs in a fresh folder of its own outside the cache: TeX reads there, in the
  // template and in its own tree only, so a picture that spells a file primitive in a way the
  // scan does not see still cannot read the user's files.
  std::string pattern = path_text(fs::temp_directory_path() / "kovrin-tikz-XXXXXX");
  if (::mkdtemp(pattern.data()) == nullptr) {
    return std::unexpected(render_failure("创建 TikZ 编译目录失败：" + errno_text(errno)));
  }
  BuildDir build{fs::path(pattern)};
  const fs::path tex = build.path() / "figure.tex";
  std::string source =
      "\\documentclass[tikz,border=4pt]{standalone}\n"
      "\\usepackage{xeCJK}\n"
      "\\setCJKmainfont{Noto Serif CJK SC}\n"
      "\\begin{document}\n";
  source += fragment;
  source += "\n\\end{document}\n";
  if (auto w = write_file_atomic(tex, source); !w) {
    return std::unexpected(render_failure("写 TikZ 源文件失败：" + w.error().message()));
  }
  // The compile reads paranoidly, as every XeLaTeX run does.
  const EnvEntries env = texinputs_env(build.path(), template_dir, build.path());
  auto compiled = run_xelatex_within(*xelatex, tex, build.path(), env, build.path() / "figure.log",
                                     kTikzCompileBudget);
  if (!compiled) return std::unexpected(render_failure(std::move(compiled.error())));

  ToolRunOptions options{
      .time_limit = kRasterBudget,
      // Names relative to the folder pdftoppm runs in, whatever the temporary folder's path.
      .args = {"-png", "-r", "150", "-singlefile", "figure.pdf", "figure"},
      .working_dir = build.path(),
      .env = {}};
  auto raster = run_external_tool(pdftoppm, options);
  if (!raster) return std::unexpected(render_failure(std::move(raster.error())));
  if (raster->exit_code != 0) {
    return std::unexpected(render_failure("pdftoppm 转换失败（退出码 " +
                                          std::to_string(raster->exit_code) + "）：" +
                                          raster->stderr_bytes));
  }
  const fs::path png = cache_dir / ("tikz-" + hash + ".png");
  if (auto copied = copy_file_atomic(build.path() / "figure.png", png); !copied) {
    return std::unexpected(render_failure("保存 TikZ PNG 失败：" + copied.error().message()));
  }
  return png;
}

std::expected<fs::path, FigureRenderFailure> render_typst_figure(std::string_view fragment,
                                                                 const fs::path& template_dir,
                                                                 const fs::path& cache_dir) {
  if (auto ok = check_render_input(fragment, "AI 生成的图形", template_dir, cache_dir); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  auto markup = render::translate_fragment_to_typst(fragment);
  if (!markup) {
    return std::unexpected(FigureRenderFailure{true, render::fmt_translate_error(markup.error())});
  }
  // The worker answers only what it is handed: an empty assets folder of this render.
  const std::string hash = sha256_hex(fragment);
  BuildDir assets(cache_dir / (".typst-assets-" + hash.substr(0, 16)));
  std::error_code ec;
  fs::create_directories(assets.path(), ec);
  if (ec) return std::unexpected(render_failure("创建 Typst 资源目录失败：" + ec.message()));
  auto png = render::render_fragment_png(std::move(*markup), assets.path(), template_dir);
  if (!png) return std::unexpected(render_failure(render::render_error_message(png.error())));
  const fs::path out = cache_dir / ("typst-" + hash + ".png");
  if (auto w = write_file_atomic(out, *png); !w) {
    return std::unexpected(render_failure("保存 Typst PNG 失败：" + w.error().message()));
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
