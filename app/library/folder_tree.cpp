/*
 * Loads and saves the folder tree of a library as JSON and edits it in memory. One set of record
 * descriptors drives both parsing and writing, so the file, the replies and the parsers share
 * their keys and key order. An edit runs from read_folders_json through the tree operations to
 * write_folders_json; neither end takes the lock, so the caller must hold the result of
 * lock_library_folders across the whole sequence. The operations recurse through vectors that hold
 * folders by value, so adding or removing folders can invalidate pointers and references obtained
 * earlier.
 */
#include "app/library/folder_tree.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <system_error>

#include "base/atomic_file.hpp"
#include "base/clock.hpp"
#include "base/file_door.hpp"
#include "base/json/codec.hpp"
#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "base/text.hpp"
#include "src/ids.hpp"
#include "src/slug.hpp"

namespace kovrin::app {
namespace {

namespace fs = std::filesystem;

// The node descriptor refers to itself through the list of its children.
extern const json::Type<FolderNode> kNodeType;
// kNodeType is only declared at this point. A constant expression may refer to it but not read its
// value, so the list descriptor can do no more than point at it.
constexpr json::Type<std::vector<FolderNode>> kNodeListType = json::list_of(kNodeType);

// The order matters twice: it is the order in which keys are written, and the order of values when
// a folder is given as an array, as in ["a","A"] for id and name. A field without has_default must
// be present.
constexpr json::FieldDesc kNodeFields[] = {
    json::field<&FolderNode::id>("id"),
    json::field<&FolderNode::name>("name"),
    json::field<&FolderNode::description>("description", {.has_default = true}),
    json::field<&FolderNode::tags>("tags", {.has_default = true}),
    json::field<&FolderNode::items>("items", {.has_default = true}),
    json::field<&FolderNode::children>("children", kNodeListType, {.has_default = true}),
};
// Closes the circle: node, its fields, the list of children, and back to node.
const json::Type<FolderNode> kNodeType = json::record<FolderNode>("FolderNode", kNodeFields);

// Only folders is required. A text without it is refused instead of being read as an empty tree,
// which a later write would make permanent.
constexpr json::FieldDesc kTreeFields[] = {
    json::field<&FolderTree::schema>("schema", {.has_default = true}),
    json::field<&FolderTree::modification_time>("modificationTime", {.has_default = true}),
    json::field<&FolderTree::folders>("folders", kNodeListType),
};
constexpr auto kTreeType = json::record<FolderTree>("FolderTree", kTreeFields);

}  // namespace

// The extern declaration in the header gives this constant external linkage; without it a
// namespace-scope constexpr would be private to this source.
constexpr json::Type<FolderTree> kFolderTreeJson = kTreeType;

std::expected<FolderTree, LibraryError> read_folders_json(const fs::path& root) {
  const fs::path file = root / kFoldersFileName;
  std::error_code ec;
  const fs::file_status st = fs::status(file, ec);
  // Tested before ec, because status may report an error code for a missing file as well. It
  // follows links, so a dangling link also counts as missing and yields the default tree.
  if (st.type() == fs::file_type::not_found) {
    return FolderTree{.schema = "0.2", .modification_time = utc_now_iso_string(), .folders = {}};
  }
  if (ec) return std::unexpected("读 folders.json 失败：" + ec.message());
  // A folder tree that is a link to one of the library's databases is never opened.
  const fs::path libraries[] = {root};
  auto bytes = read_file(file, {.links = Links::follow, .libraries = libraries});
  if (!bytes) return std::unexpected("读 folders.json 失败：" + bytes.error().message);
  // Checked before parsing so that broken bytes are reported as a read failure and not as a JSON
  // fault.
  if (!is_valid_utf8(*bytes)) {
    return std::unexpected(std::string("读 folders.json 失败：stream did not contain valid UTF-8"));
  }
  auto tree = parse_folder_tree(*bytes);
  if (!tree) return std::unexpected("folders.json 解析失败：" + tree.error().message);
  return tree;
}

std::expected<void, LibraryError> write_folders_json(const fs::path& root, FolderTree& tree) {
  // Set first so that the new time is part of the text. The caller's tree keeps it even if a later
  // step fails.
  tree.modification_time = utc_now_iso_string();
  auto text = serialize_folder_tree_text(tree);
  if (!text) return std::unexpected("序列化失败：" + text.error().message);
  *text += '\n';
  if (auto written = write_file_atomic(root / kFoldersFileName, *text); !written) {
    return std::unexpected("写 folders.json 失败：" + written.error().message());
  }
  return {};
}

// False means more than absent: status cannot resolve a link that points to itself, so the answer
// is false, while read_folders_json reports an error for the same path.
bool folders_json_exists(const fs::path& root) {
  std::error_code ec;
  return fs::exists(fs::status(root / kFoldersFileName, ec));
}

std::string utc_now_iso_string() {
  const std::int64_t secs = clock_now_unix_seconds();
  // A clock before 1970 is held at 0, giving 1970-01-01T00:00:00Z; a negative number cast to
  // unsigned would become a huge one.
  return format_rfc3339_utc(secs > 0 ? static_cast<std::uint64_t>(secs) : 0);
}

// The mutex is not recursive: a thread that already holds the lock of a library must not ask for
// it again, under any spelling of the path.
std::unique_lock<std::mutex> lock_library_folders(const fs::path& root) {
  static std::mutex registry_mutex;
  static std::map<std::string, std::unique_ptr<std::mutex>> registry;
  std::error_code ec;
  // Resolves links and ".." so that different spellings give one key, and accepts a path whose
  // last parts do not exist. If it fails, the key is made from the text of the absolute path.
  fs::path key = fs::weakly_canonical(root, ec);
  if (ec) key = fs::absolute(root, ec).lexically_normal();
  std::mutex* m = nullptr;
  {
    std::lock_guard lock(registry_mutex);
    auto& slot = registry[key.string()];
    // Entries are not removed, so the raw pointer taken here stays valid after the registry is
    // unlocked.
    if (!slot) slot = std::make_unique<std::mutex>();
    m = slot.get();
  }
  // Waits only after registry_mutex is released; otherwise one busy library would hold up callers
  // for all the others.
  return std::unique_lock<std::mutex>(*m);
}

void serialize_folder_tree(const FolderTree& tree, json::Writer& w) {
  json::write(w, kTreeType, tree);
}

std::expected<std::string, LibraryError> serialize_folder_tree_text(const FolderTree& tree) {
  std::string out;
  out.reserve(128);
  json::Writer w(out, json::Layout::pretty);
  serialize_folder_tree(tree, w);
  if (auto done = w.finish(); !done) return std::unexpected(done.error().message);
  return out;
}

void serialize_folder_node(const FolderNode& node, json::Writer& w) {
  json::write(w, kNodeType, node);
}

void serialize_folder_node_pretty(std::string_view key, std::span<const FolderNode> nodes,
                                  json::Writer& w) {
  w.key(key);
  w.begin_array();
  // kNodeListType describes a vector, not a span, so the array is opened by hand and its elements
  // go through the node descriptor.
  for (const auto& n : nodes) json::write(w, kNodeType, n);
  w.end_array();
}

std::expected<std::vector<FolderNode>, LibraryError> deserialize_folder_nodes(
    const json::Value& value) {
  auto nodes = json::from_value(value, kNodeListType);
  if (!nodes) return std::unexpected(nodes.error().text());
  return std::move(*nodes);
}

std::expected<std::vector<FolderNode>, LibraryError> deserialize_folder_nodes_text(
    std::string_view text) {
  auto nodes = json::from_text(text, kNodeListType);
  if (!nodes) return std::unexpected(nodes.error().text());
  return std::move(*nodes);
}

std::expected<FolderTree, LibraryError> parse_folder_tree(std::string_view text) {
  auto tree = json::from_text(text, kTreeType);
  if (!tree) return std::unexpected(tree.error().text());
  return std::move(*tree);
}

void write_folder_tree(json::Writer& w, const FolderTree& tree) {
  // The record's own descriptor, so that the reply cannot drift from the file form.
  json::write(w, kTreeType, tree);
}

// A folder is tested before its children, and its children before its next sibling. The pointer
// leads into the tree and lasts until a list on the way to it is changed.
FolderNode* find_folder(std::vector<FolderNode>& folders, std::string_view id) {
  for (auto& f : folders) {
    if (f.id == id) return &f;
    if (FolderNode* below = find_folder(f.children, id)) return below;
  }
  return nullptr;
}

std::optional<FolderNode> take_folder(std::vector<FolderNode>& folders, std::string_view id) {
  for (auto it = folders.begin(); it != folders.end(); ++it) {
    if (it->id == id) {
      // Moved out before the erase, which destroys the element and invalidates the iterator; the
      // loop must therefore end here.
      FolderNode taken = std::move(*it);
      folders.erase(it);
      return taken;
    }
    if (auto below = take_folder(it->children, id)) return below;
  }
  return std::nullopt;
}

bool subtree_contains(const FolderNode& folder, std::string_view id) {
  if (folder.id == id) return true;
  return std::any_of(folder.children.begin(), folder.children.end(),
                     [&](const FolderNode& c) { return subtree_contains(c, id); });
}

bool is_self_or_descendant(const FolderNode& folder, std::string_view a, std::string_view b) {
  if (folder.id == a) {
    // Equality counts only once a has been found in the tree: asking for "zz" and "zz" where no
    // such folder exists gives false.
    if (b == a) return true;
    return std::any_of(folder.children.begin(), folder.children.end(),
                       [&](const FolderNode& c) { return subtree_contains(c, b); });
  }
  return std::any_of(folder.children.begin(), folder.children.end(),
                     [&](const FolderNode& c) { return is_self_or_descendant(c, a, b); });
}

// Adds to what out already holds and does not clear it.
void collect_folder_ids(const FolderNode& folder, std::vector<std::string>& out) {
  out.push_back(folder.id);
  for (const auto& c : folder.children) collect_folder_ids(c, out);
}

std::expected<void, LibraryError> add_question_to_folder(std::vector<FolderNode>& folders,
                                                         std::string_view folder_id,
                                                         std::string_view qid) {
  FolderNode* f = find_folder(folders, folder_id);
  if (!f) return std::unexpected(std::string("folder 不存在"));
  // A question already in this folder is left in its place and the call still succeeds. Other
  // folders are not looked at, so a question may sit in several.
  if (std::find(f->items.begin(), f->items.end(), qid) == f->items.end()) {
    f->items.emplace_back(qid);
  }
  return {};
}

void remove_question_from_all_folders(std::vector<FolderNode>& folders, std::string_view qid) {
  for (auto& f : folders) {
    std::erase(f.items, qid);
    remove_question_from_all_folders(f.children, qid);
  }
}

// path must hold at least one name, because reached is first set inside the loop and the return
// dereferences it.
FolderNode& folder_path_get_or_create(std::vector<FolderNode>& folders,
                                      std::span<const std::string> path) {
  std::vector<FolderNode>* level = &folders;
  FolderNode* reached = nullptr;
  for (const std::string& name : path) {
    auto it = std::find_if(level->begin(), level->end(),
                           [&](const FolderNode& f) { return f.name == name; });
    if (it == level->end()) {
      FolderNode made;
      made.id = new_question_id(false);
      made.name = name;
      level->push_back(std::move(made));
      // Taken after push_back, which may have moved the whole list. Later rounds only grow lists
      // further down, so the pointers to the levels above stay good.
      reached = &level->back();
    } else {
      reached = &*it;
    }
    level = &reached->children;
  }
  return *reached;
}

}  // namespace kovrin::app
