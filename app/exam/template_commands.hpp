// The layout template commands of the exam editor: list, load, save and delete templates.
// Templates come from the program ("default"), from the built-in folder
// `<exam-zh resources>/_layouts` and from the library's `.templates/exam-zh/_layouts`; only the
// library's (user) templates are written or deleted, and a usable user template hides the
// built-in one of its id.
//
//   auto list = kovrin::app::list_exam_templates("/data/数学", builtin_dir);
//   auto saved = kovrin::app::save_exam_template("/data/数学", "my-layout", wire, true,
//                                                builtin_dir);
//   // the template's summary, or E-CMD-TEMPLATE-EXISTS, E-CMD-TEMPLATE-BUILTIN, …
//
// `builtin_dir` is the exam-zh resource folder the caller resolved for this call, or none when
// it could not be resolved (then only "default" and user templates exist). Failures are the
// application errors of the template storage. No state is kept between calls and no lock is
// taken.
#pragma once

#include <array>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/error/app_error.hpp"
#include "app/exam/exam_records.hpp"
#include "app/exam/layout_template.hpp"
#include "base/json/value.hpp"

namespace kovrin::app {

// Ids that only the program's own templates may carry.
inline constexpr std::array<std::string_view, 10> kReservedTemplateIds = {
    "mock",          "default",        "workbook",        "classroom",       "custom-blank",
    "standard-exam", "daily-practice", "gaokao-standard", "school-standard", "mistake-collection",
};
bool is_reserved_template_id(std::string_view id) noexcept;

// "default" first, then the usable user templates and the built-in ones not hidden by a user
// template, ordered by id bytes. A built-in template whose id has an unusable user file is
// listed with `badOverride` true. Never fails: unreadable folders and bad files only shorten
// the list.
std::vector<TemplateSummary> exam_template_summaries(
    const std::filesystem::path& library_root,
    const std::optional<std::filesystem::path>& builtin_dir);
json::Value list_exam_templates(const std::string& library_root,
                                const std::optional<std::filesystem::path>& builtin_dir);

// The template `id`: "default" from the program, else the user file, else the built-in file.
// A broken user file is an error, never replaced by the built-in one; no file at all gives
// E-CMD-NO-TEMPLATE.
std::expected<LoadedTemplate, AppError> load_exam_template_record(
    const std::filesystem::path& library_root, std::string_view id,
    const std::optional<std::filesystem::path>& builtin_dir);
std::expected<json::Value, AppError> load_exam_template(
    const std::string& library_root, const std::string& id,
    const std::optional<std::filesystem::path>& builtin_dir);

// Writes `wire` as it was received to the user file of `id`, after the id, field-size,
// reserved-id, built-in-file and settings checks, the folder creation and the path-length
// check. With `create_only` the file must not exist yet (E-CMD-TEMPLATE-EXISTS) and a failed
// write removes the file it created; otherwise the file is replaced atomically. Replies with
// the saved template's summary.
std::expected<TemplateSummary, AppError> save_exam_template_record(
    const std::filesystem::path& library_root, std::string_view id, const TemplateConfigWire& wire,
    bool create_only, const std::optional<std::filesystem::path>& builtin_dir);
std::expected<json::Value, AppError> save_exam_template(
    const std::string& library_root, const std::string& id, const TemplateConfigWire& wire,
    std::optional<bool> create_only, const std::optional<std::filesystem::path>& builtin_dir);

// Deletes the user file of `id` (also for a reserved id); replies null. Without a user file
// it names why: a reserved id, a built-in file of that id, or no template at all.
std::expected<json::Value, AppError> delete_exam_template(
    const std::string& library_root, const std::string& id,
    const std::optional<std::filesystem::path>& builtin_dir);

}  // namespace kovrin::app
