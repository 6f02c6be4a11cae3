// The interface's folder commands: show and edit a library's folder tree. `folders.json` is the
// truth; the index table `folder_members` mirrors the memberships and is updated after the file has
// been written.
//
//   auto tree = kovrin::app::folder_add_question(library, folder_id, qid);
//   // the tree as written, or E-CMD-FOLDERS-ADD "folder 不存在", E-CMD-FOLDERS-SYNC, …
//
// Every command first checks that `library` is a library root (E-CMD-NOT-LIBRARY-ROOT). The
// changing commands hold the library's folder lock from reading the file to updating the mirror, so
// that two edits of one library never lose one another. A failure of the mirror
// (E-CMD-FOLDERS-SYNC) leaves the new file in place; the next scan or a repeated call brings the
// mirror back in step.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "app/error/app_error.hpp"
#include "app/library/folders.hpp"
#include "base/json/value.hpp"

namespace kovrin::app {

// The deepest folder tree the commands write: folders.json nests two JSON levels per folder
// plus two for the file's object and list, and the reader accepts 127.
inline constexpr std::size_t kMaxFolderDepth = 62;

// The tree; a missing folders.json gives the default tree and is not created.
std::expected<FolderTree, AppError> folder_tree(const std::string& library);

// Appends a new folder (fresh id, the name as given) to the top level or to `parent_id`'s children.
// E-CMD-FOLDERS-CREATE "父 folder 不存在" for an unknown parent.
std::expected<FolderTree, AppError> folder_create(const std::string& library,
                                                  const std::optional<std::string>& parent_id,
                                                  const std::string& name);

// Renames folder `id`. E-CMD-FOLDERS-RENAME "folder 不存在".
std::expected<FolderTree, AppError> folder_rename(const std::string& library, const std::string& id,
                                                  const std::string& name);

// Moves folder `id` with its subtree to the end of the top level or of `new_parent_id`'s children.
// E-CMD-FOLDERS-MOVE with "不能移动到自身或其子孙下", "目标父 folder 不存在" or "folder 不存在",
// checked in this order.
std::expected<FolderTree, AppError> folder_move(const std::string& library, const std::string& id,
                                                const std::optional<std::string>& new_parent_id);

// Deletes folder `id` with its subtree, and the mirror rows of every deleted folder in one
// transaction. E-CMD-FOLDERS-DELETE "folder 不存在".
std::expected<FolderTree, AppError> folder_delete(const std::string& library,
                                                  const std::string& id);

// Adds `qid` to folder `folder_id` (idempotent). E-CMD-FOLDERS-ADD "folder 不存在".
std::expected<FolderTree, AppError> folder_add_question(const std::string& library,
                                                        const std::string& folder_id,
                                                        const std::string& qid);

// Removes every occurrence of `qid` from folder `folder_id`. E-CMD-FOLDERS-REMOVE "folder 不存在".
std::expected<FolderTree, AppError> folder_remove_question(const std::string& library,
                                                           const std::string& folder_id,
                                                           const std::string& qid);

// Makes `folder_ids` the folders of `qid`: out of every folder, then into each listed one. An
// unknown id anywhere in the list fails with E-CMD-FOLDERS-SET "folder 不存在" and changes nothing.
std::expected<FolderTree, AppError> folder_set_question_folders(
    const std::string& library, const std::string& qid, const std::vector<std::string>& folder_ids);

// The folder ids of `qid` from the mirror, in database order. E-CMD-FOLDERS-OF on failure.
std::expected<json::Value, AppError> folders_of_question(const std::string& library,
                                                         const std::string& qid);

}  // namespace kovrin::app
