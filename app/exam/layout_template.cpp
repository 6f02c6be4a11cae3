/*
 * Reads, checks, lists and locates exam layout templates, which are small JSON files named after
 * their id. The paths that read a template file go through read_template, which returns the step
 * that stopped it, and each caller decides what that step means: an empty result, an error, a
 * skipped entry or a reason to try the next folder. Parsed records pass through
 * validate_template_config, which turns free text into a TemplateLayout. Ids end up in file names,
 * so they must pass validate_template_id before a path is built from them.
 */
#include "app/exam/layout_template.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unicode/uchar.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "app/exam/exam_error.hpp"
#include "base/atomic_file.hpp"
#include "base/json/reader.hpp"
#include "base/os.hpp"
#include "base/text.hpp"
#include "src/exam_plan.hpp"
#include "src/ids.hpp"

namespace kovrin::app {
namespace fs = std::filesystem;

namespace {

// Template files are both read and written through this table, so changing a key string changes
// the file format, while renaming a member does not.
constexpr json::FieldDesc kTemplateConfigFields[] = {
    json::field<&TemplateConfigWire::name>("name", {.has_default = true}),
    json::field<&TemplateConfigWire::paper>("paper", {.has_default = true}),
    json::field<&TemplateConfigWire::zihao>("zihao", {.has_default = true}),
    json::field<&TemplateConfigWire::sealline>("sealline", {.has_default = true}),
    json::field<&TemplateConfigWire::raw_preamble>("rawPreamble", {.has_default = true}),
    json::field<&TemplateConfigWire::scenario>("scenario", kOptionalExamScenarioJson,
                                               {.has_default = true}),
    json::field<&TemplateConfigWire::default_variant>("defaultVariant", kOptionalExamVariantJson,
                                                      {.has_default = true}),
    json::field<&TemplateConfigWire::title_preset>("titlePreset", kOptionalTitlePresetJson,
                                                   {.has_default = true}),
};

// Ids and texts in messages are quoted as in the plan messages.
std::string shown_id(std::string_view s) { return quote_plan_value(s); }

// The extension of a file name: the text after its last ".", none when the name has no "." or
// only a leading one.
std::optional<std::string_view> extension_of(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  // A name ending in a dot gives an empty extension, which differs from having none.
  return name.substr(dot + 1);
}

// Removes repeated marks too, not just one. The result is a view into the caller's text and must
// not outlive it.
std::string_view without_leading_bom(std::string_view text) {
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  while (text.starts_with(kBom)) text.remove_prefix(kBom.size());
  return text;
}

// One template file read up to the parsed record, with what failed and its message.
enum class Step { missing, metadata, path_length, too_large, read, parse, fields, settings, ok };
// The wire and layout members are filled only when step is ok; after any other step they hold
// their defaults.
struct FileRead {
  Step step = Step::ok;
  std::optional<AppError> error;  // set unless ok or missing
  TemplateConfigWire wire;
  TemplateLayout layout;
};

// The defaults suit probing and resolving. read_layout_template_file switches both extra checks
// on, and the folder listing relaxes the metadata rule.
struct ReadOptions {
  bool check_path_length = false;
  bool check_field_sizes = false;
  // Whether a failing metadata query refuses the file (the listing reads it anyway).
  bool metadata_must_succeed = true;
  // Used only to name the template in field-size messages, so it may stay empty when that check is
  // off.
  std::string_view id = {};
};

// Runs the checks from cheap to costly and stops at the first failure, so the step also tells
// which checks had already passed. The settings are validated last, hence ok means that the file
// can be used as a layout.
FileRead read_template(const fs::path& path, const ReadOptions& options) {
  FileRead out;
  const std::string shown = path_text(path);
  const auto fail = [&](Step step, std::optional<AppError> error) {
    out.step = step;
    out.error = std::move(error);
    return out;
  };
  struct stat st {};
  // Stays empty when the metadata query failed but was tolerated; the size check then rests on the
  // bytes read.
  std::optional<std::uint64_t> size;
  if (::stat(path.c_str(), &st) == 0) {
    // stat follows symbolic links, so a link whose target is gone counts as missing.
    size = static_cast<std::uint64_t>(st.st_size);
  } else if (errno == ENOENT) {
    return fail(Step::missing, std::nullopt);
  } else if (options.metadata_must_succeed) {
    return fail(Step::metadata, exam_error("E-CMD-IO", fmt::format("读取模板 {} 失败: {}", shown,
                                                                   errno_text(errno))));
  }
  // Comes after the missing test, so an absent file is reported as missing however long its path
  // is.
  if (options.check_path_length) {
    if (auto ok = check_windows_path_length(shown); !ok) return fail(Step::path_length, ok.error());
  }
  const auto too_large = [&](std::uint64_t n) {
    return fail(Step::too_large,
                exam_error("E-CMD-PARSE", fmt::format("模板文件过大（{} bytes > {}）: {}", n,
                                                      kTemplateFileMaxBytes, shown)));
  };
  // Refuses by the recorded size first, so a huge file is never loaded.
  if (size && *size > kTemplateFileMaxBytes) return too_large(*size);
  // Asking for one byte more than the limit tells a file of exactly the limit, which is accepted,
  // from a longer one. At most limit + 1 bytes are held in memory.
  auto bytes = read_file_prefix(path, kTemplateFileMaxBytes + 1);
  if (!bytes) {
    // The file can vanish between the metadata query and the read; that is treated like a file
    // that never existed.
    if (bytes.error() == std::errc::no_such_file_or_directory)
      return fail(Step::missing, std::nullopt);
    return fail(Step::read, exam_error("E-CMD-IO", fmt::format("读取模板 {} 失败: {}", shown,
                                                               bytes.error().message())));
  }
  // The file grew after its metadata was read.
  if (bytes->size() > kTemplateFileMaxBytes) return too_large(bytes->size());
  if (!is_valid_utf8(*bytes)) {
    return fail(
        Step::read,
        exam_error("E-CMD-IO", fmt::format("读取模板 {} 失败: 文件内容不是有效的 UTF-8", shown)));
  }
  auto wire = json::from_text(without_leading_bom(*bytes), kTemplateConfigWireJson);
  if (!wire) {
    return fail(Step::parse, exam_error("E-CMD-PARSE", fmt::format("模板 {} 解析失败: {}", shown,
                                                                   wire.error().text())));
  }
  // Placed before the settings check, so an oversized field is reported even when the paper or
  // zihao value is wrong as well.
  if (options.check_field_sizes) {
    if (auto ok = check_template_field_sizes(*wire, options.id, path); !ok)
      return fail(Step::fields, ok.error());
  }
  auto layout = validate_template_config(*wire);
  if (!layout) return fail(Step::settings, layout.error());
  out.wire = std::move(*wire);
  out.layout = std::move(*layout);
  return out;
}

}  // namespace

constexpr json::Type<TemplateConfigWire> kTemplateConfigWireJson =
    json::record<TemplateConfigWire>("TemplateConfigWire", kTemplateConfigFields);

std::string_view default_template_paper() noexcept { return "a4"; }
std::string_view default_template_zihao() noexcept { return "-4"; }

fs::path user_layout_dir(const fs::path& library_root) {
  return library_root / ".templates" / "exam-zh" / "_layouts";
}

// The id goes into the file name as given, so callers with outside input must validate it first;
// resolve_layout_template does.
fs::path user_layout_template_path(const fs::path& library_root, std::string_view id) {
  return user_layout_dir(library_root) / (std::string(id) + ".json");
}

// Takes the exam-zh folder itself, whereas user_layout_dir starts at the library root and adds
// that part on its own.
fs::path builtin_layout_template_path(const fs::path& exam_zh_dir, std::string_view id) {
  return exam_zh_dir / "_layouts" / (std::string(id) + ".json");
}

// Symbolic links are resolved first, so a program started through a link finds the resources
// beside its real file: a link to /opt/k/app gives /opt/k/resources/exam-zh. The folder's
// existence is not checked here.
std::optional<fs::path> exam_zh_resources_dir_beside(const fs::path& program) {
  std::error_code ec;
  const fs::path real = fs::canonical(program, ec);
  if (ec) {
    std::fprintf(stderr,
                 "[mcp] 解析可执行文件真实路径失败（exe=%s），非默认内置排版模板将不可用：%s\n",
                 path_text(program).c_str(), ec.message().c_str());
    return std::nullopt;
  }
  // The root folder is its own parent, so this also excludes a path that has nothing above it.
  if (!real.has_parent_path() || real.parent_path() == real) return std::nullopt;
  return real.parent_path() / "resources" / "exam-zh";
}

// /proc/self/exe is the kernel's link to the running program, independent of the current folder
// and of argv[0].
std::optional<fs::path> exam_zh_resources_dir_standalone() {
  std::error_code ec;
  const fs::path program = fs::read_symlink("/proc/self/exe", ec);
  if (ec) {
    std::fprintf(stderr, "[mcp] current_exe() 失败，非默认内置排版模板将不可用：%s\n",
                 ec.message().c_str());
    return std::nullopt;
  }
  return exam_zh_resources_dir_beside(program);
}

// The alphabet has no dot, slash or upper-case letter, so a valid id can't climb out of its
// folder, and two ids can't differ by case alone. Allowed characters are one byte each, so the
// byte count is the length the message speaks of.
std::expected<void, AppError> validate_template_id(std::string_view id) {
  const auto ok = [&] {
    // The empty test must come first, because front() on an empty view is undefined.
    if (id.empty() || id.size() > 64 || id.front() == '-') return false;
    for (char c : id) {
      const bool allowed = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
      if (!allowed) return false;
    }
    // Names such as con pass the alphabet but can't be used as file names on Windows.
    return !is_windows_reserved_name(id);
  };
  if (ok()) return {};
  return std::unexpected(exam_error(
      "E-CMD-PARSE",
      fmt::format("排版模板 id {} 非法：允许 [a-z0-9_-]，长度 1..=64，不能以 - 开头，不能是 "
                  "Windows 保留名（con/prn/aux/nul/com1-9/lpt1-9）",
                  shown_id(id))));
}

// decode_utf8 moves pos forward, which is what ends the loop. Code points above 0xFFFF need a
// surrogate pair: an ASCII letter, a Chinese character and an emoji take 1 + 3 + 4 = 8 bytes but 1
// + 1 + 2 = 4 units.
std::size_t utf16_length(std::string_view text) noexcept {
  std::size_t units = 0;
  for (std::size_t pos = 0; pos < text.size();) units += decode_utf8(text, pos) > 0xFFFF ? 2 : 1;
  return units;
}

// Counts UTF-16 units, as Windows does, not bytes. A path of exactly kWindowsPathLimit units is
// already refused.
std::expected<void, AppError> check_windows_path_length(std::string_view path_text) {
  const std::size_t units = utf16_length(path_text);
  if (units < kWindowsPathLimit) return {};
  return std::unexpected(
      exam_error("E-CMD-IO",
                 fmt::format("Windows 路径过长（{} wide chars），请缩短库根目录或模板 id", units)));
}

// Leaves the record as it is and returns the cleaned values separately: " A4Paper " becomes a
// layout with a3 false, while wire.paper keeps its text. The scenario is not part of the layout,
// so callers take it from the record.
std::expected<TemplateLayout, AppError> validate_template_config(const TemplateConfigWire& wire) {
  if (wire.scenario && (!wire.default_variant || !wire.title_preset))
    return std::unexpected(
        exam_error("E-CMD-PARSE", "场景模板必须同时提供 defaultVariant 与 titlePreset"));
  const std::string paper = ascii_lower(trim(wire.paper));
  TemplateLayout layout;
  if (paper == "a4" || paper == "a4paper") {
    layout.a3 = false;
  } else if (paper == "a3" || paper == "a3paper") {
    layout.a3 = true;
  } else {
    return std::unexpected(exam_error(
        "E-CMD-PARSE", fmt::format("模板 paper 非法: {}（允许 a4/a3）", shown_id(paper))));
  }
  const std::string_view zihao = trim(wire.zihao);
  // Only the characters and the length are checked, after trimming, so "-4" and "5" pass, while
  // "4.5" fails because of the dot. Whether the size exists is not decided here.
  const bool zihao_ok = !zihao.empty() && zihao.size() <= 8 &&
                        zihao.find_first_not_of("-0123456789") == std::string_view::npos;
  if (!zihao_ok) {
    return std::unexpected(exam_error(
        "E-CMD-PARSE",
        fmt::format("模板 zihao 非法: {}（允许 [0-9-] 长度 1..=8）", shown_id(wire.zihao))));
  }
  layout.zihao = std::string(zihao);
  // Copied unchanged, even when blank; code that uses it has to test for blank text, as
  // template_summary_of does.
  layout.raw_preamble = wire.raw_preamble;
  layout.sealline = wire.sealline;
  return layout;
}

// Limits are in bytes, so a Chinese name reaches them at a third of the characters an ASCII name
// could have. The path only lengthens the message and may be absent.
std::expected<void, AppError> check_template_field_sizes(const TemplateConfigWire& wire,
                                                         std::string_view id,
                                                         const std::optional<fs::path>& path) {
  const std::string suffix = path ? ": " + path_text(*path) : std::string();
  if (wire.name && wire.name->size() > kTemplateNameMaxBytes) {
    return std::unexpected(exam_error(
        "E-CMD-PARSE", fmt::format("模板 {} name 长度超限（{} > {} bytes）{}", shown_id(id),
                                   wire.name->size(), kTemplateNameMaxBytes, suffix)));
  }
  if (wire.raw_preamble && wire.raw_preamble->size() > kTemplateRawPreambleMaxBytes) {
    return std::unexpected(
        exam_error("E-CMD-PARSE",
                   fmt::format("模板 {} raw_preamble 长度超限（{} > {} bytes）{}", shown_id(id),
                               wire.raw_preamble->size(), kTemplateRawPreambleMaxBytes, suffix)));
  }
  return {};
}

std::expected<std::string, json::WriteError> write_template_config_json(
    const TemplateConfigWire& wire) {
  return json::to_text(wire, kTemplateConfigWireJson, json::Layout::pretty);
}

// A missing file is an empty optional, not an error, so a caller can go on to another folder. Any
// other failure is returned with its message.
std::expected<std::optional<LoadedTemplate>, AppError> read_layout_template_file(
    const fs::path& path, std::string_view source, std::string_view id) {
  FileRead r =
      read_template(path, {.check_path_length = true, .check_field_sizes = true, .id = id});
  if (r.step == Step::missing) return std::optional<LoadedTemplate>();
  // The dereference relies on read_template setting an error for every step except ok and missing.
  if (r.step != Step::ok) return std::unexpected(std::move(*r.error));
  LoadedTemplate loaded{std::string(id), std::string(source), std::move(r.wire),
                        std::move(r.layout)};
  // Replaces spellings such as "A3Paper" with the plain name, because loaded_template_value prints
  // the record's paper and not the layout's flag.
  loaded.wire.paper = loaded.layout.a3 ? "a3" : "a4";
  return std::optional<LoadedTemplate>(std::move(loaded));
}

// Reads with the same options as resolve_layout_template, so usable means that resolving would
// accept the file. read_layout_template_file also checks path length and field sizes and may still
// refuse it.
TemplateFileState probe_template_file(const fs::path& path) {
  const FileRead r = read_template(path, {});
  if (r.step == Step::missing) return TemplateFileState::missing;
  return r.step == Step::ok ? TemplateFileState::usable : TemplateFileState::unusable;
}

TemplateSummary template_summary_of(std::string_view id, std::string_view source,
                                    const TemplateConfigWire& wire, const TemplateLayout& layout,
                                    bool bad_override) {
  TemplateSummary s;
  s.id = std::string(id);
  // A template without a name is shown under its id.
  s.name = wire.name ? *wire.name : std::string(id);
  s.source = std::string(source);
  s.paper = layout.a3 ? "a3" : "a4";
  s.sealline = layout.sealline;
  s.bad_override = bad_override;
  s.scenario = wire.scenario;
  s.default_variant = wire.default_variant;
  s.title_preset = wire.title_preset;
  s.has_raw_preamble = wire.raw_preamble && !is_blank(*wire.raw_preamble);
  return s;
}

// The seen set is shared between calls, so the folder collected first wins for an id that occurs
// in several. Entries follow the directory's own order, which is unspecified; a caller that needs
// a stable list must sort it.
void collect_layout_templates(const fs::path& folder, std::string_view source,
                              const std::set<std::string>& broken,
                              std::vector<TemplateSummary>& entries, std::set<std::string>& seen) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  // A folder that doesn't exist or can't be opened adds nothing and is not reported.
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const std::string name = it->path().filename().string();
    const auto ext = extension_of(name);
    if (!ext || *ext != "json") continue;
    // Drops the five characters of ".json"; the extension test above guarantees that they are
    // there. The test is case-sensitive, so "x.JSON" is skipped.
    const std::string id = name.substr(0, name.size() - 5);
    if (!is_valid_utf8(id) || !validate_template_id(id) || seen.contains(id)) continue;
    // A failing metadata query does not skip the file; reading it decides.
    FileRead r = read_template(it->path(), {.metadata_must_succeed = false});
    // An unusable file is left out without being marked as seen, so a template with the same id
    // from a later folder can still be listed, flagged if the caller put the id in broken.
    if (r.step != Step::ok) continue;
    entries.push_back(template_summary_of(id, source, r.wire, r.layout, broken.contains(id)));
    seen.insert(id);
  }
}

// An absent name or preamble appears as null, while an absent scenario, variant or title preset
// leaves its key out altogether. Readers of the object have to handle both forms.
json::Value loaded_template_value(const LoadedTemplate& loaded) {
  const auto opt = [](const std::optional<std::string>& s) {
    return s ? json::Value(*s) : json::Value();
  };
  json::Object o{
      {"id", loaded.id},
      {"source", loaded.source},
      {"name", opt(loaded.wire.name)},
      {"paper", loaded.wire.paper},
      {"zihao", loaded.wire.zihao},
      {"sealline", loaded.wire.sealline},
      {"rawPreamble", opt(loaded.wire.raw_preamble)},
  };
  // Writes the enumerator through its JSON type and parses the text back, so the value carries the
  // same name as in template files without a second table. If either half fails, the value is
  // null.
  const auto name_of = [](const auto& type, const auto& v) {
    return json::parse(json::to_text(v, type).value_or("null")).value_or(json::Value());
  };
  if (loaded.wire.scenario)
    o.push_back({"scenario", name_of(kExamScenarioJson, *loaded.wire.scenario)});
  if (loaded.wire.default_variant)
    o.push_back({"defaultVariant", name_of(kExamVariantJson, *loaded.wire.default_variant)});
  if (loaded.wire.title_preset)
    o.push_back({"titlePreset", name_of(kTitlePresetJson, *loaded.wire.title_preset)});
  return o;
}

// Spaces, hyphens, underscores and case are ignored, so "Answers-Only" and "answers_only" both
// become "answersonly". The error message shows this reduced form, not the text as typed.
std::expected<ExamVariant, AppError> parse_exam_variant(std::string_view text) {
  std::string normalised;
  for (std::size_t pos = 0; pos < text.size();) {
    const char32_t cp = decode_utf8(text, pos);
    if (is_white_space(cp) || cp == U'-' || cp == U'_') continue;
    append_utf8(normalised, static_cast<char32_t>(u_tolower(static_cast<UChar32>(cp))));
  }
  if (normalised == "student") return ExamVariant::Student;
  if (normalised == "teacher") return ExamVariant::Teacher;
  if (normalised == "answersonly") return ExamVariant::AnswersOnly;
  if (normalised == "mixed") return ExamVariant::Mixed;
  return std::unexpected(exam_error(
      "E-CMD-PARSE",
      fmt::format("variant 值无效: {},允许: student/teacher/answersOnly/mixed", normalised)));
}

AppError template_serialize_error(std::string_view id, const json::WriteError& error) {
  return exam_error("E-CMD-PARSE",
                    fmt::format("序列化模板 {} 失败: {}", shown_id(id), error.message));
}

// An existing file gets its own code only when the template had to be new; otherwise the same
// system error is reported as an ordinary write failure.
AppError template_write_error(bool must_be_new, std::string_view id, const fs::path& path,
                              std::error_code error) {
  if (must_be_new && error == std::errc::file_exists) {
    return exam_error("E-CMD-TEMPLATE-EXISTS",
                      fmt::format("模板 {} 已存在，请编辑原模板或使用其他 ID", shown_id(id)));
  }
  return exam_error("E-CMD-IO",
                    fmt::format("写入模板 {} 失败: {}", path_text(path), error.message()));
}

AppError create_dir_error(const fs::path& folder, std::error_code error) {
  return exam_error("E-CMD-IO",
                    fmt::format("建目录 {} 失败: {}", path_text(folder), error.message()));
}

std::expected<LayoutTemplate, AppError> resolve_layout_template(
    const fs::path& library_root, const std::optional<fs::path>& resource_root,
    const std::optional<std::string>& template_id) {
  // No id means the default template, whose settings are built in. No file is read for it, so a
  // file stored under the default id has no effect here.
  const std::string id = template_id ? *template_id : std::string(kDefaultTemplateId);
  if (id == kDefaultTemplateId)
    return LayoutTemplate{
        // The default layout is A4 with no preamble, no sealline and no scenario.
        TemplateLayout{std::string(default_template_zihao()), std::nullopt, false, false},
        std::nullopt};
  if (auto ok = validate_template_id(id); !ok) return std::unexpected(std::move(ok.error()));
  // The library's own file comes before the built-in one, so a user template replaces a built-in
  // template of the same id.
  std::vector<fs::path> candidates = {user_layout_template_path(library_root, id)};
  if (resource_root) candidates.push_back(builtin_layout_template_path(*resource_root, id));
  std::optional<AppError> note;
  for (const fs::path& candidate : candidates) {
    FileRead r = read_template(candidate, {});
    if (r.step == Step::missing) continue;
    if (r.step == Step::ok) return LayoutTemplate{std::move(r.layout), r.wire.scenario};
    // A broken file doesn't end the search: a usable built-in template is still returned. Only the
    // first failure is kept, so if nothing works, the error speaks of the user's file before the
    // built-in one.
    if (!note) note = std::move(r.error);
  }
  // Reached with a note when a file existed but could not be used; the not-found message below is
  // left for the case where every candidate was missing.
  if (note) return std::unexpected(std::move(*note));
  std::string listed;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (i) listed += "\n  - ";
    listed += path_text(candidates[i]);
  }
  return std::unexpected(exam_error(
      "E-CMD-NO-TEMPLATE", fmt::format("排版模板 '{}' 不存在,已查找:\n  - {}", id, listed)));
}

// Looks in the library, then the resource folder, then the folder named by KOVRIN_EXAM_ZH, and
// returns the first match. Each place is noted before it is tested, so the final message lists
// exactly those that were searched.
std::expected<fs::path, AppError> find_exam_zh_template(
    const fs::path& library_root, const std::optional<fs::path>& resource_root,
    std::string_view name) {
  const auto is_dir = [](const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  };
  std::vector<fs::path> looked;
  const fs::path in_library = library_root / ".templates" / "exam-zh" / std::string(name);
  looked.push_back(in_library);
  struct stat cls {};
  // The library copy must also contain exam-zh.cls as something other than a folder, so an empty
  // or half-copied folder there doesn't hide the later places. Those need only be folders.
  if (is_dir(in_library) && ::stat((in_library / "exam-zh.cls").c_str(), &cls) == 0 &&
      !S_ISDIR(cls.st_mode))
    return in_library;
  if (resource_root) {
    fs::path candidate = *resource_root / std::string(name);
    looked.push_back(candidate);
    if (is_dir(candidate)) return candidate;
  }
  if (const char* env = std::getenv("KOVRIN_EXAM_ZH")) {
    fs::path candidate = fs::path(env) / std::string(name);
    looked.push_back(candidate);
    if (is_dir(candidate)) return candidate;
  }
  std::string listed;
  for (std::size_t i = 0; i < looked.size(); ++i) {
    if (i) listed += "\n  - ";
    listed += path_text(looked[i]);
  }
  return std::unexpected(exam_error(
      "E-CMD-NO-TEMPLATE", fmt::format("找不到 exam-zh 模板 '{}',已查找:\n  - {}", name, listed)));
}

}  // namespace kovrin::app
