/*
 * Binds the names the interface calls to the folder functions. Each row gives a command's named
 * arguments, its thread, a lambda that calls the function, the error codes it declares and the
 * type of its reply. The commands that answer with a tree send their result through shared_reply
 * and respond_folder_tree, so they share one reply format; folders_of_question hands back its JSON
 * value directly. The rows hold no logic of their own: checks, locking and file work happen in the
 * functions called.
 */
#include "app/folder_commands/command_rows.hpp"

#include <optional>
#include <string>
#include <vector>

#include "app/commands/replies.hpp"
#include "app/commands/shared_reply.hpp"
#include "app/folder_commands/folder_commands.hpp"
#include "app/library/folder_tree.hpp"

namespace kovrin::app {

// Links FolderTree to its JSON description, which contract_type<FolderTree> needs for kTree below.
// The specialization has to stand before that first use.
template <>
struct ContractType<FolderTree> {
  static constexpr const json::TypeDesc* desc = &kFolderTreeJson.desc;
};

namespace {

using S = std::string;
using Strings = std::vector<std::string>;
using OptS = std::optional<std::string>;
// Every row here uses this, so the folder commands are all registered for the main thread.
constexpr Runs kMain = Runs::main_thread;
// Every change answers the whole tree as it now stands.
constexpr Returns kTree{contract_type<FolderTree>};

}  // namespace

// Arguments reach a lambda by position, and most are plain strings. Swapping two of them in a row
// still compiles, so the Arg list and the lambda's parameters must be changed together.
void register_folder_commands_commands(CommandRegistry& r) {
  // The read-only command: it declares neither write nor sync errors, since folder_tree touches no
  // more than the file it reads.
  r.add(command<Arg<"library", S>>(
      "folder_tree", kMain,
      [](S library) { return shared_reply(folder_tree(library), respond_folder_tree); },
      Fails{"E-CMD-NOT-LIBRARY-ROOT", "E-CMD-FOLDERS-READ"}, kTree));
  // Without "parentId" the lambda gets an empty optional, and the folder goes to the top level.
  r.add(command<Arg<"library", S>, Opt<"parentId", S>, Arg<"name", S>>(
      "folder_create", kMain,
      [](S library, OptS parent, S name) {
        return shared_reply(folder_create(library, parent, name), respond_folder_tree);
      },
      Fails{"E-CMD-NOT-LIBRARY-ROOT", "E-CMD-FOLDERS-READ", "E-CMD-FOLDERS-WRITE",
            "E-CMD-FOLDERS-CREATE", "E-CMD-FOLDERS-SYNC"},
      kTree));
  r.add(command<Arg<"library", S>, Arg<"id", S>, Arg<"name", S>>(
      "folder_rename", kMain,
      [](S library, S id, S name) {
        return shared_reply(folder_rename(library, id, name), respond_folder_tree);
      },
      Fails{"E-CMD-NOT-LIBRARY-ROOT", "E-CMD-FOLDERS-READ", "E-CMD-FOLDERS-WRITE",
            "E-CMD-FOLDERS-CREATE", "E-CMD-FOLDERS-SYNC", "E-CMD-FOLDERS-RENAME"},
      kTree));
  // As with creation, leaving out "newParentId" means the top level.
  r.add(command<Arg<"library", S>, Arg<"id", S>, Opt<"newParentId", S>>(
      "folder_move", kMain,
      [](S library, S id, OptS parent) {
        return shared_reply(folder_move(library, id, parent), respond_folder_tree);
      },
      Fails{"E-CMD-NOT-LIBRARY-ROOT", "E-CMD-FOLDERS-READ", "E-CMD-FOLDERS-WRITE",
            "E-CMD-FOLDERS-CREATE", "E-CMD-FOLDERS-SYNC", "E-CMD-FOLDERS-MOVE"},
      kTree));
  r.add(command<Arg<"library", S>, Arg<"id", S>>(
      "folder_delete", kMain,
      [](S library, S id) { return shared_reply(folder_delete(library, id), respond_folder_tree); },
      Fails{"E-CMD-NOT-LIBRARY-ROOT", "E-CMD-FOLDERS-READ", "E-CMD-FOLDERS-WRITE",
            "E-CMD-FOLDERS-CREATE", "E-CMD-FOLDERS-SYNC", "E-CMD-FOLDERS-DELETE"},
      kTree));
  r.add(command<Arg<"library", S>, Arg<"folderId", S>, Arg<"qid", S>>(
      "folder_add_question", kMain,
      [](S library, S folder, S qid) {
        return shared_reply(folder_add_question(library, folder, qid), respond_folder_tree);
      },
      Fails{"E-CMD-NOT-LIBRARY-ROOT", "E-CMD-FOLDERS-READ", "E-CMD-FOLDERS-WRITE",
            "E-CMD-FOLDERS-CREATE", "E-CMD-FOLDERS-SYNC", "E-CMD-FOLDERS-ADD"},
      kTree));
  r.add(command<Arg<"library", S>, Arg<"folderId", S>, Arg<"qid", S>>(
      "folder_remove_question", kMain,
      [](S library, S folder, S qid) {
        return shared_reply(folder_remove_question(library, folder, qid), respond_folder_tree);
      },
      Fails{"E-CMD-NOT-LIBRARY-ROOT", "E-CMD-FOLDERS-READ", "E-CMD-FOLDERS-WRITE",
            "E-CMD-FOLDERS-CREATE", "E-CMD-FOLDERS-SYNC", "E-CMD-FOLDERS-REMOVE"},
      kTree));
  // Here the question comes before the folders, the reverse of the add and remove rows. An empty
  // "folderIds" is valid and takes the question out of every folder.
  r.add(command<Arg<"library", S>, Arg<"qid", S>, Arg<"folderIds", Strings>>(
      "folder_set_question_folders", kMain,
      [](S library, S qid, Strings folders) {
        return shared_reply(folder_set_question_folders(library, qid, folders),
                            respond_folder_tree);
      },
      Fails{"E-CMD-NOT-LIBRARY-ROOT", "E-CMD-FOLDERS-READ", "E-CMD-FOLDERS-WRITE",
            "E-CMD-FOLDERS-CREATE", "E-CMD-FOLDERS-SYNC", "E-CMD-FOLDERS-SET"},
      kTree));
  // The reply is a list of folder ids, not a tree, so this row declares its own return type.
  r.add(command<Arg<"library", S>, Arg<"qid", S>>(
      "folders_of_question", kMain,
      [](S library, S qid) { return folders_of_question(library, qid); },
      Fails{"E-CMD-NOT-LIBRARY-ROOT", "E-CMD-FOLDERS-OF"}, Returns{contract_type<Strings>}));
}

}  // namespace kovrin::app
