/*
 * Turns an AI reply into a checked TikZ picture and renders such a picture to a PNG in a cache
 * folder. Parsing cuts the JSON object out of the reply, reads it and accepts only a single
 * complete tikzpicture environment. Rendering scans the code for unsafe TeX primitives, compiles
 * it with XeLaTeX in a temporary folder, converts the PDF with pdftoppm and copies the image out
 * before that folder is removed. Errors come back as text, which can be put into a repair prompt
 * together with the previous code.
 */
#include "app/tikz_figure/tikz_figure.hpp"

#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <utility>

#include "app/ai_usage/json_reply.hpp"
#include "app/exam/exam_error.hpp"
#include "app/exam/exam_tex.hpp"
#include "app/exam/xelatex_run.hpp"
#include "app/render/tool_discovery.hpp"
#include "app/render/tool_runner.hpp"
#include "base/atomic_file.hpp"
#include "base/digest.hpp"
#include "base/json/codec.hpp"
#include "base/os.hpp"
#include "base/text.hpp"

namespace kovrin::app {

namespace {

namespace fs = std::filesystem;

// The compile and the conversion have separate limits, so one render may spend up to 90 s in the
// two tools together.
constexpr std::chrono::seconds kTikzCompileBudget{60};
constexpr std::chrono::seconds kRasterBudget{30};

constexpr json::FieldDesc kTikzFields[] = {
    json::field<&TikzCandidate::tikz>("tikz"),
    json::field<&TikzCandidate::explanation>("explanation"),
};
constexpr auto kTikzCandidateJson = json::record<TikzCandidate>("TikzCandidate", kTikzFields);

// Counts occurrences that do not overlap, since the search resumes behind each match. The part
// must not be empty, or the search would never move on.
std::size_t count_of(std::string_view text, std::string_view part) {
  std::size_t n = 0;
  for (std::size_t p = text.find(part); p != std::string_view::npos;
       p = text.find(part, p + part.size())) {
    ++n;
  }
  return n;
}

// Every failure built here has false in its first field.
FigureRenderFailure render_failure(std::string message) { return {false, std::move(message)}; }

}  // namespace

// The error code overload keeps a failed removal from throwing out of the destructor; such a
// failure is ignored.
FigureBuildDir::~FigureBuildDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::expected<void, FigureRenderFailure> check_figure_render_input(std::string_view fragment,
                                                                   std::string_view what,
                                                                   const fs::path& template_dir,
                                                                   const fs::path& cache_dir) {
  // The scan comes first, so a refused fragment leaves the disk untouched and no cache folder is
  // created for it.
  if (auto bad = find_unsafe_tex_primitive(fragment)) {
    return std::unexpected(render_failure(unsafe_tex_error(what, *bad)));
  }
  std::error_code ec;
  // A lookup error also gives false here and is reported as a missing folder.
  if (!fs::is_directory(template_dir, ec)) {
    return std::unexpected(render_failure("exam 模板目录不存在：" + path_text(template_dir)));
  }
  // A cache folder that already exists is no error.
  fs::create_directories(cache_dir, ec);
  if (ec) {
    return std::unexpected(
        render_failure("创建图形缓存目录失败：" + path_text(cache_dir) + "：" + ec.message()));
  }
  return {};
}

// Cuts by UTF-8 characters so that no complete character is split. For "a你b" and n = 2 the
// position goes 0, 1, 4, giving the 4 bytes of "a你".
std::string first_chars(std::string_view text, std::size_t n) {
  std::size_t pos = 0;
  for (std::size_t i = 0; i < n && pos < text.size(); ++i) {
    // At least one byte is taken per step, so a byte that starts no valid sequence cannot stall
    // the loop. A sequence cut off at the end may push the position past the text, which the final
    // min corrects.
    pos += std::max<std::size_t>(1, utf8_sequence_length(static_cast<unsigned char>(text[pos])));
  }
  return std::string(text.substr(0, std::min(pos, text.size())));
}

std::expected<std::string, std::string> extract_tikz_json(std::string_view reply) {
  std::string_view text = kovrin::trim(reply);
  const FenceSearch fence = find_fenced_block(text);
  if (std::holds_alternative<FenceUnclosed>(fence)) {
    return std::unexpected(std::string("TikZ JSON 代码块未闭合"));
  }
  // Without a fenced block the whole trimmed reply is searched, so prose around a bare object is
  // tolerated.
  if (const auto* found = std::get_if<FenceFound>(&fence)) text = found->content;
  const std::size_t first = text.find('{');
  if (first == std::string_view::npos)
    return std::unexpected(std::string("TikZ 响应缺少 JSON 对象"));
  // The last brace is used so that nested objects stay whole: in ok {"a":{}} end the span runs
  // from index 3 to 10, not to the inner brace at 9.
  const std::size_t last = text.rfind('}');
  if (last == std::string_view::npos) {
    return std::unexpected(std::string("TikZ 响应缺少 JSON 结束符"));
  }
  // Happens when the braces come in the wrong order, as in "}{", where last is 0 and first is 1.
  if (last < first) return std::unexpected(std::string("TikZ JSON 对象为空"));
  return slice_bracket_span(text, first, last);
}

std::expected<TikzCandidate, std::string> parse_tikz_candidate(std::string_view reply) {
  auto object = extract_tikz_json(reply);
  if (!object) return std::unexpected(std::move(object.error()));
  auto candidate = json::from_text(*object, kTikzCandidateJson);
  if (!candidate) return std::unexpected("TikZ 响应不是合法 JSON：" + candidate.error().text());
  std::string code(kovrin::trim(candidate->tikz));
  // The limit counts characters, not bytes, and applies after trimming.
  if (utf8_char_count(code) > kMaxTikzChars) {
    return std::unexpected("TikZ 代码超过 " + std::to_string(kMaxTikzChars) + " 个字符上限");
  }
  constexpr std::string_view kBegin = "\\begin{tikzpicture}";
  constexpr std::string_view kEnd = "\\end{tikzpicture}";
  // Exactly one of each marker rules out a second picture as well as a nested one.
  if (count_of(code, kBegin) != 1 || count_of(code, kEnd) != 1) {
    return std::unexpected(std::string("TikZ 必须且只能包含一个 tikzpicture 环境"));
  }
  const std::size_t end = code.find(kEnd);
  // The opening marker is 19 bytes long, so an end marker found at 19 means an empty body and is
  // refused. With the start fixed and only blanks allowed after the end marker, no preamble or
  // document text can surround the picture.
  if (!code.starts_with(kBegin) || end <= kBegin.size() ||
      !kovrin::is_blank(std::string_view(code).substr(end + kEnd.size()))) {
    return std::unexpected(std::string("TikZ 只能是完整的 tikzpicture 环境，不能包含外层文档内容"));
  }
  return TikzCandidate{std::move(code), std::move(candidate->explanation)};
}

// The original prompt comes first and unchanged, followed by the failed code in full. Only the
// diagnostic is shortened, which keeps a long compile log from swelling the request.
std::string build_tikz_repair_prompt(std::string_view prompt, std::string_view code,
                                     std::string_view diagnostic) {
  std::string out(prompt);
  out += "\n\n上一次候选图形代码：\n";
  out += code;
  out += "\n\n编译诊断：\n";
  out += first_chars(diagnostic, kMaxFigureDiagnosticChars);
  out += "\n请只返回修复后的 JSON。";
  return out;
}

std::expected<fs::path, FigureRenderFailure> render_tikz_with_xelatex(std::string_view fragment,
                                                                      const fs::path& template_dir,
                                                                      const fs::path& cache_dir) {
  if (auto ok = check_figure_render_input(fragment, "AI 生成的 TikZ 图形", template_dir, cache_dir);
      !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  auto xelatex = locate_xelatex();
  // The failure's text is the diagnostic that goes back into the AI repair prompt.
  if (!xelatex) return std::unexpected(render_failure(exam_error_text(xelatex.error())));
  const fs::path pdftoppm = find_executable_on_path({"pdftoppm"});
  // An empty path is not absolute, so this covers a tool that was not found.
  if (!pdftoppm.is_absolute()) {
    return std::unexpected(render_failure("找不到 pdftoppm，无法把 TikZ 图形转为 PNG"));
  }

  // The hash covers the fragment alone and names the PNG, so rendering the same fragment again
  // writes to the same file name.
  const std::string hash = sha256_hex(fragment);
  // The build runs in a fresh folder of its own outside the cache: TeX reads there, in the
  // template and in its own tree only, so a picture that spells a file primitive in a way the
  // scan does not see still cannot read the user's files.
  std::string pattern = path_text(fs::temp_directory_path() / "kovrin-tikz-XXXXXX");
  // mkdtemp replaces the six X characters in place, so the string needs to be writable and
  // afterwards holds the real folder path.
  if (::mkdtemp(pattern.data()) == nullptr) {
    return std::unexpected(render_failure("创建 TikZ 编译目录失败：" + errno_text(errno)));
  }
  // From here on every return removes the build folder through the destructor.
  FigureBuildDir build{fs::path(pattern)};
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
  if (!compiled) return std::unexpected(render_failure(exam_error_text(compiled.error())));

  // With -singlefile pdftoppm adds no page number, so the output is exactly figure.png, the name
  // copied below. At 150 dpi a picture 2 inches wide becomes 300 pixels wide.
  ToolRunOptions options{
      .time_limit = kRasterBudget,
      // Names relative to the folder pdftoppm runs in, whatever the temporary folder's path.
      .args = {"-png", "-r", "150", "-singlefile", "figure.pdf", "figure"},
      .working_dir = build.path(),
      .env = {}};
  auto raster = run_external_tool(pdftoppm, options);
  if (!raster) return std::unexpected(render_failure(std::move(raster.error())));
  // The tool did run but reported an error; a run that gave no result at all was handled just
  // above.
  if (raster->exit_code != 0) {
    return std::unexpected(render_failure("pdftoppm 转换失败（退出码 " +
                                          std::to_string(raster->exit_code) + "）：" +
                                          raster->stderr_bytes));
  }
  const fs::path png = cache_dir / ("tikz-" + hash + ".png");
  // The copy has to happen before this function returns, because the build folder goes away with
  // it. The returned path points into the cache and stays valid.
  if (auto copied = copy_file_atomic(build.path() / "figure.png", png); !copied) {
    return std::unexpected(render_failure("保存 TikZ PNG 失败：" + copied.error().message()));
  }
  return png;
}

}  // namespace kovrin::app
