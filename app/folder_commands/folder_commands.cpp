/*
 * Edits a library's folder tree in folders.json and carries membership changes over to the index.
 * The changing commands are thin: each hands change_tree a function that edits the tree in memory
 * and, where memberships change, a second one that updates the index. change_tree runs the edit
 * between reading and writing the file under one lock, and turns failures into command errors by
 * stage. The two reading commands stand outside this frame: one reads the file, the other the
 * index.
 */
#include "app/folder_commands/folder_commands.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <string_view>

#include "app/index/lib_db.hpp"
#include "app/index/queries.hpp"
#include "app/library/descriptor.hpp"
#include "app/library/folder_tree.hpp"
#include "src/ids.hpp"

namespace kovrin::app {
namespace {

using Change = std::function<std::expected<void, std::string>(FolderTree&)>;
using Mirror = std::function<std::expected<void, IndexError>(LibIndex&)>;

// The code and message key a command reports when its own edit is refused, as opposed to a failure
// in reading, writing or syncing. Both are views, so they must refer to text that outlives the
// call, such as the literals used below.
struct OwnError {
  std::string_view code;
  std::string_view key;
};

AppError not_library_root(const std::string& library) {
  return command_error("E-CMD-NOT-LIBRARY-ROOT", "errors.cmd.notLibraryRoot",
                       "路径不是已登记的题库根目录（缺 .kovrinlib 标记），拒绝扫描：" + library);
}

// Counts levels, not folders: A holding B holding C, beside a lone D, gives 3. An empty list gives
// 0, which ends the recursion.
std::size_t folder_depth(const std::vector<FolderNode>& nodes) {
  std::size_t deepest = 0;
  for (const FolderNode& n : nodes) deepest = std::max(deepest, 1 + folder_depth(n.children));
  return deepest;
}

// The frame of every changing command: library check, read, change, write, mirror, reply.
std::expected<FolderTree, AppError> change_tree(const std::string& library, OwnError own,
                                                const Change& change, const Mirror& mirror) {
  if (!is_library_root(library)) return std::unexpected(not_library_root(library));
  // Held until the function returns. Reading must come after it: two edits that both started from
  // the same old tree would otherwise overwrite one another's change.
  auto guard = lock_library_folders(library);
  auto tree = read_folders_json(library);
  if (!tree) {
    return std::unexpected(command_error("E-CMD-FOLDERS-READ", "errors.folders.read",
                                         std::move(tree.error().message)));
  }
  // The edit works on the tree in memory. A refusal returns before anything is written, so even a
  // half-made edit is simply dropped.
  if (auto c = change(*tree); !c) {
    return std::unexpected(command_error(own.code, own.key, std::move(c.error())));
  }
  // The JSON reader stops at 127 levels of nesting, which folders.json reaches with 63 levels
  // of folders; a deeper tree would be written but could never be read back.
  if (folder_depth(tree->folders) > kMaxFolderDepth) {
    // Reported under the command's own code, like any other refused edit. The check covers the
    // whole tree, because a move can deepen it by several levels at once.
    return std::unexpected(command_error(
        own.code, own.key, fmt::format("文件夹层级过深：最多 {} 层", kMaxFolderDepth)));
  }
  // The file is written before the index is touched. If this fails, the index still matches the
  // old file.
  if (auto w = write_folders_json(library, *tree); !w) {
    return std::unexpected(
        command_error("E-CMD-FOLDERS-WRITE", "errors.folders.write", std::move(w.error().message)));
  }
  // Opened even when there is no mirror function, so creating or renaming a folder also reports a
  // sync error if the index cannot be opened, although the file has been written by then.
  auto index = open_library_index(library);
  if (!index) {
    return std::unexpected(command_error("E-CMD-FOLDERS-SYNC", "errors.folders.sync",
                                         std::move(index.error().message)));
  }
  // A command that passes nullptr gives an empty function here, which tests as false.
  if (mirror) {
    if (auto m = mirror(*index); !m) {
      return std::unexpected(
          command_error("E-CMD-FOLDERS-SYNC", "errors.folders.sync", std::move(m.error().message)));
    }
  }
  return std::move(*tree);
}

std::expected<void, std::string> folder_missing() {
  return std::unexpected(std::string("folder 不存在"));
}

}  // namespace

// Takes no folder lock and does not open the index; the file alone supplies the answer.
std::expected<FolderTree, AppError> folder_tree(const std::string& library) {
  if (!is_library_root(library)) return std::unexpected(not_library_root(library));
  auto tree = read_folders_json(library);
  if (!tree) {
    return std::unexpected(command_error("E-CMD-FOLDERS-READ", "errors.folders.read",
                                         std::move(tree.error().message)));
  }
  return std::move(*tree);
}

// Names need not be unique, since folders are told apart by id. No membership changes, so there is
// no mirror step.
std::expected<FolderTree, AppError> folder_create(const std::string& library,
                                                  const std::optional<std::string>& parent_id,
                                                  const std::string& name) {
  return change_tree(
      library, {"E-CMD-FOLDERS-CREATE", "errors.folders.create"},
      [&](FolderTree& tree) -> std::expected<void, std::string> {
        FolderNode node;
        node.id = new_question_id(false);
        node.name = name;
        if (!parent_id) {
          tree.folders.push_back(std::move(node));
          return {};
        }
        // The pointer leads into the tree being edited, so appending to its children changes that
        // tree. A null return means the id was not found.
        FolderNode* parent = find_folder(tree.folders, *parent_id);
        if (!parent) return std::unexpected(std::string("父 folder 不存在"));
        parent->children.push_back(std::move(node));
        return {};
      },
      nullptr);
}

// Only the name changes. The mirror stores folder ids and question ids, so it needs no update.
std::expected<FolderTree, AppError> folder_rename(const std::string& library, const std::string& id,
                                                  const std::string& name) {
  return change_tree(
      library, {"E-CMD-FOLDERS-RENAME", "errors.folders.rename"},
      [&](FolderTree& tree) -> std::expected<void, std::string> {
        FolderNode* f = find_folder(tree.folders, id);
        if (!f) return folder_missing();
        f->name = name;
        return {};
      },
      nullptr);
}

// Refusals are settled before the subtree is taken out. The mirror is left alone because ids and
// items travel with the folder.
std::expected<FolderTree, AppError> folder_move(const std::string& library, const std::string& id,
                                                const std::optional<std::string>& new_parent_id) {
  return change_tree(
      library, {"E-CMD-FOLDERS-MOVE", "errors.folders.move"},
      [&](FolderTree& tree) -> std::expected<void, std::string> {
        if (new_parent_id) {
          // Comparing the ids first also catches an id that exists nowhere: moving "ghost" below
          // "ghost" is refused as a move into itself, not as a missing folder.
          bool inside = *new_parent_id == id;
          for (const auto& top : tree.folders) {
            inside = inside || is_self_or_descendant(top, id, *new_parent_id);
          }
          if (inside) return std::unexpected(std::string("不能移动到自身或其子孙下"));
          // Must come before take_folder: the lookup after it is dereferenced without a test.
          if (!find_folder(tree.folders, *new_parent_id)) {
            return std::unexpected(std::string("目标父 folder 不存在"));
          }
        }
        // Detaches the folder with its children, so the append below moves the subtree instead of
        // copying it. A move to the present parent therefore puts the folder last.
        auto taken = take_folder(tree.folders, id);
        if (!taken) return folder_missing();
        if (!new_parent_id) {
          tree.folders.push_back(std::move(*taken));
          return {};
        }
        // The checks above keep the new parent outside the taken subtree, so it is still here.
        find_folder(tree.folders, *new_parent_id)->children.push_back(std::move(*taken));
        return {};
      },
      nullptr);
}

std::expected<FolderTree, AppError> folder_delete(const std::string& library,
                                                  const std::string& id) {
  // Filled by the edit and read by the mirror step. This relies on change_tree running the edit
  // first and finishing both before it returns.
  std::vector<std::string> removed;
  return change_tree(
      library, {"E-CMD-FOLDERS-DELETE", "errors.folders.delete"},
      [&](FolderTree& tree) -> std::expected<void, std::string> {
        const FolderNode* f = find_folder(tree.folders, id);
        if (!f) return folder_missing();
        // The ids must be gathered while the folder is still in the tree; `f` points into it and
        // may not be used after take_folder.
        collect_folder_ids(*f, removed);
        take_folder(tree.folders, id);
        return {};
      },
      [&](LibIndex& index) { return remove_folders_members(index, removed); });
}

std::expected<FolderTree, AppError> folder_add_question(const std::string& library,
                                                        const std::string& folder_id,
                                                        const std::string& qid) {
  return change_tree(
      library, {"E-CMD-FOLDERS-ADD", "errors.folders.add"},
      [&](FolderTree& tree) -> std::expected<void, std::string> {
        auto added = add_question_to_folder(tree.folders, folder_id, qid);
        if (!added) return std::unexpected(std::move(added.error().message));
        // Adding a question that is already there counts as success too, and the mirror step still
        // runs. That is how a repeated call restores a row lost to an earlier sync failure.
        return {};
      },
      [&](LibIndex& index) { return add_folder_member(index, folder_id, qid); });
}

std::expected<FolderTree, AppError> folder_remove_question(const std::string& library,
                                                           const std::string& folder_id,
                                                           const std::string& qid) {
  return change_tree(
      library, {"E-CMD-FOLDERS-REMOVE", "errors.folders.remove"},
      [&](FolderTree& tree) -> std::expected<void, std::string> {
        FolderNode* f = find_folder(tree.folders, folder_id);
        if (!f) return folder_missing();
        // Erases every equal entry. A question that is not in the folder is no error, and the file
        // is rewritten all the same.
        std::erase(f->items, qid);
        return {};
      },
      [&](LibIndex& index) { return remove_folder_member(index, folder_id, qid); });
}

std::expected<FolderTree, AppError> folder_set_question_folders(
    const std::string& library, const std::string& qid,
    const std::vector<std::string>& folder_ids) {
  return change_tree(
      library, {"E-CMD-FOLDERS-SET", "errors.folders.set"},
      [&](FolderTree& tree) -> std::expected<void, std::string> {
        // Work on a copy so that an unknown id leaves the tree exactly as read.
        std::vector<FolderNode> folders = tree.folders;
        // Clearing first makes the given list the complete answer: folders not listed lose the
        // question, and an empty list leaves it in none.
        remove_question_from_all_folders(folders, qid);
        for (const auto& fid : folder_ids) {
          if (auto r = add_question_to_folder(folders, fid, qid); !r)
            return std::unexpected(std::move(r.error().message));
        }
        // Reached only when every id was found, so the tree takes over the copy as a whole.
        tree.folders = std::move(folders);
        return {};
      },
      [&](LibIndex& index) { return set_question_folders(index, qid, folder_ids); });
}

// Answers from the index without reading folders.json, so after a sync failure it can differ from
// the tree.
std::expected<json::Value, AppError> folders_of_question(const std::string& library,
                                                         const std::string& qid) {
  if (!is_library_root(library)) return std::unexpected(not_library_root(library));
  auto fail = [](std::string message) {
    return std::unexpected(
        command_error("E-CMD-FOLDERS-OF", "errors.folders.of", std::move(message)));
  };
  auto index = open_library_index(library);
  if (!index) return fail(std::move(index.error().message));
  auto ids = folders_holding_question(*index, qid);
  if (!ids) return fail(std::move(ids.error().message));
  // A question in no folder gives an empty array, not an error.
  json::Array out;
  for (std::string& id : *ids) out.emplace_back(std::move(id));
  return json::Value(std::move(out));
}

}  // namespace kovrin::app
