// The folder tree file `folders.json` of a library: reading and writing it whole, its pretty
// file form and compact reply form, and the in-memory operations on the tree.
//
//   auto guard = kovrin::app::lock_library_folders(root);
//   auto tree = kovrin::app::read_folders_json(root);
//   if (!tree) return fail(tree.error());   // "folders.json 解析失败：…"
//   kovrin::app::add_question_to_folder(tree->folders, folder_id, qid);
//   if (auto w = kovrin::app::write_folders_json(root, *tree); !w) return fail(w.error());
//
// Lookups by id take the first match of a pre-order walk. Failures are message texts.
#pragma once

#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/library/folders.hpp"
#include "app/library/library_error.hpp"
#include "base/json/codec.hpp"
#include "base/json/value.hpp"

namespace kovrin::json {
class Writer;
}

namespace kovrin::app {

inline constexpr std::string_view kFoldersFileName = "folders.json";

// The tree of root/folders.json. A file that does not exist gives the default tree (schema
// "0.2", the current time, no folders) and nothing is written. Any other failure to reach or
// read the file gives "读 folders.json 失败：<system text>" (also for bytes that are not
// UTF-8), so a tree the user made is never mistaken for an absent one; a fault of the content
// gives "folders.json 解析失败：<reader text>".
std::expected<FolderTree, LibraryError> read_folders_json(const std::filesystem::path& root);

// Sets `tree.modification_time` to now and writes the pretty form plus one line feed to
// root/folders.json atomically. Fails with "序列化失败：…" or "写 folders.json 失败：<system
// text>"; the previous file stays intact on failure.
std::expected<void, LibraryError> write_folders_json(const std::filesystem::path& root,
                                                     FolderTree& tree);

// True when root/folders.json exists (its metadata can be read).
bool folders_json_exists(const std::filesystem::path& root);

// The current UTC time as "%Y-%m-%dT%H:%M:%SZ".
std::string utc_now_iso_string();

// Holds the process-wide lock of one library's folder tree (libraries compared by canonical
// path). Every read-change-write of folders.json takes it, so that two edits in quick
// succession cannot lose one of them.
std::unique_lock<std::mutex> lock_library_folders(const std::filesystem::path& root);

// The pretty form of the tree (without a final line feed) into `w`, which must be pretty.
void serialize_folder_tree(const FolderTree& tree, json::Writer& w);
// The pretty form as a text, or the writer's error.
std::expected<std::string, LibraryError> serialize_folder_tree_text(const FolderTree& tree);

// The compact form of one folder and its subtree into `w`.
void serialize_folder_node(const FolderNode& node, json::Writer& w);

// Writes the member `key` of the pretty object open in `w` with the list of folders as its
// value (indentation continued from `w`): every key of every folder written, an empty list
// as [].
void serialize_folder_node_pretty(std::string_view key, std::span<const FolderNode> nodes,
                                  json::Writer& w);

// Reads a JSON array of folders (required `id` and `name`; `description`, `tags`, `items`,
// `children` defaulted; unknown keys skipped; a folder may also be an array of its values in
// key order). Fails with the reader's text, without a position.
std::expected<std::vector<FolderNode>, LibraryError> deserialize_folder_nodes(
    const json::Value& value);

// The same from JSON text: also refuses a key given twice, and every failure ends in
// " at line L column C".
std::expected<std::vector<FolderNode>, LibraryError> deserialize_folder_nodes_text(
    std::string_view text);

// The folder tree of a folders.json text (a library's or a question pack's): `schema` and
// `modificationTime` defaulted, `folders` required. Fails with the reader's text and position.
std::expected<FolderTree, LibraryError> parse_folder_tree(std::string_view text);

// The tree's record: the file form's and the reply form's (write_folder_tree).
extern const json::Type<FolderTree> kFolderTreeJson;

// The tree (schema, modificationTime, folders) into `w`, in the layout of `w`: the compact
// reply form through a compact writer.
void write_folder_tree(json::Writer& w, const FolderTree& tree);

// The first folder with `id` in pre-order, or null.
FolderNode* find_folder(std::vector<FolderNode>& folders, std::string_view id);

// Detaches the first folder with `id` (pre-order) from the list it sits in, with its subtree;
// its later siblings move up. None when there is no such folder.
std::optional<FolderNode> take_folder(std::vector<FolderNode>& folders, std::string_view id);

// True when `folder` has id `id` or holds a folder with it below.
bool subtree_contains(const FolderNode& folder, std::string_view id);

// True when `folder` or a folder below it has id `a`, and `b` is `a` itself or lies below
// that folder.
bool is_self_or_descendant(const FolderNode& folder, std::string_view a, std::string_view b);

// Appends the ids of `folder` and of every folder below it, in pre-order.
void collect_folder_ids(const FolderNode& folder, std::vector<std::string>& out);

// Appends `qid` to the items of folder `folder_id` unless already there. Fails with
// "folder 不存在".
std::expected<void, LibraryError> add_question_to_folder(std::vector<FolderNode>& folders,
                                                         std::string_view folder_id,
                                                         std::string_view qid);

// Removes every occurrence of `qid` from the items of every folder.
void remove_question_from_all_folders(std::vector<FolderNode>& folders, std::string_view qid);

// The folder reached by following `path` (one or more names) from `folders`, taking the first
// folder of each name and creating missing ones (fresh ids, appended at the end).
FolderNode& folder_path_get_or_create(std::vector<FolderNode>& folders,
                                      std::span<const std::string> path);

}  // namespace kovrin::app
