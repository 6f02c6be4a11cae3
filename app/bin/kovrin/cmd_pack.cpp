/*
 * Carries out the export and import commands, which share one shape: the arguments are read into
 * options or a failure line, a missing pack path gives the usage text, the library path is
 * resolved, and the work is handed to the library code. Arguments are judged before the library is
 * looked up, so a wrong option is reported even when no library is set. Import additionally builds
 * the index first and passes it on open. Failures go to standard error with status 1.
 */
#include "app/bin/kovrin/cmd_pack.hpp"

#include <fmt/core.h>

#include <cstddef>
#include <cstdio>
#include <filesystem>

#include "app/bin/kovrin/config.hpp"
#include "app/error/app_error.hpp"
#include "app/import_pack/pack_import.hpp"
#include "app/index/build.hpp"
#include "app/library/library_file_ops_default.hpp"
#include "app/library/pack_export.hpp"
#include "base/text.hpp"

namespace kovrin::cli {
namespace {

constexpr std::string_view kExportUsage =
    "用法：kovrin export --lib <路径> --out <file.kvpack> [--questions id1,id2,...]\n";
constexpr std::string_view kImportUsage = "用法：kovrin import --lib <路径> <file.kvpack>\n";

bool begins_with_dashes(std::string_view arg) { return arg.size() >= 2 && arg.starts_with("--"); }

// Writes the text as it is and adds no line feed, so callers pass lines that already end in one.
void write_to(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
}

OptionFailure unknown_argument(std::string_view arg) {
  return {fmt::format("未知参数：{}\n", arg)};
}

// The value of an option whose missing value only unsets it: `index` moves onto the value
// when there is one.
std::optional<std::string> optional_value(const std::vector<std::string>& args,
                                          std::size_t& index) {
  // The error text is dropped, and the empty result overwrites an earlier value: "--questions q05
  // --questions" exports every question.
  auto value = take_option_value(args, index, args[index]);
  if (!value) return std::nullopt;
  return std::move(*value);
}

}  // namespace

std::variant<ExportOptions, OptionFailure> read_export_options(
    const std::vector<std::string>& args) {
  ExportOptions options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--lib") {
      // The index is moved onto the value, so the loop's own increment continues behind it.
      auto value = take_option_value(args, i, "--lib");
      if (!value) return OptionFailure{value.error() + "\n"};
      options.lib = std::move(*value);
    } else if (arg == "--out") {
      options.out = optional_value(args, i);
    } else if (arg == "--questions") {
      options.questions = optional_value(args, i);
    } else {
      // Export has no positional argument, so a bare path such as p.kvpack is refused here too.
      return unknown_argument(arg);
    }
  }
  return options;
}

std::variant<ImportOptions, OptionFailure> read_import_options(
    const std::vector<std::string>& args) {
  ImportOptions options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--lib") {
      auto value = take_option_value(args, i, "--lib");
      if (!value) return OptionFailure{value.error() + "\n"};
      options.lib = std::move(*value);
    } else if (begins_with_dashes(arg)) {
      return unknown_argument(arg);
    } else {
      options.pack = arg;
    }
  }
  return options;
}

std::vector<std::string> question_id_list(std::string_view questions) {
  std::vector<std::string> ids;
  for (;;) {
    const std::size_t comma = questions.find(',');
    // Without a comma the count is npos and substr takes the whole rest, so the last piece is
    // handled before the loop ends. " a, ,b,," gives the pieces " a", " ", "b" and two empty ones,
    // and the result a, b.
    const std::string_view id = trim(questions.substr(0, comma));
    if (!id.empty()) ids.emplace_back(id);
    if (comma == std::string_view::npos) break;
    // A comma at the very end leaves an empty view, which is dropped in the next round.
    questions.remove_prefix(comma + 1);
  }
  return ids;
}

int run_export_cli(const std::vector<std::string>& args) {
  auto read = read_export_options(args);
  if (auto* failure = std::get_if<OptionFailure>(&read)) {
    write_to(stderr, failure->line);
    return 1;
  }
  const ExportOptions& options = std::get<ExportOptions>(read);
  if (!options.out) {
    write_to(stderr, kExportUsage);
    return 1;
  }
  auto root = resolve_library_path(options.lib);
  if (!root) {
    fmt::print(stderr, "{}\n", root.error());
    return 1;
  }
  // No list means every question, while a list that is present but empty makes the export fail. A
  // value such as " , " must therefore stay an empty list and not become nullopt.
  std::optional<std::vector<std::string>> ids;
  if (options.questions) ids = question_id_list(*options.questions);
  auto exported =
      app::export_library_zip(*root, ids, *options.out, app::default_library_file_ops());
  if (!exported) {
    fmt::print(stderr, "export 失败：{}\n", exported.error().message);
    return 1;
  }
  fmt::print("导出完成：{} 道题 → {}\n", exported->question_count, *options.out);
  return 0;
}

int run_import_cli(const std::vector<std::string>& args) {
  auto read = read_import_options(args);
  if (auto* failure = std::get_if<OptionFailure>(&read)) {
    write_to(stderr, failure->line);
    return 1;
  }
  const ImportOptions& options = std::get<ImportOptions>(read);
  if (!options.pack) {
    write_to(stderr, kImportUsage);
    return 1;
  }
  auto root = resolve_library_path(options.lib);
  if (!root) {
    fmt::print(stderr, "{}\n", root.error());
    return 1;
  }
  // The import tells duplicates and taken ids apart through the index, so it must hold every
  // question the library has now; only the open index of the build is used.
  auto built = app::build_index(*root);
  if (!built) {
    fmt::print(stderr, "打开题库索引失败：{}\n", built.error().message);
    return 1;
  }
  auto result = app::import_pack_archive(*root, *options.pack, built->index);
  // This is a failure of the import as a whole; questions refused one by one are listed in the
  // result and leave the status at 0.
  if (!result) {
    fmt::print(stderr, "import 失败：{}\n", app::coded_error_text(result.error()));
    return 1;
  }
  // A question stored under a new id counts as reassigned and not as imported: a pack with one new
  // question, one whose id is taken by a different question and one refused prints 1, 0, 1, 1.
  std::string out = fmt::format("导入完成：新增 {} / 跳过重复 {} / 重分配 id {} / 失败 {}\n",
                                result->imported.size(), result->skipped_duplicate.size(),
                                result->reassigned.size(), result->failed.size());
  for (const auto& [pack_id, library_id] : result->reassigned)
    out += fmt::format("  重分配：{} → {}\n", pack_id, library_id);
  for (const auto& [id, reason] : result->failed)
    out += fmt::format("  失败：{}：{}\n", id, reason);
  write_to(stdout, out);
  return 0;
}

}  // namespace kovrin::cli
