// Which files of a library hold questions, and the one walk that finds them.
//
//   auto files = kovrin::walk_question_files(root, {.legacy_tex = true});
//   if (!files) report(files.error().path, files.error().code);
//
// The walk never follows symbolic links, does not enter folders named ".*", "node_modules" or
// "target", looks no deeper than its depth limit below its start, and visits the entries of
// each folder in byte order of their names, so two walks of one tree give one list.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <string_view>
#include <system_error>
#include <vector>

namespace kovrin {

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
