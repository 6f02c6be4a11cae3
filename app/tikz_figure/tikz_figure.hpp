// AI-drawn TikZ pictures, shared by the figure commands and the import's figure step: reading
// the model's reply into one complete tikzpicture, the prompt that asks for a repair, and the
// hardened XeLaTeX compile that proves a picture typesets.
//
//   auto tikz = kovrin::app::parse_tikz_candidate(reply_text);
//   if (!tikz) prompt = base + "\n\n上一次 AI 输出无效，诊断：\n" + tikz.error();
//   else if (auto png = kovrin::app::render_tikz_with_xelatex(tikz->tikz, tpl, cache); !png)
//     prompt = kovrin::app::build_tikz_repair_prompt(base, tikz->tikz, png.error().message);
//
// Generated code is outside input: the compile refuses TeX's file primitives (\input, \write,
// \openout, …) before TeX runs, and runs xelatex without shell escape in a fresh folder of its
// own, reading and writing paranoidly, within a time budget. Pure apart from the compile.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kovrin::app {

inline constexpr std::size_t kMaxTikzChars = 12000;
inline constexpr std::size_t kMaxFigureDiagnosticChars = 4000;

struct TikzCandidate {
  std::string tikz{};
  std::optional<std::string> explanation{};
};

// The first `n` Unicode characters of `text`.
std::string first_chars(std::string_view text, std::size_t n);

// The JSON object of a reply: trimmed; the first ``` fence's content when there is one
// ("TikZ JSON 代码块未闭合" when it never closes); then from the first "{" to the last "}".
// "TikZ 响应缺少 JSON 对象", "TikZ 响应缺少 JSON 结束符", "TikZ JSON 对象为空".
std::expected<std::string, std::string> extract_tikz_json(std::string_view reply);

// The reply as one complete tikzpicture (trimmed, at most 12000 characters, exactly one
// environment and nothing around it); otherwise the message naming the first rule broken.
std::expected<TikzCandidate, std::string> parse_tikz_candidate(std::string_view reply);

// "<prompt>\n\n上一次候选图形代码：\n<code>\n\n编译诊断：\n<diagnostic>\n请只返回修复后的 JSON。",
// the diagnostic cut to 4000 characters.
std::string build_tikz_repair_prompt(std::string_view prompt, std::string_view code,
                                     std::string_view diagnostic);

struct FigureRenderFailure {
  bool unsupported = false;  // the engine cannot typeset the fragment
  std::string message{};
};

// Renders a fragment to a PNG in the cache folder and gives its path.
using FigureRenderer = std::function<std::expected<std::filesystem::path, FigureRenderFailure>(
    std::string_view fragment, const std::filesystem::path& template_dir,
    const std::filesystem::path& cache_dir)>;

// Before a figure render: no TeX file primitive in the fragment ("E-RENDER-UNSAFE-TEX: …",
// `what` naming the fragment), an existing template folder, and the cache folder (created).
std::expected<void, FigureRenderFailure> check_figure_render_input(
    std::string_view fragment, std::string_view what, const std::filesystem::path& template_dir,
    const std::filesystem::path& cache_dir);

// A build folder removed with everything in it when the object goes.
class FigureBuildDir {
 public:
  explicit FigureBuildDir(std::filesystem::path path) : path_(std::move(path)) {}
  ~FigureBuildDir();
  FigureBuildDir(const FigureBuildDir&) = delete;
  FigureBuildDir& operator=(const FigureBuildDir&) = delete;
  const std::filesystem::path& path() const noexcept { return path_; }

 private:
  std::filesystem::path path_;
};

// The TikZ picture compiled by XeLaTeX (standalone page, CJK fonts, the template folder on
// TEXINPUTS) and rasterised by pdftoppm into `tikz-<sha256 of the code>.png`. Refuses TeX file
// primitives ("E-RENDER-UNSAFE-TEX: …") before anything runs.
std::expected<std::filesystem::path, FigureRenderFailure> render_tikz_with_xelatex(
    std::string_view fragment, const std::filesystem::path& template_dir,
    const std::filesystem::path& cache_dir);

}  // namespace kovrin::app
