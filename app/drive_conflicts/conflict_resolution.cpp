/*
 * Settles a conflict by writing a merged question text, by discarding the copy, or by keeping one
 * side of a media file or a question folder. The commands run inside with_loaded_index and turn
 * the id into paths under its root. The side given up goes to archive_conflict_copy, and
 * adopt_copy moves a chosen copy to the canonical name. In a merge the canonical file is written
 * first and the copy archived last, so a failed write leaves the copy in place. Failures of the
 * store are reworded by the step at which they happened.
 */
#include "app/drive_conflicts/conflict_resolution.hpp"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "app/cloud_sync/conflict_copy.hpp"
#include "app/drive_conflicts/conflict_names.hpp"
#include "app/drive_conflicts/drive_conflicts_internal.hpp"
#include "app/index/storage.hpp"
#include "app/questions/conflict_moves.hpp"
#include "app/questions/question_writes.hpp"
#include "app/questions/save_source.hpp"
#include "app/safe_fs/checked_ops.hpp"
#include "app/safe_fs/path_guard.hpp"
#include "app/safe_fs/symlink_check.hpp"
#include "base/atomic_file.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "src/lint.hpp"
#include "src/meta_scalar.hpp"
#include "src/question_files.hpp"
#include "src/question_record.hpp"

namespace kovrin::app {
namespace {

namespace fs = std::filesystem;
using drive_conflicts_internal::io_failure;
using drive_conflicts_internal::with_loaded_index;

constexpr std::string_view kLogTarget = "kovrin_local_lib::drive_conflicts";
constexpr std::string_view kAbsent = "<缺失>";

std::string path_text(const fs::path& p) { return lossy_utf8(p.string()); }

// The question id of a text; none when absent or blank.
std::optional<std::string> question_id_of(std::string_view text) {
  auto id = meta_id_text(parse_meta_block(text));
  // A blank id is treated like a missing one: the merge skips its id comparison for it, while a
  // folder adoption is refused.
  if (!id || is_blank(*id)) return std::nullopt;
  return id;
}

// Checks every path before any of them is touched.
std::expected<void, AppError> guard_all(const fs::path& root,
                                        std::initializer_list<const fs::path*> paths) {
  for (const fs::path* p : paths) {
    if (auto ok = ensure_no_symlink_in_path(root, *p); !ok) return io_failure(ok.error());
  }
  return {};
}

// The poisoned question write lock as these commands have always answered it: its display text
// read as an error.
AppError poisoned_write_lock_error(auto poisoned) {
  return displayed_error(lock_poisoned_error(std::move(poisoned)));
}

// A checked move's own failure, when the store's failure is one: nothing for the path check's
// refusal, which these commands show as it is.
std::optional<CheckedFailure> system_failure_of(const QuestionWriteFailure& failed) {
  if (!failed.checked || failed.checked->step == CheckedStep::guard) return std::nullopt;
  return failed.checked;
}

// Gives the copy the canonical name (a file there is replaced; the index follows an adopted
// question folder).
std::expected<void, AppError> adopt_copy(const fs::path& root, std::string_view copy_rel,
                                         const fs::path& copy, std::string_view canonical_rel,
                                         const fs::path& canonical, IndexUpdate index) {
  auto moved = move_copy_into_place(root, copy_rel, canonical_rel, index);
  if (moved) return {};
  const QuestionWriteFailure& failed = moved.error();
  // Only the index step uses this: the file named for an adopted folder is its source.kvq, not the
  // folder itself.
  const std::string file_rel = std::string(canonical_rel) + "/" + std::string(kQuestionSourceName);
  // The steps are listed without a default label so that a compiler's switch warning can point
  // here when WriteStep gains a value.
  switch (failed.step) {
    case WriteStep::read:
      return std::unexpected(
          recoded(failed.error, ErrorCoding::plain_io(), "读新正本 source.kvq 失败："));
    case WriteStep::index:
      return io_failure(format_reindex_failure(file_rel, app_error_detail(failed.error)));
    case WriteStep::write:
      // A system failure is shown with both paths and its reason; a guard refusal skips the if and
      // keeps its own words through the return below.
      if (auto rename = system_failure_of(failed))
        return io_failure(fmt::format("采纳副本为正本失败 {}→{}：{}", path_text(copy),
                                      path_text(canonical), checked_failure_reason(*rename)));
      return std::unexpected(recoded(failed.error, ErrorCoding::plain_io()));
    case WriteStep::path:
    case WriteStep::locked:
    case WriteStep::folder:
    case WriteStep::lint:
    case WriteStep::changed:
    case WriteStep::exists:
    case WriteStep::backup:
      return std::unexpected(recoded(failed.error, ErrorCoding::plain_io()));
  }
  return std::unexpected(recoded(failed.error, ErrorCoding::plain_io()));  // not reached
}

}  // namespace

std::expected<void, AppError> archive_conflict_copy(const fs::path& root, std::string_view rel) {
  std::string name = file_name_parts(rel).name;
  // A rel such as "" or "." has no last component to name the archived item by, so a fixed name is
  // used.
  if (name.empty()) name = "conflict.kvq";
  // rel may also be the canonical file or folder: resolve_asset_conflict and resolve_dir_conflict
  // archive the side being replaced through this same call.
  auto archived = archive_library_item(root, rel, name);
  if (archived) return {};
  const QuestionWriteFailure& failed = archived.error();
  switch (failed.step) {
    case WriteStep::folder:
      if (auto made = system_failure_of(failed))
        return io_failure("建归档目录失败：" + checked_failure_reason(*made));
      return std::unexpected(recoded(failed.error, ErrorCoding::plain_io()));
    case WriteStep::write:
      if (auto rename = system_failure_of(failed))
        return io_failure(fmt::format("归档副本失败 {}：{}", path_text(rename->path),
                                      checked_failure_reason(*rename)));
      return std::unexpected(recoded(failed.error, ErrorCoding::plain_io()));
    case WriteStep::path:
    case WriteStep::locked:
    case WriteStep::lint:
    case WriteStep::read:
    case WriteStep::changed:
    case WriteStep::exists:
    case WriteStep::backup:
    case WriteStep::index:
      return std::unexpected(recoded(failed.error, ErrorCoding::plain_io()));
  }
  return std::unexpected(recoded(failed.error, ErrorCoding::plain_io()));  // not reached
}

namespace {

std::expected<void, AppError> resolve_conflict_on(LibIndex& index, std::string_view id,
                                                  std::string_view merged_text) {
  // Held until the function returns, so it covers the read of the old text, the write and the
  // archiving of the copy. It is taken inside the callback of with_loaded_index, that is, after
  // the index; taking the two in the reverse order elsewhere could deadlock.
  auto writing = question_write_lock().lock();
  if (!writing) return std::unexpected(poisoned_write_lock_error(std::move(writing.error())));
  const fs::path& root = index.root;
  auto copy = join_relative_safely(root, id);
  if (!copy) return io_failure(std::move(copy.error()));
  // The canonical path is derived from the id and not taken from the caller, so a merge can only
  // write beside the copy it settles.
  auto canonical_rel = canonical_rel_for_copy(id);
  if (!canonical_rel) return io_failure("非冲突副本 id：" + std::string(id));
  auto canonical = join_relative_safely(root, *canonical_rel);
  if (!canonical) return io_failure(std::move(canonical.error()));
  if (auto ok = guard_all(root, {&*copy, &*canonical}); !ok) return ok;

  // The lint gate runs first of all the checks, before the canonical file is even read.
  if (std::string refused = lint_gate_refusal(
          merged_text, {.form = LintForm::compact, .file = std::string(*canonical_rel)});
      !refused.empty())
    return io_failure("校验失败，拒绝写入：" + refused);

  std::optional<std::string> old_text;
  std::optional<std::string> old_id;
  // What the write expects to find: the text read here, no file, or (for a file that could not
  // be read) whatever is there.
  ExpectedText expected = ExpectedText::absent();
  if (auto bytes = read_file_bytes(*canonical)) {
    const std::string_view body = strip_utf8_bom(*bytes);
    // Bytes that are not UTF-8 leave old_id empty, which skips the id comparison, but they are
    // still kept for the unchanged check. The id is read before the move because body is a view
    // into bytes.
    if (is_valid_utf8(body)) old_id = question_id_of(body);
    old_text = std::move(*bytes);
    expected = ExpectedText::bytes(*old_text);
  } else if (bytes.error() != std::errc::no_such_file_or_directory) {
    log_warn(kLogTarget,
             "[resolve_conflict] 读旧正本失败，本次合并不留历史备份：" + bytes.error().message());
    expected = ExpectedText::anything();
  }
  const std::optional<std::string> merged_id = question_id_of(strip_utf8_bom(merged_text));
  // The ids are compared only when both sides have one: "abc" against "xyz" is refused, while a
  // missing id on either side passes this check.
  if (old_id && merged_id && *old_id != *merged_id)
    return std::unexpected(known_code_error(
        "E-FILE-MISSINGID",
        fmt::format("合并结果的 META id 是 `{}`，与正本原 id `{}` "
                    "不一致；改名应走「另存」流程，冲突合并只解决同一道题的内容分歧",
                    *merged_id, *old_id)));

  // The replaced text is kept before anything is overwritten; the ids are equal when both are
  // present, so the backup goes under the merged text's id.
  ReplaceOptions options;
  if (old_text) {
    if (auto qid = question_id_of(merged_text)) {
      options.backup = BackupPolicy::best_effort;
      options.backup_id = std::move(*qid);
    }
  }
  // expected carries what was read above into the write, so a file changed in between makes the
  // write fail instead of being overwritten.
  auto written =
      replace_question_if_unchanged(QuestionFile{root, *canonical, *canonical_rel}, merged_text,
                                    expected, options, IndexUpdate::into(index));
  // Under best_effort a failed backup is reported inside a successful result, so it is logged here
  // and the merge goes on.
  if (written && written->backup_failure)
    log_warn(kLogTarget,
             "[resolve_conflict] 备份旧正本失败，继续写入合并结果：" + *written->backup_failure);
  if (!written) {
    const QuestionWriteFailure& failed = written.error();
    // The file by the library-relative name the other doors give.
    const std::string words = fmt::format("写正本失败 {}：", *canonical_rel);
    switch (failed.step) {
      case WriteStep::index:
        return io_failure(format_reindex_failure(*canonical_rel, app_error_detail(failed.error)));
      case WriteStep::path:
        return std::unexpected(recoded(failed.error, ErrorCoding::plain_io()));
      case WriteStep::locked:
        // Another writer's hold is no failure of the disk: the lock's own code.
        return std::unexpected(recoded(failed.error, ErrorCoding::kept(), words));
      case WriteStep::folder:
      case WriteStep::lint:
      case WriteStep::read:
      case WriteStep::changed:
      case WriteStep::exists:
      case WriteStep::backup:
      case WriteStep::write:
        return std::unexpected(recoded(failed.error, ErrorCoding::plain_io(), words));
    }
    return std::unexpected(recoded(failed.error, ErrorCoding::plain_io(), words));  // not reached
  }
  // Reached only once the merged text is written; an error from here therefore concerns the
  // archiving, with the canonical file already changed.
  return archive_conflict_copy(root, id);
}

}  // namespace

std::expected<void, AppError> resolve_conflict(SearchState& state, std::string_view id,
                                               std::string_view merged_text) {
  return with_loaded_index(
      state, [&](LibIndex& index) { return resolve_conflict_on(index, id, merged_text); });
}

std::expected<void, AppError> discard_conflict_copy(SearchState& state, std::string_view id) {
  return with_loaded_index(state,
                           [&](LibIndex& index) { return archive_conflict_copy(index.root, id); });
}

std::expected<void, AppError> resolve_asset_conflict(SearchState& state, std::string_view id,
                                                     std::string_view keep) {
  return with_loaded_index(state, [&](LibIndex& index) -> std::expected<void, AppError> {
    const fs::path& root = index.root;
    auto copy = join_relative_safely(root, id);
    if (!copy) return io_failure(std::move(copy.error()));
    // "mine" leaves the canonical file as it is, so its name is not worked out and it need not
    // exist.
    if (keep == "mine") return archive_conflict_copy(root, id);
    if (keep != "theirs")
      return io_failure("未知 keep 选项（应为 mine/theirs）：" + std::string(keep));
    auto canonical_rel = canonical_rel_for_asset_copy(id);
    if (!canonical_rel) return io_failure("非素材冲突副本 id：" + std::string(id));
    auto canonical = join_relative_safely(root, *canonical_rel);
    if (!canonical) return io_failure(std::move(canonical.error()));
    // Both ends are checked before the archive step, so a linked copy is refused while the
    // canonical file is still in place.
    if (auto ok = guard_all(root, {&*copy, &*canonical}); !ok) return ok;
    std::error_code ec;
    const fs::file_status st = fs::status(*canonical, ec);
    if (!ec && fs::exists(st)) {
      // The old file is archived first because adopt_copy would replace it; a failed archive stops
      // the action before the copy moves. A missing canonical file leaves nothing to archive.
      if (auto archived = archive_conflict_copy(root, *canonical_rel); !archived) return archived;
    }
    // A media file is adopted without passing the index on, unlike the folder in
    // resolve_dir_conflict, whose question the index has to follow.
    return adopt_copy(root, id, *copy, *canonical_rel, *canonical,
                      IndexUpdate::deferred_to_caller());
  });
}

std::expected<void, AppError> resolve_dir_conflict(SearchState& state, std::string_view id,
                                                   std::string_view keep) {
  return with_loaded_index(state, [&](LibIndex& index) -> std::expected<void, AppError> {
    const fs::path& root = index.root;
    auto copy = join_relative_safely(root, id);
    if (!copy) return io_failure(std::move(copy.error()));
    const std::string name = copy->filename().string();
    // For "abc (conflict).q" the folder id is "abc (conflict)" and the base "abc", which must
    // equal the META id inside the folder before the copy is adopted. A name that is not UTF-8
    // leaves base empty and is refused.
    std::optional<std::string> base;
    const std::optional<std::string_view> folder_id = question_folder_id(name);
    if (folder_id && is_valid_utf8(name)) base = conflict_copy_base_name(*folder_id);
    if (!base) return io_failure("非目录级冲突副本 id：" + std::string(id));
    std::string canonical_rel = rel_path_with_slashes(root, copy->parent_path());
    // A copy at the top of the library has an empty parent, so the slash is added only for deeper
    // ones: "items/abc (conflict).q" gives "items/abc.q".
    if (!canonical_rel.empty()) canonical_rel += "/";
    canonical_rel += question_folder_name(*base);

    if (keep == "canonical") return archive_conflict_copy(root, id);
    if (keep != "copy")
      return io_failure("未知 keep 选项（应为 canonical/copy）：" + std::string(keep));

    auto canonical = join_relative_safely(root, canonical_rel);
    if (!canonical) return io_failure(std::move(canonical.error()));
    // Guarding source.kvq also covers the folder it lies in, since the check looks for links on
    // the whole way to it.
    const fs::path copy_source = *copy / kQuestionSourceName;
    if (auto ok = guard_all(root, {&copy_source, &*canonical}); !ok) return ok;
    auto copy_text = read_to_string_checked(root, copy_source);
    if (!copy_text)
      return io_failure("副本目录缺 source.kvq，无法验证题目身份：" + copy_text.error().message);
    const std::optional<std::string> copy_id = question_id_of(*copy_text);
    // An empty optional compares unequal to any text, so a copy without an id is refused as well
    // as one with another id.
    if (copy_id != *base)
      return std::unexpected(known_code_error(
          "E-FILE-MISSINGID", fmt::format("副本 source.kvq 的 META id 是 `{}`，与正本 qid `{}` "
                                          "不一致；目录级冲突只采纳同一道题的副本",
                                          copy_id ? std::string_view(*copy_id) : kAbsent, *base)));

    std::error_code ec;
    // The refusals by name, link and id lie above this point, so nothing has been moved when one
    // of them is returned.
    if (fs::exists(*canonical, ec) && !ec) {
      if (auto archived = archive_conflict_copy(root, canonical_rel); !archived) return archived;
    }
    // Passes the live index so that it follows the question to its canonical folder.
    return adopt_copy(root, id, *copy, canonical_rel, *canonical, IndexUpdate::into(index));
  });
}

}  // namespace kovrin::app
