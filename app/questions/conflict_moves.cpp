/*
 * Moves library items by rename, in a fixed order: the paths are joined under the root, the locks
 * are taken, and the rename runs while they are held. Archiving first makes the archive folder and
 * builds a numbered target name. Putting a copy in place locks both names, then lets go before it
 * reads the moved source and updates the index. The calls share only the archive counter.
 */
#include "app/questions/conflict_moves.hpp"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

#include "app/questions/new_question.hpp"
#include "app/questions/question_lock.hpp"
#include "app/questions/questions_internal.hpp"
#include "app/safe_fs/checked_ops.hpp"
#include "app/safe_fs/path_guard.hpp"
#include "src/question_files.hpp"

namespace kovrin::app {
namespace {

namespace fs = std::filesystem;
using internal::write_failure;

// Atomic, so two threads archiving the same name in the same millisecond still get different
// targets.
std::atomic<std::uint64_t> g_archive_sequence{0};

std::uint64_t now_millis() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  // A negative count cast to unsigned would wrap to a huge number.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Looks at the last path component alone, not at the disk: "items/a.q" is tested as "a.q", and a
// path without a slash as a whole.
bool is_question_folder(std::string_view rel) {
  const std::size_t slash = rel.find_last_of('/');
  const std::string_view name = slash == std::string_view::npos ? rel : rel.substr(slash + 1);
  return question_folder_id(name).has_value();
}

// The question file whose write lock covers the item at `rel`: a question folder's source, or
// the file itself.
std::string locked_file_of(std::string_view rel) {
  std::string out(rel);
  if (is_question_folder(rel)) out += "/" + std::string(kQuestionSourceName);
  return out;
}

std::unexpected<QuestionWriteFailure> fail(WriteStep step, std::string text) {
  return std::unexpected(write_failure(step, std::move(text)));
}

std::unexpected<QuestionWriteFailure> checked_failed(WriteStep step, CheckedFailure checked) {
  return std::unexpected(internal::checked_write_failure(step, std::move(checked)));
}

}  // namespace

fs::path conflict_archive_dir(const fs::path& root) { return root / ".index" / "conflicts"; }

std::expected<fs::path, QuestionWriteFailure> archive_library_item(const fs::path& root,
                                                                   std::string_view rel,
                                                                   std::string_view name) {
  auto source = join_relative_safely(root, rel);
  if (!source) return fail(WriteStep::path, std::move(source.error()));
  const fs::path archive = conflict_archive_dir(root);
  if (auto made = create_dir_all_checked(root, archive); !made)
    return checked_failed(WriteStep::folder, std::move(made.error()));
  const std::uint64_t ms = now_millis();
  // Taken before the lock, so a refused lock or rename uses up its number and leaves a gap. With
  // ms 5000, n 2 and name "a.q" the target is "5000-2-a.q".
  const std::uint64_t n = g_archive_sequence.fetch_add(1);
  const fs::path target = archive / fmt::format("{}-{}-{}", ms, n, name);
  auto held = lock_question_files(root, {locked_file_of(rel)});
  if (!held) return std::unexpected(internal::lock_failure(std::move(held.error())));
  if (auto moved = rename_checked(root, *source, target); !moved)
    return checked_failed(WriteStep::write, std::move(moved.error()));
  return target;
}

std::expected<void, QuestionWriteFailure> move_copy_into_place(const fs::path& root,
                                                               std::string_view copy_rel,
                                                               std::string_view canonical_rel,
                                                               IndexUpdate index) {
  auto copy = join_relative_safely(root, copy_rel);
  if (!copy) return fail(WriteStep::path, std::move(copy.error()));
  auto canonical = join_relative_safely(root, canonical_rel);
  if (!canonical) return fail(WriteStep::path, std::move(canonical.error()));
  {
    // One call asks for both names, because the rename empties one and fills the other. The
    // enclosing braces end the hold before the index work.
    auto held =
        lock_question_files(root, {locked_file_of(copy_rel), locked_file_of(canonical_rel)});
    if (!held) return std::unexpected(internal::lock_failure(std::move(held.error())));
    if (auto moved = rename_checked(root, *copy, *canonical); !moved)
      return checked_failed(WriteStep::write, std::move(moved.error()));
  }
  LibIndex* target = index.index();
  // Without an index, or for an item that is not a question folder, the rename is the whole job.
  if (!target || !is_question_folder(canonical_rel)) return {};
  const fs::path source = *canonical / kQuestionSourceName;
  // From here on the rename stands: a read or index failure is returned with the copy already in
  // its new place.
  auto text = read_to_string_checked(root, source);
  if (!text) {
    if (text.error().kind == CheckedReadError::Kind::not_found) return {};
    return fail(WriteStep::read, std::move(text.error().message));
  }
  const std::string file_rel = std::string(canonical_rel) + "/" + std::string(kQuestionSourceName);
  if (auto indexed = reindex_source(*target, source, file_rel, *text); !indexed)
    return std::unexpected(internal::index_write_failure(indexed.error()));
  return {};
}

}  // namespace kovrin::app
