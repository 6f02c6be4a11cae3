#include "app/questions/question_writes.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "app/index/deleted_files.hpp"
#include "app/index/storage.hpp"
#include "app/questions/new_question.hpp"
#include "app/questions/question_leftovers.hpp"
#include "app/questions/question_lock.hpp"
#include "app/questions/questions_internal.hpp"
#include "app/questions/save_source.hpp"
#include "app/safe_fs/checked_ops.hpp"
#include "app/safe_fs/path_guard.hpp"
#include "app/safe_fs/symlink_check.hpp"
#include "base/atomic_file.hpp"
#include "base/os.hpp"
#include "base/text.hpp"
#include "base/unique_fd.hpp"
#include "src/question_files.hpp"

namespace kovrin::app {
namespace {

namespace fs = std::filesystem;

QuestionWriteFailure failure(WriteStep step, std::string text, std::error_code code = {}) {
  return internal::write_failure(step, std::move(text), code);
}

std::unexpected<QuestionWriteFailure> fail(WriteStep step, std::string text,
                                           std::error_code code = {}) {
  return std::unexpected(failure(step, std::move(text), code));
}

std::unexpected<QuestionWriteFailure> checked_failed(WriteStep step, CheckedFailure checked) {
  return std::unexpected(internal::checked_write_failure(step, std::move(checked)));
}

// The lock of the files a write is about to change, or why it was not had (nothing changed).
std::unexpected<QuestionWriteFailure> lock_failed(QuestionLockFailure f) {
  return std::unexpected(internal::lock_failure(std::move(f)));
}

std::unexpected<QuestionWriteFailure> index_failed(const IndexError& e) {
  return std::unexpected(internal::index_write_failure(e));
}

std::string lost_race_text(const QuestionFile& file) {
  return fmt::format("{} 在读取后已被改动，未覆盖", file.rel);
}

using internal::exists_no_follow;
using internal::remove_quietly;

std::expected<bool, IndexError> index_text(LibIndex& index, const QuestionFile& file,
                                           std::string_view text) {
  std::vector<std::string> texts;
  push_if_question_source(text, texts);
  return reindex_file(index, file.path, file.rel, text, texts);
}

}  // namespace

QuestionWriteFailure internal::write_failure(WriteStep step, std::string text,
                                             std::error_code code) {
  std::string error_code = "E-CMD-IO";
  switch (step) {
    case WriteStep::lint:
      error_code = "E-FILE-LINT";
      break;
    case WriteStep::changed:
    case WriteStep::exists:
      error_code = "E-FILE-CONFLICT";
      break;
    case WriteStep::write:
      if (code) error_code = write_failure_code(code);
      break;
    case WriteStep::locked:
      error_code = "E-FILE-LOCKED";
      break;
    case WriteStep::path:
    case WriteStep::folder:
    case WriteStep::read:
    case WriteStep::backup:
    case WriteStep::index:
      break;
  }
  return QuestionWriteFailure{step, known_code_error(error_code, std::move(text)), code};
}

QuestionWriteFailure internal::checked_write_failure(WriteStep step, CheckedFailure checked) {
  QuestionWriteFailure f = write_failure(step, checked_failure_text(checked), checked.code);
  f.checked = std::move(checked);
  return f;
}

namespace {

std::string_view lock_failure_code(const QuestionLockFailure& f) {
  if (f.busy) return "E-FILE-LOCKED";
  if (f.code == std::errc::no_space_on_device || f.code.value() == EDQUOT) return "E-FILE-DISKFULL";
  return "E-FILE-WRITE";
}

}  // namespace

QuestionWriteFailure internal::lock_failure(QuestionLockFailure f) {
  const WriteStep step = f.busy ? WriteStep::locked : WriteStep::write;
  AppError error = known_code_error(lock_failure_code(f), std::move(f.text));
  return QuestionWriteFailure{step, std::move(error), f.code};
}

AppError internal::lock_refusal(const QuestionLockFailure& f, std::string_view rel) {
  return known_code_error(lock_failure_code(f), fmt::format("写 {} 失败：{}", rel, f.text));
}

QuestionWriteFailure internal::index_write_failure(const IndexError& e) {
  QuestionWriteFailure f = write_failure(WriteStep::index, e.message);
  f.index_locked = e.locked;
  if (e.locked) f.error = known_code_error("E-FILE-LOCKED", e.message);
  return f;
}

std::optional<QuestionWriteFailure> internal::compare_expected(
    const QuestionFile& file, const ExpectedText& expected, std::optional<std::string>& current) {
  return judge_expected(file, expected, read_file_bytes(file.path), current);
}

std::optional<QuestionWriteFailure> internal::judge_expected(
    const QuestionFile& file, const ExpectedText& expected,
    std::expected<std::string, std::error_code> bytes, std::optional<std::string>& current) {
  if (!bytes) return failure(WriteStep::read, bytes.error().message(), bytes.error());
  if (expected.text_only) {
    if (auto fault = find_utf8_fault(*bytes))
      return failure(WriteStep::read, utf8_fault_text(*fault));
  }
  current = std::move(*bytes);
  if (expected.kind == ExpectedText::Kind::anything) return std::nullopt;
  std::string found = expected.hash ? expected.hash(*current) : std::string();
  const bool same = expected.hash ? found == expected.value : *current == expected.value;
  if (same) return std::nullopt;
  QuestionWriteFailure f = failure(WriteStep::changed, lost_race_text(file));
  f.found_hash = std::move(found);
  return f;
}

std::optional<QuestionWriteFailure> internal::confirm_compare(QuestionLock& held,
                                                              const QuestionFile& file,
                                                              const ExpectedText& expected) {
  for (;;) {
    auto sure = held.confirm();
    if (!sure) return internal::lock_failure(std::move(sure.error()));
    if (*sure == LockConfirmation::still_held || expected.kind == ExpectedText::Kind::anything)
      return std::nullopt;
    if (expected.kind == ExpectedText::Kind::absent) {
      if (exists_no_follow(file.path)) return failure(WriteStep::exists, lost_race_text(file));
      continue;
    }
    std::optional<std::string> current;
    if (auto refused = internal::compare_expected(file, expected, current)) return refused;
  }
}

std::expected<QuestionFileHold, QuestionWriteFailure> internal::hold_compare(
    const QuestionFile& file, const ExpectedText& expected) {
  auto hold = hold_question_file(file.path, file.rel);
  if (!hold) return std::unexpected(internal::lock_failure(std::move(hold.error())));
  if (expected.kind == ExpectedText::Kind::anything) return std::move(*hold);
  std::optional<std::string> current;
  if (auto refused = internal::judge_expected(file, expected, hold->read(), current))
    return std::unexpected(std::move(*refused));
  return std::move(*hold);
}

QuestionFile question_file(const fs::path& root, std::string_view id) {
  return QuestionFile{root, question_source(root, id), question_source_rel(id)};
}

std::expected<QuestionFile, std::string> question_file_at(const fs::path& root,
                                                          std::string_view rel) {
  auto joined = join_relative_safely(root, rel);
  if (!joined) return std::unexpected(std::move(joined.error()));
  return QuestionFile{root, std::move(*joined), std::string(rel)};
}

namespace internal {

std::function<void(const fs::path&)>& partial_write_probe() {
  static std::function<void(const fs::path&)> probe;
  return probe;
}

std::function<void(ReplaceWindow, const fs::path&)>& replace_window_probe() {
  static std::function<void(ReplaceWindow, const fs::path&)> probe;
  return probe;
}

}  // namespace internal

namespace {

void stop_in_window(internal::ReplaceWindow window, const fs::path& path) {
  if (internal::replace_window_probe()) internal::replace_window_probe()(window, path);
}

// Confirms `held` before a rename that never replaces anything: taken again on the lock file the
// path names now, as often as that changes, with nothing to compare again (the rename refuses a
// file that came meanwhile). Nothing, or the lock's failure.
std::optional<QuestionWriteFailure> confirm_lock(QuestionLock& held) {
  for (;;) {
    auto sure = held.confirm();
    if (!sure) return internal::lock_failure(std::move(sure.error()));
    if (*sure == LockConfirmation::still_held) return std::nullopt;
  }
}

}  // namespace

std::expected<ReplacedQuestion, QuestionWriteFailure> replace_question_if_unchanged(
    const QuestionFile& file, std::string_view text, const ExpectedText& expected,
    const ReplaceOptions& options, IndexUpdate index) {
  if (auto ok = ensure_no_symlink_in_path(file.root, file.path); !ok)
    return fail(WriteStep::path, std::move(ok.error()));
  if (options.lint) {
    if (std::string refused = lint_gate_refusal(text, *options.lint); !refused.empty())
      return fail(WriteStep::lint, std::move(refused));
  }

  // The new text is on disk before the lock is taken, so that the span another writer waits
  // for is the compare, the backup and the rename alone.
  auto temp = write_temp_beside(file.path, text);
  if (!temp) return fail(WriteStep::write, temp.error().message(), temp.error());
  auto drop_temp = [&] { remove_quietly(*temp); };

  // From the compare to the rename (and a put-back after a failed index update) no other
  // writer, of this process or another, changes the file: the compare is true at the rename.
  auto held = lock_question_files(file.root, {file.rel});
  if (!held) {
    drop_temp();
    return lock_failed(std::move(held.error()));
  }

  std::optional<std::string> current;
  if (expected.kind == ExpectedText::Kind::absent) {
    if (exists_no_follow(file.path)) {
      drop_temp();
      return fail(WriteStep::exists, lost_race_text(file));
    }
  } else if (auto refused = internal::compare_expected(file, expected, current)) {
    // A caller that could not read the file replaces it all the same, without a backup.
    if (expected.kind != ExpectedText::Kind::anything) {
      drop_temp();
      return std::unexpected(std::move(*refused));
    }
    current.reset();
  }

  // The replaced text is whole in its backup before the new text takes the file's name; a write
  // that does not go through takes the backup away again (the file still holds that text), and
  // pruning waits for the rename.
  ReplacedQuestion out;
  if (current && options.backup != BackupPolicy::none) {
    auto kept = keep_question_backup(file.root, options.backup_id, *current);
    if (kept) {
      out.backup_path = std::move(*kept);
    } else if (options.backup == BackupPolicy::required) {
      drop_temp();
      return fail(WriteStep::backup, std::move(kept.error().message));
    } else {
      out.backup_failure = std::move(kept.error().message);
    }
  }
  auto drop_backup = [&] {
    if (out.backup_path) remove_quietly(*out.backup_path);
  };

  stop_in_window(internal::ReplaceWindow::renaming, file.path);
  if (auto refused = internal::confirm_compare(*held, file, expected)) {
    drop_temp();
    drop_backup();
    return std::unexpected(std::move(*refused));
  }
  stop_in_window(internal::ReplaceWindow::confirmed, file.path);
  if (expected.kind == ExpectedText::Kind::absent) {
    auto named = rename_no_replace(*temp, file.path);
    if (!named) {
      drop_temp();
      if (named.error() == std::errc::file_exists)
        return fail(WriteStep::exists, lost_race_text(file), named.error());
      return fail(WriteStep::write, named.error().message(), named.error());
    }
    (void)fsync_folder(file.path.parent_path());
  } else {
    // What the file holds under its own hold is what the rename replaces: another writer that
    // came between the confirmation and now is seen, one that comes now waits.
    auto file_held = internal::hold_compare(file, expected);
    if (!file_held) {
      drop_temp();
      drop_backup();
      return std::unexpected(std::move(file_held.error()));
    }
    stop_in_window(internal::ReplaceWindow::held, file.path);
    if (auto replaced = replace_file(*temp, file.path); !replaced) {
      drop_temp();
      drop_backup();
      return fail(WriteStep::write, replaced.error().message(), replaced.error());
    }
  }
  // A pruning that fails leaves more backups than are kept, and the write stands.
  if (out.backup_path) (void)prune_question_backups(file.root, options.backup_id, *out.backup_path);

  LibIndex* target = index.index();
  if (!target) return out;
  auto indexed = index_text(*target, file, text);
  if (!indexed) {
    if (options.put_back_on_index_failure && current) {
      // The replaced bytes are flushed beside the file before the lock is confirmed, so that only
      // the rename follows the confirmation, as for the write itself.
      auto back = write_temp_beside(file.path, *current);
      stop_in_window(internal::ReplaceWindow::putting_back, file.path);
      // What this write put there is what the put-back replaces: never another writer's text.
      const ExpectedText written = ExpectedText::bytes(std::string(text));
      if (back && !internal::confirm_compare(*held, file, written)) {
        stop_in_window(internal::ReplaceWindow::confirmed, file.path);
        if (auto file_held = internal::hold_compare(file, written)) {
          stop_in_window(internal::ReplaceWindow::held, file.path);
          if (replace_file(*back, file.path)) {
            (void)index_text(*target, file, lossy_utf8(*current));
            back->clear();
          }
        }
      }
      if (back) remove_quietly(*back);
    }
    return index_failed(indexed.error());
  }
  out.reindexed = *indexed;
  return out;
}

std::expected<void, QuestionWriteFailure> create_question_file(const QuestionFile& file,
                                                               std::string_view text,
                                                               IndexUpdate index) {
  const fs::path folder = file.path.parent_path();
  const bool folder_was_there = exists_no_follow(folder);
  if (auto made = create_dir_all_checked(file.root, folder); !made)
    return checked_failed(WriteStep::folder, std::move(made.error()));
  if (auto ok = ensure_no_symlink_in_path(file.root, file.path); !ok)
    return fail(WriteStep::path, std::move(ok.error()));
  // What a failed write made goes again: a question folder this call made is removed while it
  // is still empty.
  auto drop_new_folder = [&] {
    if (!folder_was_there) ::rmdir(folder.c_str());
  };
  const std::error_code taken = std::make_error_code(std::errc::file_exists);
  if (exists_no_follow(file.path)) return fail(WriteStep::exists, taken.message(), taken);
  // The text is whole and flushed under a temporary name before it takes the file's name, so
  // that a writer killed, or a disk that fills, never leaves the file cut or empty; and before
  // the lock, so that only the rename follows the lock's confirmation. Temporary files of killed
  // writers in the folder are swept first.
  clear_dead_writes_in(folder);
  const fs::path temp = temp_path_beside(file.path);
  UniqueFd fd(open_fd(temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, {}, 0644));
  if (!fd) {
    const std::error_code ec(errno, std::generic_category());
    drop_new_folder();
    return fail(WriteStep::write, ec.message(), ec);
  }
  const std::size_t half = text.size() / 2;
  int err = write_all(fd.get(), text.substr(0, half));
  if (err == 0 && internal::partial_write_probe()) internal::partial_write_probe()(temp);
  if (err == 0) err = write_all(fd.get(), text.substr(half));
  if (err == 0 && ::fsync(fd.get()) != 0) err = errno;
  if (const int closed = fd.close(); closed != 0 && err == 0) err = closed;
  if (err != 0) {
    const std::error_code ec(err, std::generic_category());
    remove_quietly(temp);
    drop_new_folder();
    return fail(WriteStep::write, ec.message(), ec);
  }
  auto held = lock_question_files(file.root, {file.rel});
  if (!held) {
    remove_quietly(temp);
    drop_new_folder();
    return lock_failed(std::move(held.error()));
  }
  if (auto refused = confirm_lock(*held)) {
    remove_quietly(temp);
    drop_new_folder();
    return std::unexpected(std::move(*refused));
  }
  if (auto named = rename_no_replace(temp, file.path); !named) {
    remove_quietly(temp);
    if (named.error() == std::errc::file_exists)
      return fail(WriteStep::exists, named.error().message(), named.error());
    drop_new_folder();
    return fail(WriteStep::write, named.error().message(), named.error());
  }
  (void)fsync_folder(folder);
  if (!folder_was_there) (void)fsync_folder(folder.parent_path());
  if (LibIndex* target = index.index()) {
    if (auto indexed = index_text(*target, file, text); !indexed)
      return index_failed(indexed.error());
  }
  return {};
}

std::expected<void, QuestionWriteFailure> restore_question_file(const QuestionFile& file,
                                                                std::string_view text,
                                                                IndexUpdate index) {
  if (auto ok = ensure_no_symlink_in_path(file.root, file.path); !ok)
    return fail(WriteStep::path, std::move(ok.error()));
  std::error_code ec;
  fs::create_directories(file.path.parent_path(), ec);
  if (ec) return fail(WriteStep::folder, ec.message(), ec);
  // Written and flushed before the lock, so that only the rename follows its confirmation.
  auto temp = write_temp_beside(file.path, text);
  if (!temp) return fail(WriteStep::write, temp.error().message(), temp.error());
  auto held = lock_question_files(file.root, {file.rel});
  if (!held) {
    remove_quietly(*temp);
    return lock_failed(std::move(held.error()));
  }
  if (auto refused = confirm_lock(*held)) {
    remove_quietly(*temp);
    return std::unexpected(std::move(*refused));
  }
  if (auto named = rename_no_replace(*temp, file.path); !named) {
    remove_quietly(*temp);
    if (named.error() == std::errc::file_exists)
      return fail(WriteStep::exists, named.error().message(), named.error());
    return fail(WriteStep::write, named.error().message(), named.error());
  }
  (void)fsync_folder(file.path.parent_path());
  if (LibIndex* target = index.index()) {
    if (auto live = unmark_file_deleted(*target, file.rel); !live)
      return index_failed(live.error());
  }
  return {};
}

std::expected<Removal, QuestionWriteFailure> remove_question_if_unchanged(
    const QuestionFile& file, const ExpectedText& expected, IndexUpdate index) {
  auto held = lock_question_files(file.root, {file.rel});
  if (!held) return lock_failed(std::move(held.error()));
  // Compared again whenever the lock had to be taken again before the removal.
  for (bool sure = false; !sure;) {
    auto text = read_to_string_checked(file.root, file.path);
    if (!text) {
      if (text.error().kind == CheckedReadError::Kind::not_found) return Removal::absent;
      return fail(WriteStep::read, std::move(text.error().message));
    }
    if (expected.kind == ExpectedText::Kind::absent) return Removal::changed;
    if (expected.kind == ExpectedText::Kind::matching) {
      const bool same =
          expected.hash ? expected.hash(*text) == expected.value : *text == expected.value;
      if (!same) return Removal::changed;
    }
    stop_in_window(internal::ReplaceWindow::renaming, file.path);
    auto confirmed = held->confirm();
    if (!confirmed) return lock_failed(std::move(confirmed.error()));
    sure = *confirmed == LockConfirmation::still_held;
  }
  stop_in_window(internal::ReplaceWindow::confirmed, file.path);
  {
    // What the file holds under its own hold is what goes.
    auto file_held = hold_question_file(file.path, file.rel);
    if (!file_held) return lock_failed(std::move(file_held.error()));
    auto text = file_held->read();
    if (!text) {
      if (text.error() == std::errc::no_such_file_or_directory) return Removal::absent;
      return fail(WriteStep::read, text.error().message(), text.error());
    }
    if (expected.kind == ExpectedText::Kind::matching) {
      const bool same =
          expected.hash ? expected.hash(*text) == expected.value : *text == expected.value;
      if (!same) return Removal::changed;
    }
    stop_in_window(internal::ReplaceWindow::held, file.path);
    if (auto removed = remove_file_checked(file.root, file.path); !removed)
      return checked_failed(WriteStep::write, std::move(removed.error()));
  }
  (void)remove_dir_checked(file.root, file.path.parent_path());  // only an emptied folder goes
  if (LibIndex* target = index.index()) {
    if (auto purged = purge_file_from_index(*target, file.rel); !purged)
      return index_failed(purged.error());
  }
  return Removal::removed;
}

std::expected<void, QuestionWriteFailure> move_question_folder(const fs::path& root,
                                                               std::string_view from_id,
                                                               std::string_view to_id,
                                                               IndexUpdate index) {
  auto held = lock_question_files(root, {question_source_rel(from_id), question_source_rel(to_id)});
  if (!held) return lock_failed(std::move(held.error()));
  if (auto moved = rename_checked(root, question_dir(root, from_id), question_dir(root, to_id));
      !moved)
    return checked_failed(WriteStep::write, std::move(moved.error()));
  LibIndex* target = index.index();
  if (!target) return {};
  if (auto purged = purge_file_from_index(*target, question_source_rel(from_id)); !purged)
    return index_failed(purged.error());
  const QuestionFile moved = question_file(root, to_id);
  auto text = read_file_bytes(moved.path);
  if (!text) {
    if (text.error() == std::errc::no_such_file_or_directory) return {};
    return fail(WriteStep::index, text.error().message(), text.error());
  }
  if (auto indexed = index_text(*target, moved, *text); !indexed)
    return index_failed(indexed.error());
  return {};
}

}  // namespace kovrin::app
