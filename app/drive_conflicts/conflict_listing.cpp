/*
 * Finds the conflict copies in a library, matches them with the canonical file or folder they
 * stand beside, and reads both texts of a question-file copy. conflict_overview makes one walk for
 * each kind of copy and turns the paths found into entries; the id of a question-file entry is
 * what conflict_texts and get_conflict take. The two commands run inside with_loaded_index, so
 * they work on the root of the loaded index and fail without one. They build JSON text with the
 * writer and parse it back into the reply value.
 */
#include "app/drive_conflicts/conflict_listing.hpp"

#include <system_error>
#include <utility>

#include "app/cloud_sync/conflict_copy.hpp"
#include "app/dispatch/json_reply.hpp"
#include "app/drive_conflicts/conflict_names.hpp"
#include "app/drive_conflicts/conflict_walks.hpp"
#include "app/drive_conflicts/drive_conflicts_internal.hpp"
#include "app/safe_fs/checked_ops.hpp"
#include "app/safe_fs/path_guard.hpp"
#include "app/safe_fs/symlink_check.hpp"
#include "base/json/writer.hpp"
#include "base/text.hpp"
#include "src/question_files.hpp"

namespace kovrin::app {
namespace {

namespace fs = std::filesystem;

// Something exists at `p` (links followed); a failure to look counts as nothing.
bool exists_following(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec) && !ec;
}

bool is_dir_following(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec) && !ec;
}

std::optional<std::uint64_t> size_following(const fs::path& p) {
  // The error_code overload does not throw on a filesystem error, so a file that vanishes after
  // the walk loses its size instead of ending the listing.
  std::error_code ec;
  const auto n = fs::file_size(p, ec);
  if (ec) return std::nullopt;
  return static_cast<std::uint64_t>(n);
}

void optional_string(json::Writer& w, const std::optional<std::string>& s) {
  if (s) {
    w.string(*s);
  } else {
    w.null();
  }
}

void write_dir_conflicts(json::Writer& w, const std::vector<DirConflict>& list) {
  w.begin_array();
  for (const DirConflict& c : list) {
    w.begin_object();
    w.key("id");
    w.string(c.id);
    w.key("baseName");
    w.string(c.base_name);
    w.key("canonicalRel");
    optional_string(w, c.canonical_rel);
    w.key("copyRel");
    w.string(c.copy_rel);
    w.end_object();
  }
  w.end_array();
}

}  // namespace

ConflictOverview conflict_overview(const fs::path& root) {
  ConflictOverview out;
  std::vector<fs::path> found;
  collect_conflict_copies(root, found);
  for (const fs::path& copy : found) {
    // For "items/t.q/题目 (冲突副本).kvq" the stem is "题目 (冲突副本)" and the base "题目", so the partner
    // looked for is "题目.kvq" in the same folder.
    auto base = conflict_copy_base_name(file_name_parts(copy.string()).stem);
    if (!base) continue;
    const std::string rel = rel_path_with_slashes(root, copy);
    const fs::path canonical = copy.parent_path() / (*base + ".kvq");
    // Starts out as an orphan; canonical_rel is filled once the partner has been seen, so it is
    // set in pairs and null in orphans.
    DirConflict entry{rel, *base, std::nullopt, rel};
    if (exists_following(canonical)) {
      entry.canonical_rel = rel_path_with_slashes(root, canonical);
      out.pairs.push_back(std::move(entry));
    } else {
      out.orphans.push_back(std::move(entry));
    }
  }

  // Emptied so that no path of the previous walk can be taken for an asset.
  found.clear();
  collect_conflict_assets(root, found);
  for (const fs::path& copy : found) {
    const std::string rel = rel_path_with_slashes(root, copy);
    AssetConflict entry;
    entry.id = rel;
    entry.copy_rel = rel;
    entry.theirs_abs = lossy_utf8(copy.string());
    entry.theirs_size = size_following(copy).value_or(0);
    // The entry is kept even when no canonical name can be worked out or no such file exists.
    // file_name comes from the name alone, so a missing "pic.jpg" is still shown by name while the
    // mine fields stay null.
    if (auto canonical = canonical_rel_for_asset_copy(rel)) {
      entry.file_name = file_name_parts(*canonical).name;
      auto abs = join_relative_safely(root, *canonical);
      if (abs && exists_following(*abs)) {
        entry.canonical_rel = *canonical;
        entry.mine_abs = lossy_utf8(abs->string());
        // Can stay null beside a set mine_abs when the size cannot be read, so mine_size does not
        // tell whether the canonical file exists.
        entry.mine_size = size_following(*abs);
      }
    }
    out.assets.push_back(std::move(entry));
  }

  found.clear();
  collect_conflict_dirs(root, found);
  for (const fs::path& dir : found) {
    const std::string name = dir.filename().string();
    // The marker stands inside the folder's id: "abc (conflicted copy).q" gives the id "abc
    // (conflicted copy)", the base "abc" and the partner "abc.q". The id is a view, so name has to
    // outlive it.
    const std::optional<std::string_view> id = question_folder_id(name);
    auto base = id ? conflict_copy_base_name(*id) : std::nullopt;
    if (!base) continue;
    const std::string rel = rel_path_with_slashes(root, dir);
    const fs::path canonical = dir.parent_path() / question_folder_name(*base);
    DirConflict entry{rel, *base, std::nullopt, rel};
    // Only a directory counts as the partner; a plain file of that name leaves canonical_rel null.
    // Folder copies are not split into pairs and orphans, so this field alone tells the two apart.
    if (is_dir_following(canonical)) entry.canonical_rel = rel_path_with_slashes(root, canonical);
    out.dirs.push_back(std::move(entry));
  }
  return out;
}

std::string conflict_overview_json(const ConflictOverview& overview) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("pairs");
  write_dir_conflicts(w, overview.pairs);
  w.key("orphans");
  write_dir_conflicts(w, overview.orphans);
  w.key("assets");
  w.begin_array();
  for (const AssetConflict& a : overview.assets) {
    w.begin_object();
    w.key("id");
    w.string(a.id);
    w.key("canonicalRel");
    optional_string(w, a.canonical_rel);
    w.key("copyRel");
    w.string(a.copy_rel);
    w.key("fileName");
    w.string(a.file_name);
    w.key("mineAbs");
    optional_string(w, a.mine_abs);
    w.key("theirsAbs");
    w.string(a.theirs_abs);
    w.key("mineSize");
    if (a.mine_size) {
      w.unsigned_integer(*a.mine_size);
    } else {
      w.null();
    }
    w.key("theirsSize");
    w.unsigned_integer(a.theirs_size);
    w.end_object();
  }
  w.end_array();
  w.key("dirs");
  write_dir_conflicts(w, overview.dirs);
  w.end_object();
  return out;
}

std::expected<ConflictTexts, AppError> conflict_texts(const fs::path& root, std::string_view id) {
  using drive_conflicts_internal::io_failure;
  auto theirs_path = join_relative_safely(root, id);
  if (!theirs_path) return io_failure(std::move(theirs_path.error()));
  // A linked folder inside the library must not let the copy be read from outside it. The
  // link is named as the library names its files, as the id and the other refusals are.
  if (auto guard = ensure_no_symlink_in_path(root, *theirs_path, LinkNamed::below_root); !guard)
    return io_failure(std::move(guard.error()));
  // The copy must be readable, since its text is the one required half of the result; the
  // canonical text below is optional.
  auto theirs = read_to_string_checked(root, *theirs_path);
  if (!theirs) return io_failure("读副本失败 " + std::string(id) + "：" + theirs.error().message);
  ConflictTexts out{std::nullopt, std::move(*theirs)};
  // An id without a conflict marker, such as "plain.kvq", has no canonical name, so its own text
  // is returned with mine null.
  if (auto canonical = canonical_rel_for_copy(id)) {
    if (auto mine_path = join_relative_safely(root, *canonical)) {
      if (auto mine = read_to_string_checked(root, *mine_path)) out.mine = std::move(*mine);
    }
  }
  return out;
}

std::expected<json::Value, AppError> list_conflicts(SearchState& state) {
  return drive_conflicts_internal::with_loaded_index(
      state, [](LibIndex& index) -> std::expected<json::Value, AppError> {
        auto reply = parsed_reply(conflict_overview_json(conflict_overview(index.root)));
        if (!reply) return std::unexpected(displayed_error(reply.error()));
        return std::move(*reply);
      });
}

std::expected<json::Value, AppError> get_conflict(SearchState& state, std::string_view id) {
  return drive_conflicts_internal::with_loaded_index(
      state, [&](LibIndex& index) -> std::expected<json::Value, AppError> {
        auto texts = conflict_texts(index.root, id);
        if (!texts) return std::unexpected(std::move(texts.error()));
        std::string out;
        json::Writer w(out);
        w.begin_object();
        w.key("mine");
        optional_string(w, texts->mine);
        w.key("theirs");
        w.string(texts->theirs);
        w.end_object();
        auto reply = parsed_reply(out);
        if (!reply) return std::unexpected(displayed_error(reply.error()));
        return std::move(*reply);
      });
}

}  // namespace kovrin::app
