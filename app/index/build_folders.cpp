/*
 * Keeps the `folder_members` table in step with the library's folder tree, which lives in
 * folders.json. When that file exists it is the source: its tree is read, compared with the table
 * and copied over only when the two differ. When there is none, a tree is built from the
 * questions' chapters, saved as folders.json and then copied into the table, so that later scans
 * take the first path. A failure on either path is logged and ends this step without failing the
 * index.
 */
#include <algorithm>
#include <span>
#include <string_view>
#include <utility>

#include "app/index/build_internal.hpp"
#include "app/index/index_internal.hpp"
#include "app/index/queries.hpp"
#include "app/index/sql.hpp"
#include "app/library/folder_tree.hpp"
#include "base/clock.hpp"
#include "base/text.hpp"

namespace kovrin::app::build_internal {
namespace fs = std::filesystem;

namespace {

void derive_folders_from_chapters(LibIndex& index, const fs::path& root) {
  auto st = index_internal::conn_of(index).prepare(
      "SELECT qid, chapter FROM questions WHERE chapter<>'' AND " + std::string(kLiveRows) +
      " ORDER BY qid");
  std::vector<std::pair<std::string, std::string>> rows;
  std::string error;
  if (!st) {
    error = st.error().message;
  } else {
    while (true) {
      auto row = st->step();
      if (!row) {
        error = row.error().message;
        break;
      }
      if (!*row) break;
      auto qid = st->read_text(0);
      auto chapter = qid ? st->read_text(1) : std::expected<std::string, DbError>{};
      if (!qid || !chapter) {
        error = (!qid ? qid.error() : chapter.error()).message;
        break;
      }
      rows.emplace_back(std::move(*qid), std::move(*chapter));
    }
  }
  // A query that fails midway drops the whole derivation: a tree made from part of the questions
  // would be saved, and the next scan would take it as the library's own.
  if (!error.empty()) {
    warn("[scan_library] 首扫 chapter 查询失败，跳过 folder 派生（不影响题目索引）：", error);
    return;
  }

  FolderTree tree;
  tree.schema = "0.2";
  tree.modification_time = utc_now_iso_string();
  for (const auto& [qid, chapter] : rows) {
    // The chapter " A / C " gives the pieces A and C; " / " gives none, and its question goes into
    // no folder.
    std::vector<std::string> pieces;
    std::string_view rest = chapter;
    while (true) {
      const std::size_t slash = rest.find('/');
      std::string_view piece = trim(rest.substr(0, slash));
      if (!piece.empty()) pieces.emplace_back(piece);
      if (slash == std::string_view::npos) break;
      rest.remove_prefix(slash + 1);
    }
    if (pieces.empty()) continue;
    FolderNode& folder = folder_path_get_or_create(tree.folders, pieces);
    // Two files may carry the same id, so a question can come up twice for one folder.
    if (std::find(folder.items.begin(), folder.items.end(), qid) == folder.items.end())
      folder.items.push_back(qid);
  }
  // With no folder nothing is saved, so a later scan can still derive the tree once chapters
  // exist.
  if (tree.folders.empty()) return;
  // The file goes first: a table filled after a failed write would name folders that no
  // folders.json holds.
  if (auto w = write_folders_json(root, tree); !w) {
    warn("[scan_library] 首扫派生 folders.json 写入失败（不影响题目索引）：", w.error().message);
    return;
  }
  if (auto r = rebuild_folder_members(index, std::span<const FolderNode>(tree.folders)); !r)
    warn("[scan_library] 首扫派生 folder_members 重建失败（不影响本次索引结果）：",
         r.error().message);
}

using MemberPairs = std::vector<std::pair<std::string, std::string>>;  // (folder id, question id)

void collect_members(std::span<const FolderNode> folders, MemberPairs& out) {
  for (const FolderNode& f : folders) {
    for (const std::string& qid : f.items) out.emplace_back(f.id, qid);
    collect_members(f.children, out);
  }
}

// Whether `folder_members` holds exactly the pairs of `folders`: then a rebuild, which rewrites
// every row on every scan, would change nothing. False when the table cannot be read.
bool folder_members_hold(LibIndex& index, std::span<const FolderNode> folders) {
  MemberPairs want;
  collect_members(folders, want);
  std::sort(want.begin(), want.end());
  // A folder that lists q1 twice gives one pair, as the table does.
  want.erase(std::unique(want.begin(), want.end()), want.end());
  auto st = index_internal::conn_of(index).prepare(
      "SELECT folder_id, qid FROM folder_members ORDER BY folder_id, qid");
  if (!st) return false;
  std::size_t i = 0;
  while (true) {
    auto row = st->step();
    if (!row) return false;
    if (!*row) break;
    auto folder = st->read_text(0);
    auto qid = folder ? st->read_text(1) : std::expected<std::string, DbError>{};
    // Both sides are ordered by folder id, then question id, so a changed or extra row shows at
    // the first position that differs.
    if (!folder || !qid || i >= want.size() || want[i].first != *folder || want[i].second != *qid)
      return false;
    ++i;
  }
  // Pairs left over in `want` are missing from the table.
  return i == want.size();
}

}  // namespace

void sync_folder_members(LibIndex& index, const fs::path& root) {
  if (!folders_json_exists(root)) {
    derive_folders_from_chapters(index, root);
    return;
  }
  auto tree = read_folders_json(root);
  if (!tree) {
    warn("[scan_library] folders.json 解析失败，本次跳过 folder_members 同步（不影响题目索引）：",
         tree.error().message);
    return;
  }
  if (folder_members_hold(index, tree->folders)) return;
  if (auto r = rebuild_folder_members(index, std::span<const FolderNode>(tree->folders)); !r)
    warn("[scan_library] folder_members 重建失败（不影响本次索引结果）：", r.error().message);
}

}  // namespace kovrin::app::build_internal
