#include "app/bin/kovrin/cmd_compose.hpp"

#include <fmt/core.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "app/bin/kovrin/config.hpp"
#include "app/exam/exam_error.hpp"
#include "app/exam/exam_plan_wire.hpp"
#include "app/exam_commands/exam_commands.hpp"
#include "app/exam_render/exam_pipeline.hpp"
#include "app/render_settings/render_settings.hpp"
#include "base/atomic_file.hpp"
#include "base/text.hpp"

namespace kovrin::cli {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kComposeUsage =
    "用法：kovrin compose --lib <路径> --plan <file.json> [--out <pdf>]\n";

bool begins_with_dashes(std::string_view arg) { return arg.size() >= 2 && arg.starts_with("--"); }

void write_out(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }

struct ComposeOptions {
  std::optional<std::string> plan;
  std::optional<std::string> lib;
  std::optional<std::string> out;
};

// The options, or false after printing the first parse error.
bool parse_options(const std::vector<std::string>& args, ComposeOptions& o) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--plan" || a == "--out") {
      // Without a usable value the option is unset again and the next argument is read as
      // an option of its own.
      std::optional<std::string>& slot = a == "--plan" ? o.plan : o.out;
      if (i + 1 < args.size() && !begins_with_dashes(args[i + 1])) {
        slot = args[++i];
      } else {
        slot.reset();
      }
    } else if (a == "--lib") {
      auto v = take_option_value(args, i, "--lib");
      if (!v) {
        fmt::print(stderr, "{}\n", v.error());
        return false;
      }
      o.lib = std::move(*v);
    } else {
      fmt::print(stderr, "未知参数：{}\n", a);
      return false;
    }
  }
  return true;
}

// The plan check's text. Each of its findings begins with the parse code already, so the code
// is not put before them once more.
std::string plan_check_text(const app::AppError& error) {
  constexpr std::string_view kCode = "[E_CMD_PARSE] ";
  std::string text = app::exam_error_text(error);
  if (text.starts_with(kCode) && std::string_view(text).substr(kCode.size()).starts_with(kCode))
    text.erase(0, kCode.size());
  return text;
}

}  // namespace

int run_compose_cli(const std::vector<std::string>& args) {
  ComposeOptions o;
  if (!parse_options(args, o)) return 1;
  if (!o.plan) {
    std::fwrite(kComposeUsage.data(), 1, kComposeUsage.size(), stderr);
    return 1;
  }
  auto root = resolve_library_path(o.lib);
  if (!root) {
    fmt::print(stderr, "{}\n", root.error());
    return 1;
  }
  const std::string library = root->string();

  auto text = read_file_bytes(fs::path(*o.plan), Links::follow);
  if (!text) {
    fmt::print(stderr, "读 plan 文件失败 {}: {}\n", *o.plan, text.error().message());
    return 1;
  }
  if (!is_valid_utf8(*text)) {
    fmt::print(stderr, "读 plan 文件失败 {}: stream did not contain valid UTF-8\n", *o.plan);
    return 1;
  }
  auto plan = app::deserialize_exam_plan_wire_json(*text);
  if (!plan) {
    fmt::print(stderr, "plan JSON 解析失败：{}\n", plan.error().text());
    return 1;
  }
  if (auto valid = app::exam_plan_from_wire(*plan); !valid) {
    fmt::print(stderr, "plan 校验失败：{}\n", plan_check_text(valid.error()));
    return 1;
  }

  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  if (since_epoch.count() < 0) {
    std::fputs("系统时钟异常\n", stderr);
    return 1;
  }
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();

  auto saved = app::compose_exam_at(library, *plan, static_cast<std::int64_t>(now));
  if (!saved) {
    fmt::print(stderr, "compose 失败：{}\n", app::exam_error_text(saved.error()));
    return 1;
  }
  write_out(fmt::format("已生成：{}\n", saved->exam_path));
  if (!o.out) return 0;
  // Let the record path reach a reader before a render that may take a while.
  std::fflush(stdout);

  // The command-line program loads no plug-ins, so the render's hook hands its input back;
  // questions missing from the index always fail the render, whatever the plan allows.
  app::PassThroughPlugins no_plugins;
  auto rendered = app::render_exam_to_pdf(*root, std::nullopt, saved->exam_id, app::RenderOpts{},
                                          static_cast<std::uint64_t>(now), no_plugins,
                                          app::current_render_engine());
  if (!rendered) {
    fmt::print(stderr, "渲染 PDF 失败：{}\n", app::exam_error_text(rendered.error()));
    return 1;
  }
  if (auto copied = copy_file_atomic(fs::path(rendered->pdf_path), fs::path(*o.out)); !copied) {
    fmt::print(stderr, "导出 PDF 到 {} 失败：{}\n", *o.out, copied.error().message());
    return 1;
  }
  write_out(fmt::format("已导出 PDF：{}\n", *o.out));
  // What the page lacks (characters no font had) is said, though the PDF is there.
  for (const std::string& w : rendered->warnings) fmt::print(stderr, "{}\n", w);
  return 0;
}

}  // namespace kovrin::cli
