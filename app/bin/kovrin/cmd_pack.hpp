// `kovrin export` and `kovrin import`: questions move between libraries as question packs
// (.kvpack). The pack itself is written by the library's pack export and read by the pack
// import; these commands add the option grammar, the id list and the printed summaries.
//
//   kovrin export --lib 题库/数学 --out 期中.kvpack --questions "q1, q2"
//   // 导出完成：2 道题 → 期中.kvpack
//   kovrin import --lib 题库/物理 期中.kvpack
//   // 导入完成：新增 1 / 跳过重复 0 / 重分配 id 1 / 失败 0
//   //   重分配：q2 → 06hc7vghp64te
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kovrin::cli {

struct ExportOptions {
  std::optional<std::string> lib;
  std::optional<std::string> out;        // path of the pack to write, as typed
  std::optional<std::string> questions;  // the raw id list
};

struct ImportOptions {
  std::optional<std::string> lib;
  std::optional<std::string> pack;  // path of the pack to read, as typed
};

// The line a command prints on standard error before it fails with status 1 (line feed
// included).
struct OptionFailure {
  std::string line;
};

// The arguments after "export", read in order, a later occurrence replacing an earlier one.
// "--out" and "--questions" take the next argument unless there is none or it begins with
// "--"; then the option becomes unset again and that next argument is read as one of its own.
// Fails on "--lib" without a value and on any other argument ("未知参数：…").
std::variant<ExportOptions, OptionFailure> read_export_options(
    const std::vector<std::string>& args);

// The arguments after "import": "--lib" and its value; any other argument beginning with
// "--" is refused; everything else (also "-", "-x" and the empty text) is the pack path, a
// later one replacing an earlier one.
std::variant<ImportOptions, OptionFailure> read_import_options(
    const std::vector<std::string>& args);

// The ids of a --questions value: split at every ",", Unicode White_Space (U+3000 included)
// trimmed from both ends of each piece, empty pieces dropped; order and repeats kept. A value
// of commas and blanks only gives an empty list.
std::vector<std::string> question_id_list(std::string_view questions);

// `kovrin export --lib <路径> --out <file.kvpack> [--questions id1,id2,...]`: the summary on
// standard output, usage and failures on standard error. Returns 0 or 1.
int run_export_cli(const std::vector<std::string>& args);

// `kovrin import --lib <路径> <file.kvpack>`: brings the library's index up to date, imports the
// pack and prints the summary with one line per reassigned id and per failed question on
// standard output (status 0 also when some questions failed); usage and failures on standard
// error with status 1.
int run_import_cli(const std::vector<std::string>& args);

}  // namespace kovrin::cli
