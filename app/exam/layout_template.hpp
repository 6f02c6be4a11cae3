// Layout templates: where the user and built-in template files lie, the template id rule, the
// template file (`TemplateConfigWire`) with its reader, writer and limits, the validation of a
// template's settings into a `TemplateLayout`, the listing of a template folder, and the
// parsing of paper-variant text.
//
//   auto loaded = kovrin::app::read_layout_template_file(
//       kovrin::app::user_layout_template_path(library, "my-layout"), "user", "my-layout");
//   if (!loaded) return std::unexpected(loaded.error());  // E-CMD-PARSE: 模板 … 解析失败: …
//   if (!*loaded) /* no such file */;
//
// Every failure is an application error made by exam_error (E-CMD-IO, E-CMD-PARSE,
// E-CMD-TEMPLATE-EXISTS, E-CMD-NO-TEMPLATE); the details below are given without the code.
// Nothing here writes a file; template files are read at most up to their size limit plus one
// byte, so a huge or growing file is never read whole.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "app/error/app_error.hpp"
#include "app/exam/exam_records.hpp"
#include "base/json/codec.hpp"
#include "base/json/value.hpp"

namespace kovrin::app {

// The largest template file that is read.
inline constexpr std::size_t kTemplateFileMaxBytes = 262144;
// Field limits of a template being loaded for editing or saved.
inline constexpr std::size_t kTemplateNameMaxBytes = 128;
inline constexpr std::size_t kTemplateRawPreambleMaxBytes = 65536;
// Paths of this many UTF-16 code units or more are refused.
inline constexpr std::size_t kWindowsPathLimit = 240;

// A layout template file. Reading: keys in any order, unknown keys skipped, a key given twice
// refused; also an array of the values in field order, trailing ones left off. Missing values
// take the defaults below. Written pretty (two-space indent), every key, absent values as null.
struct TemplateConfigWire {
  std::optional<std::string> name;             // `name`
  std::string paper = "a4";                    // `paper`: a4, a3, a4paper, a3paper in any case
  std::string zihao = "-4";                    // `zihao`: body font size of the document class
  bool sealline = false;                       // `sealline`
  std::optional<std::string> raw_preamble;     // `rawPreamble`: raw LaTeX for the exam preamble
  std::optional<ExamScenario> scenario;        // `scenario`
  std::optional<ExamVariant> default_variant;  // `defaultVariant`
  std::optional<TitlePreset> title_preset;     // `titlePreset`

  friend bool operator==(const TemplateConfigWire&, const TemplateConfigWire&) = default;
};

extern const json::Type<TemplateConfigWire> kTemplateConfigWireJson;

// The validated settings an exam render passes beside the plan.
struct TemplateLayout {
  std::string zihao;  // trimmed
  std::optional<std::string> raw_preamble;
  bool a3 = false;
  bool sealline = false;

  friend bool operator==(const TemplateLayout&, const TemplateLayout&) = default;
};

// A template file as loaded for the editor: its id and source ("user" or "builtin"), the file's
// fields as stored except `paper`, which is "a3" or "a4", and the validated layout.
struct LoadedTemplate {
  std::string id;
  std::string source;
  TemplateConfigWire wire;
  TemplateLayout layout;

  friend bool operator==(const LoadedTemplate&, const LoadedTemplate&) = default;
};

// The "default" template: A4, zihao "-4", no sealing line; it exists only in the program.
inline constexpr std::string_view kDefaultTemplateId = "default";
inline constexpr std::string_view kDefaultTemplateName = "默认（A4·小四）";
std::string_view default_template_paper() noexcept;  // "a4"
std::string_view default_template_zihao() noexcept;  // "-4"

// `<library>/.templates/exam-zh/_layouts`, and the file `<id>.json` in it.
std::filesystem::path user_layout_dir(const std::filesystem::path& library_root);
std::filesystem::path user_layout_template_path(const std::filesystem::path& library_root,
                                                std::string_view id);
// `<built-in exam-zh directory>/_layouts/<id>.json`.
std::filesystem::path builtin_layout_template_path(const std::filesystem::path& exam_zh_dir,
                                                   std::string_view id);

// The folder `resources/exam-zh` beside the running program (links to the program followed).
// Writes one line to standard error and gives nothing when the program's path cannot be found
// or resolved.
std::optional<std::filesystem::path> exam_zh_resources_dir_standalone();
// The same for a given program path (the seam of the function above).
std::optional<std::filesystem::path> exam_zh_resources_dir_beside(
    const std::filesystem::path& program);

// The program's exam-zh folder as the start-up found it, a managed service of the commands
// that compile exams, previews, handouts and rich blocks or list the built-in templates; none
// when the program has no resources beside it.
struct ExamZhFolder {
  std::optional<std::filesystem::path> dir;
};

// 1 to 64 bytes of a-z, 0-9, "_" and "-", not starting with "-", not a Windows device name.
// Else E-CMD-PARSE "排版模板 id <quoted id> 非法：…".
std::expected<void, AppError> validate_template_id(std::string_view id);

// The number of UTF-16 code units of a path text (a character beyond U+FFFF counts two).
std::size_t utf16_length(std::string_view text) noexcept;
// Refuses 240 or more UTF-16 code units: E-CMD-IO "Windows 路径过长（N wide chars），…".
std::expected<void, AppError> check_windows_path_length(std::string_view path_text);

// Checks a template's settings in this order: a scenario needs a default variant and a title
// preset; the paper, trimmed and ASCII-lower-cased, is a4, a4paper, a3 or a3paper; the trimmed
// zihao has 1 to 8 bytes of "-" and digits. Gives the layout or the first failing check's error.
std::expected<TemplateLayout, AppError> validate_template_config(const TemplateConfigWire& wire);

// `name` at most 128 bytes, `rawPreamble` at most 65536 bytes (checked in this order). The
// messages end with ": <path>" when a path is given.
std::expected<void, AppError> check_template_field_sizes(
    const TemplateConfigWire& wire, std::string_view id,
    const std::optional<std::filesystem::path>& path);

// A template as its file holds it. Fails only if the JSON writer fails.
std::expected<std::string, json::WriteError> write_template_config_json(
    const TemplateConfigWire& wire);

// Reads one template file: nothing when it does not exist; else, in order, the metadata
// (E-CMD-IO "读取模板 <path> 失败: …"), the path length, the size cap (E-CMD-PARSE
// "模板文件过大（N bytes > 262144）: <path>"), the read (not UTF-8 counts as a read failure),
// leading U+FEFF removed, the JSON (E-CMD-PARSE "模板 <path> 解析失败: …"), the field
// sizes and the settings.
std::expected<std::optional<LoadedTemplate>, AppError> read_layout_template_file(
    const std::filesystem::path& path, std::string_view source, std::string_view id);

// What becomes of one template file when a listing looks at it.
enum class TemplateFileState { missing, unusable, usable };
// Whether a user template file exists and can be used (metadata other than not-found, size,
// read, JSON and settings all pass); an unusable file makes the built-in one of its id show as
// a bad override.
TemplateFileState probe_template_file(const std::filesystem::path& path);

// Appends one summary per usable template of `folder` (files `<id>.json` with a valid id not
// yet in `seen`) to `entries`, in the order the folder yields them, and adds their ids to
// `seen`. `bad_override` is set for ids in `broken`. Unreadable folders and files are skipped
// silently.
void collect_layout_templates(const std::filesystem::path& folder, std::string_view source,
                              const std::set<std::string>& broken,
                              std::vector<TemplateSummary>& entries, std::set<std::string>& seen);

// The summary of a template under `id` from `source`.
TemplateSummary template_summary_of(std::string_view id, std::string_view source,
                                    const TemplateConfigWire& wire, const TemplateLayout& layout,
                                    bool bad_override);

// The loaded template reply: `id`, `source`, `name` (null when none), `paper`, `zihao`,
// `sealline`, `rawPreamble` (null when none), then `scenario`, `defaultVariant`, `titlePreset`,
// each left out when absent.
json::Value loaded_template_value(const LoadedTemplate& loaded);

// The variant named by free text: white space, "-" and "_" anywhere are dropped and letters
// lower-cased, then student, teacher, answersonly or mixed. Else
// E-CMD-PARSE "variant 值无效: <normalised text>,允许: student/teacher/answersOnly/mixed".
std::expected<ExamVariant, AppError> parse_exam_variant(std::string_view text);

// What an exam render uses of a layout template: its validated settings and its scenario.
struct LayoutTemplate {
  TemplateLayout layout;
  std::optional<ExamScenario> scenario;

  friend bool operator==(const LayoutTemplate&, const LayoutTemplate&) = default;
};

// The layout of template `template_id` (none: "default"). "default" is the built-in layout and
// reads no file. Otherwise the id is checked, then the user file and the built-in file (when
// `resource_root` is given) are tried in this order; a file that fails is noted and the next
// one tried; the first note is returned when none succeeds, else
// E-CMD-NO-TEMPLATE "排版模板 '<id>' 不存在,已查找:\n  - <path>…".
std::expected<LayoutTemplate, AppError> resolve_layout_template(
    const std::filesystem::path& library_root,
    const std::optional<std::filesystem::path>& resource_root,
    const std::optional<std::string>& template_id);

// The exam-zh template folder `name`: `<library>/.templates/exam-zh/<name>` when it holds
// exam-zh.cls, else `<resource_root>/<name>`, else `$KOVRIN_EXAM_ZH/<name>` (these two need
// only be folders). Else E-CMD-NO-TEMPLATE "找不到 exam-zh 模板 '<name>',已查找:\n  - …".
inline constexpr std::string_view kExamZhTemplateName = "default";
std::expected<std::filesystem::path, AppError> find_exam_zh_template(
    const std::filesystem::path& library_root,
    const std::optional<std::filesystem::path>& resource_root,
    std::string_view name = kExamZhTemplateName);

// Error builders of the template save.
AppError template_serialize_error(std::string_view id, const json::WriteError& error);
// E-CMD-TEMPLATE-EXISTS "模板 <quoted id> 已存在，…" when `must_be_new` and `error` says the
// file exists; else E-CMD-IO "写入模板 <path> 失败: …".
AppError template_write_error(bool must_be_new, std::string_view id,
                              const std::filesystem::path& path, std::error_code error);
// E-CMD-IO "建目录 <path> 失败: …".
AppError create_dir_error(const std::filesystem::path& folder, std::error_code error);

}  // namespace kovrin::app
