// Which files of a library hold questions, where a question lives in a library, and the one
// walk that finds question files.
//
//   auto files = kovrin::walk_question_files(root, {.legacy_tex = true});
//   if (!files) report(files.error().path, files.error().code);
//   kovrin::question_source(root, "q-1");   // root/items/q-1.q/source.kvq
//
// The walk never follows symbolic links, does not enter folders named ".*", "node_modules" or
// "target", looks no deeper than its depth limit below its start, and visits the entries of
// each folder in byte order of their names, so two walks of one tree give one list.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace kovrin {

// A library keeps each question in a folder of its own under "items": "items/<id>.q", its
// source "items/<id>.q/source.kvq" beside its "assets". These are the only spellings of that
// layout; nothing here checks the id, so callers validate ids that came from outside first.
inline constexpr std::string_view kQuestionsFolder = "items";
inline constexpr std::string_view kQuestionFolderSuffix = ".q";
inline constexpr std::string_view kQuestionSourceName = "source.kvq";
inline constexpr std::string_view kQuestionAssetsFolder = "assets";

// root/items: the folder that holds every question folder.
std::filesystem::path questions_dir(const std::filesystem::path& root);
// "<id>.q", the name of question `id`'s folder.
std::string question_folder_name(std::string_view id);
// root/items/<id>.q, root/items/<id>.q/source.kvq and root/items/<id>.q/assets.
std::filesystem::path question_dir(const std::filesystem::path& root, std::string_view id);
std::filesystem::path question_source(const std::filesystem::path& root, std::string_view id);
std::filesystem::path question_assets_dir(const std::filesystem::path& root, std::string_view id);
// The library-relative forms with "/": "items/<id>.q" and "items/<id>.q/source.kvq".
std::string question_dir_rel(std::string_view id);
std::string question_source_rel(std::string_view id);
// The id a folder name stands for: the name without its ".q" (empty for a bare ".q"), or none
// for a name that does not end in ".q". Callers add their own rules (valid UTF-8, non-empty).
std::optional<std::string_view> question_folder_id(std::string_view folder_name) noexcept;

// Deepest level at which the walk collects a file by default; the starting path is level 0.
inline constexpr std::size_t kMaxQuestionDepth = 20;

// "<stem>.kvq" (and "<stem>.tex" when `legacy_tex`): a non-empty stem not starting with "_".
// A bare ".kvq" is a hidden name without an extension.
bool is_question_file_name(std::string_view name, bool legacy_tex = false) noexcept;

// Folders the walk never enters: ".*", "node_modules" and "target".
bool is_skipped_folder_name(std::string_view name) noexcept;

struct QuestionWalkOptions {
  // Old sources named "*.tex" count as questions too.
  bool legacy_tex = false;
  // Deepest level of an entry the walk looks at (the start is level 0). The library
  // migrations look one level deeper than the index and the lint.
  std::size_t max_depth = kMaxQuestionDepth;
  // Only regular files are collected. Without it a pipe or device with a question name is
  // collected too, for a caller that reports it instead of reading it.
  bool regular_files_only = true;
  // The starting folder's own name can hide it ("lib/.cache" is not walked). Trailing
  // separators and "." components do not count, so "." and "lib/" are walked.
  bool judge_start_name = true;
  // A folder that cannot be listed (the start included) ends the walk with an error. Without
  // it the folder is passed over silently, and so is an entry whose type cannot be read.
  bool fail_on_unreadable = false;
  // Told of every symbolic link met below the start (links are never followed).
  std::function<void(const std::filesystem::path&)> on_symlink{};
};

struct QuestionWalkError {
  std::filesystem::path folder;  // the folder whose listing failed
  std::error_code code;
  bool entry = false;  // an entry of the folder failed, not the listing itself
};

// The question files at or below `start`, folder by folder in byte order of the names.
// A missing start gives an empty list. Fails only with `fail_on_unreadable`, then also for a
// missing start.
std::expected<std::vector<std::filesystem::path>, QuestionWalkError> walk_question_files(
    const std::filesystem::path& start, const QuestionWalkOptions& options = {});

}  // namespace kovrin
