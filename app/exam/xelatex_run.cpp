#include "app/exam/xelatex_run.hpp"

#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/exam/exam_error.hpp"
#include "app/render/tool_discovery.hpp"
#include "app/render/tool_runner.hpp"
#include "base/atomic_file.hpp"
#include "base/os.hpp"
#include "base/text.hpp"
#include "base/unique_fd.hpp"

namespace kovrin::app {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kMacroFile = "kovrin-macros.sty";
constexpr std::size_t kErrorLineChars = 200;

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

std::string join_lines(const std::vector<std::string_view>& lines, std::size_t from) {
  std::string out;
  for (std::size_t i = from; i < lines.size(); ++i) {
    if (i > from) out += '\n';
    out += lines[i];
  }
  return out;
}

bool is_plain_file(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

AppError missing_macros(const fs::path& source) {
  return exam_error("E-CMD-NO-TEMPLATE",
                    fmt::format("kovrin-macros.sty 在模板目录中不存在: {}", path_text(source)));
}

// Text with invalid UTF-8 replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t len = 1;
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (c >= 0xC0) len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    if (i + len <= bytes.size() && is_valid_utf8(bytes.substr(i, len))) {
      out.append(bytes.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

}  // namespace

AppError no_xelatex_error() {
  return exam_error("E-CMD-NO-XELATEX",
                    "找不到 xelatex 可执行文件。请先安装 TeX Live "
                    "(https://tug.org/texlive/) 或 MiKTeX (https://miktex.org/download)，"
                    "并确认 xelatex 已加入 PATH。");
}

bool absolute_path_exists(const fs::path& p) {
  struct stat st {};
  return p.is_absolute() && ::stat(p.c_str(), &st) == 0;
}

std::expected<fs::path, AppError> locate_xelatex() {
  fs::path found = find_executable_on_path({"xelatex"});
  if (!absolute_path_exists(found)) return std::unexpected(no_xelatex_error());
  return found;
}

std::string slash_path_text(const fs::path& p) {
  std::string text = path_text(p);
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  return text;
}

EnvEntries texinputs_env(const fs::path& build_dir, const fs::path& template_dir,
                         const fs::path& library_root) {
  std::string value;
  for (const fs::path* p : {&build_dir, &template_dir, &library_root}) {
    // Absolute: TeX runs in the build folder, not where the caller's relative paths start.
    std::error_code ec;
    const fs::path absolute = fs::absolute(*p, ec);
    value += slash_path_text(ec ? *p : absolute.lexically_normal());
    value += ':';
  }
  return {{"TEXINPUTS", std::move(value)}};
}

EnvEntries xelatex_safety_env() {
  // Paranoid reading and writing: no absolute name (TEXMFOUTPUT, which would allow those below
  // it, is emptied), no "..", no dot file or folder in a name. Files on the search path are
  // still found by their relative names, wherever the path lies.
  // Long log lines unwrapped, so that error lines stay whole.
  return {{"openin_any", "p"},
          {"openout_any", "p"},
          {"TEXMFOUTPUT", ""},
          {"shell_escape", "f"},
          {"max_print_line", "10000"}};
}

namespace {

// The command line that reads `tex_name` from the working folder after the picture guard.
std::string xelatex_guarded_input(std::string_view tex_name) {
  // graphicx includes a picture whose name has an extension even when TeX may not read it, and
  // the picture primitives open any path: the guard includes only pictures TeX itself can read.
  std::string line =
      "\\makeatletter"
      "\\def\\kovrin@Gin@refused#1{\\PackageError{kovrin}{图片 #1 "
      "不存在或不在题库内，拒绝读取}{图片只能用题目文件夹内的相对路径引用。}}"
      "\\def\\kovrin@Gin@checkfile#1#2#3{\\IfFileExists{#3}"
      "{\\kovrin@Gin@setfile{#1}{#2}{#3}}{\\kovrin@Gin@refused{#3}}}"
      "\\AddToHook{package/graphics/after}{\\let\\kovrin@Gin@setfile\\Gin@setfile"
      "\\let\\Gin@setfile\\kovrin@Gin@checkfile}"
      "\\makeatother\\input{./";
  line += tex_name;
  line += "}";
  return line;
}

}  // namespace

std::expected<void, AppError> install_library_macros(const fs::path& library_root,
                                                     const fs::path& template_dir) {
  const fs::path source = template_dir / std::string(kMacroFile);
  if (!is_plain_file(source)) return std::unexpected(missing_macros(source));
  const fs::path folder = library_root / ".templates" / "exam-zh" / "default";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec)
    return std::unexpected(exam_error(
        "E-CMD-IO", fmt::format("创建模板目标目录 {} 失败: {}", path_text(folder), ec.message())));
  const fs::path target = folder / std::string(kMacroFile);
  UniqueFd fd(open_fd(target, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, {}, 0644));
  if (!fd) {
    if (errno == EEXIST) return {};
    return std::unexpected(
        exam_error("E-CMD-IO", fmt::format("拷贝 kovrin-macros.sty 到 {} 失败: {}",
                                           path_text(target), errno_text(errno))));
  }
  auto bytes = read_file_bytes(source, Links::follow);
  if (!bytes) {
    return std::unexpected(exam_error(
        "E-CMD-IO",
        fmt::format("读模板源 {} 失败: {}", path_text(source), bytes.error().message())));
  }
  const int err = write_all(fd.get(), *bytes);
  fd.reset();
  if (err != 0)
    return std::unexpected(exam_error(
        "E-CMD-IO", fmt::format("写模板目标 {} 失败: {}", path_text(target), errno_text(err))));
  return {};
}

std::expected<fs::path, AppError> prepare_xelatex_macros(const fs::path& build_dir,
                                                         const fs::path& template_dir) {
  const fs::path source = template_dir / std::string(kMacroFile);
  if (!is_plain_file(source)) return std::unexpected(missing_macros(source));
  const fs::path target = build_dir / std::string(kMacroFile);
  if (auto ok = copy_file_atomic(source, target, Links::follow); !ok)
    return std::unexpected(exam_error(
        "E-CMD-IO", fmt::format("准备 XeLaTeX 宏文件 {} 到 {} 失败: {}", path_text(source),
                                path_text(target), ok.error().message())));
  return target;
}

// With -file-line-error TeX writes "<file>:<line>: <message>" where it would write "! <message>".
bool is_file_line_error(std::string_view line) {
  if (!line.starts_with('.') && !line.starts_with('/')) return false;
  for (std::size_t colon = line.find(':'); colon != std::string_view::npos;
       colon = line.find(':', colon + 1)) {
    std::size_t i = colon + 1;
    while (i < line.size() && line[i] >= '0' && line[i] <= '9') ++i;
    if (i > colon + 1 && line.substr(i).starts_with(": ")) return true;
  }
  return false;
}

std::vector<std::string> tex_error_lines(std::string_view log) {
  std::vector<std::string> out;
  for (std::string_view line : split_lines(log)) {
    if (line.size() <= 1 || !(line.starts_with("! ") || is_file_line_error(line))) continue;
    // Cut after 200 Unicode scalar values.
    std::size_t chars = 0, at = 0;
    while (at < line.size() && chars < kErrorLineChars) {
      const auto c = static_cast<unsigned char>(line[at]);
      at += c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
      ++chars;
    }
    if (at >= line.size()) {
      out.emplace_back(line);
    } else {
      out.push_back(std::string(line.substr(0, at)) + "…");
    }
  }
  return out;
}

std::optional<TexFailurePlace> tex_failure_place(std::string_view log, std::string_view tex_name) {
  constexpr std::string_view kRefused = "Package kovrin Error: 图片 ";
  constexpr std::string_view kRefusedEnd = " 不存在或不在题库内";
  for (std::string_view line : split_lines(log)) {
    if (line.starts_with("./")) line.remove_prefix(2);
    if (!line.starts_with(tex_name) || line.substr(tex_name.size()).find(':') != 0) continue;
    std::string_view rest = line.substr(tex_name.size() + 1);
    std::size_t digits = 0;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
    if (digits == 0 || digits > 9 || !rest.substr(digits).starts_with(": ")) continue;
    TexFailurePlace place;
    for (std::size_t i = 0; i < digits; ++i) place.line = place.line * 10 + (rest[i] - '0');
    place.message = std::string(rest.substr(digits + 2));
    const std::string_view message = place.message;
    if (message.starts_with(kRefused)) {
      const std::string_view name = message.substr(kRefused.size());
      if (const std::size_t end = name.rfind(kRefusedEnd); end != std::string_view::npos)
        place.picture = std::string(name.substr(0, end));
    }
    return place;
  }
  return std::nullopt;
}

std::string last_lines_text(std::string_view text, std::size_t n) {
  const auto lines = split_lines(text);
  if (lines.size() > n)
    return fmt::format("[日志过长，已截断，仅显示最后 {} 行]\n{}", n,
                       join_lines(lines, lines.size() - n));
  return join_lines(lines, 0);
}

std::expected<void, AppError> run_xelatex_within(const fs::path& xelatex, const fs::path& tex_path,
                                                 const fs::path& build_dir, const EnvEntries& env,
                                                 const fs::path& log_path,
                                                 std::chrono::nanoseconds budget) {
  const auto start = Clock::now();
  std::error_code ec;
  fs::path work = fs::absolute(build_dir, ec).lexically_normal();
  if (!work.has_filename()) work = work.parent_path();
  const fs::path tex = fs::absolute(tex_path, ec).lexically_normal();
  if (ec || tex.parent_path() != work)
    return std::unexpected(
        exam_error("E-CMD-RENDER", fmt::format("待编译的 {} 不在 build 目录 {} 中",
                                               path_text(tex_path), path_text(build_dir))));
  EnvEntries full_env = env;
  for (auto& e : xelatex_safety_env()) full_env.push_back(std::move(e));
  fs::path pdf_path = tex_path;
  pdf_path.replace_extension(".pdf");
  for (int pass = 1; pass <= kXelatexMaxPasses; ++pass) {
    const auto remaining = budget - (Clock::now() - start);
    if (remaining <= std::chrono::nanoseconds::zero())
      return std::unexpected(exam_error("E-CMD-RENDER", "xelatex 编译超时，已耗尽整卷编译时限"));
    ToolRunOptions options;
    options.time_limit = std::chrono::duration_cast<std::chrono::nanoseconds>(remaining);
    // TeX runs in the build folder and is handed only names relative to it, the one folder
    // where paranoid writing lets it write and where it may read without the search path.
    options.args = {"-no-shell-escape",
                    "-interaction=nonstopmode",
                    "-halt-on-error",
                    "-file-line-error",
                    "-jobname=" + path_text(tex.stem()),
                    xelatex_guarded_input(path_text(tex.filename()))};
    options.working_dir = work;
    options.env = full_env;
    auto output = run_external_tool(xelatex, options);
    if (!output) {
      if (output.error().starts_with("无法启动 "))
        return std::unexpected(
            exam_error("E-CMD-RENDER", "启动 xelatex 时失败: " + output.error()));
      return std::unexpected(exam_error("E-CMD-RENDER", std::move(output.error())));
    }
    XelatexRun run = collect_xelatex_run(std::move(*output), pdf_path, log_path);
    if (run.exit_code != 0) {
      std::string log_part;
      const auto errors = tex_error_lines(run.log_text);
      if (errors.empty()) {
        log_part = last_lines_text(run.log_text, 15);
      } else {
        for (std::size_t i = 0; i < errors.size(); ++i) {
          if (i) log_part += '\n';
          log_part += errors[i];
        }
      }
      return std::unexpected(exam_error(
          "E-CMD-RENDER",
          fmt::format("xelatex 编译失败 (exit=Some({})):\n{}\n--- log ---\n{}", run.exit_code,
                      last_lines_text(lossy_utf8(run.stderr_bytes), 20), log_part)));
    }
    const auto log = read_file_bytes(log_path);
    const std::string_view text = log ? std::string_view(*log) : std::string_view();
    if (text.find("Rerun to get cross-references right") != std::string_view::npos) continue;
    if (pass >= 2 && text.find("Rerun to get outlines right") == std::string_view::npos) return {};
  }
  return std::unexpected(exam_error(
      "E-CMD-RENDER",
      fmt::format("xelatex 编译 {} 轮后交叉引用仍未收敛，请检查试卷源码", kXelatexMaxPasses)));
}

std::expected<void, AppError> run_xelatex(const fs::path& xelatex, const fs::path& tex_path,
                                          const fs::path& library_root, const fs::path& build_dir,
                                          const fs::path& template_dir, const EnvEntries& env,
                                          const fs::path& log_path) {
  // Both reach TeX through TEXINPUTS in `env`.
  (void)library_root;
  (void)template_dir;
  return run_xelatex_within(xelatex, tex_path, build_dir, env, log_path, kXelatexBudget);
}

}  // namespace kovrin::app
