/*
 * Runs each file operation in the same order: the link check first, then the system call, with
 * either failure returned as a value and not thrown. The operations that change files share two
 * helpers, one wrapping the check's refusal and one wrapping an errno, and two functions turn the
 * resulting failure into text. Reading has its own error type, because its callers need to tell a
 * missing file from other failures, so it calls the check directly.
 */
#include "app/safe_fs/checked_ops.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "app/safe_fs/symlink_check.hpp"
#include "base/file_door.hpp"
#include "base/os.hpp"
#include "base/text.hpp"
#include "base/unique_fd.hpp"

namespace kovrin::app {

namespace fs = std::filesystem;

namespace {

// Takes a plain errno value. The generic category lets callers compare the code with std::errc;
// the refusal stays empty because the check had passed.
std::unexpected<CheckedFailure> failed(CheckedStep step, int err, const fs::path& path) {
  return std::unexpected(
      CheckedFailure{step, std::error_code(err, std::generic_category()), {}, path});
}

// The check of `path`, as the failure of a checked operation.
std::expected<void, CheckedFailure> guard(const fs::path& root, const fs::path& path) {
  // The code stays empty for a refusal, so the step is what tells it from a system error.
  if (auto ok = ensure_no_symlink_in_path(root, path); !ok)
    return std::unexpected(CheckedFailure{CheckedStep::guard, {}, std::move(ok.error()), path});
  return {};
}

// The words end in a colon, ready for the reason to follow. The check's refusal is a full message
// already and gets none.
std::string_view step_words(CheckedStep step) {
  switch (step) {
    case CheckedStep::guard:
      return "";
    case CheckedStep::rename:
      return "重命名失败：";
    case CheckedStep::write:
      return "写文件失败：";
    case CheckedStep::remove_dir:
      return "删除目录失败：";
    case CheckedStep::remove_file:
      return "删除文件失败：";
    case CheckedStep::create_dir:
      return "创建目录失败：";
    case CheckedStep::remove_tree:
      return "删除目录树失败：";
  }
  return "";  // not reached: every step is named above
}

}  // namespace

// The step decides, not the code: a refusal's empty code would give the text of a success.
std::string checked_failure_reason(const CheckedFailure& failure) {
  if (failure.step == CheckedStep::guard) return failure.refusal;
  return failure.code.message();
}

std::string checked_failure_text(const CheckedFailure& failure) {
  return std::string(step_words(failure.step)) + checked_failure_reason(failure);
}

std::expected<void, CheckedFailure> rename_checked(const fs::path& root, const fs::path& from,
                                                   const fs::path& to) {
  // Both ends are checked before anything moves. If both are bad, the source is the one reported.
  if (auto ok = guard(root, from); !ok) return ok;
  if (auto ok = guard(root, to); !ok) return ok;
  if (std::rename(from.c_str(), to.c_str()) != 0) return failed(CheckedStep::rename, errno, from);
  return {};
}

std::expected<void, CheckedFailure> write_file_checked(const fs::path& root, const fs::path& path,
                                                       std::string_view bytes) {
  if (auto ok = guard(root, path); !ok) return ok;
  // O_NOFOLLOW: a link put at the last component after the check is not written through.
  UniqueFd fd(open_fd(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, {}, 0644));
  // A link at the last component makes the open fail, and that is reported as a write failure, not
  // as a refusal.
  if (!fd) return failed(CheckedStep::write, errno, path);
  // The open has already emptied the file, so an error from here on can leave it short, with the
  // old content gone.
  const int err = write_all(fd.get(), bytes);
  // Closed before either result is looked at, because some file systems report a failed write only
  // on close. If both fail, the write error wins as the earlier one.
  const int closed = fd.close();
  if (err != 0) return failed(CheckedStep::write, err, path);
  if (closed != 0) return failed(CheckedStep::write, closed, path);
  return {};
}

std::expected<void, CheckedFailure> remove_dir_checked(const fs::path& root, const fs::path& path) {
  if (auto ok = guard(root, path); !ok) return ok;
  // rmdir refuses a folder that still has entries, so nothing is deleted recursively.
  if (::rmdir(path.c_str()) != 0) return failed(CheckedStep::remove_dir, errno, path);
  return {};
}

std::expected<void, CheckedFailure> remove_file_checked(const fs::path& root,
                                                        const fs::path& path) {
  if (auto ok = guard(root, path); !ok) return ok;
  // A file that is already gone counts as a failure; callers that accept this must look at the
  // code.
  if (::unlink(path.c_str()) != 0) return failed(CheckedStep::remove_file, errno, path);
  return {};
}

std::expected<void, CheckedFailure> create_dir_all_checked(const fs::path& root,
                                                           const fs::path& path) {
  if (auto ok = guard(root, path); !ok) return ok;
  std::error_code ec;
  // The overload with an error code does not throw. Parents made before a failure stay.
  fs::create_directories(path, ec);
  // The errno's own text, whichever category the library gave it.
  if (ec) return failed(CheckedStep::create_dir, ec.value(), path);
  return {};
}

std::expected<std::string, CheckedReadError> read_to_string_checked(const fs::path& root,
                                                                    const fs::path& path) {
  // A refusal is of kind `other`, so a caller that treats `not_found` as "no file yet" does not
  // take it for one.
  if (auto ok = ensure_no_symlink_in_path(root, path); !ok)
    return std::unexpected(CheckedReadError{CheckedReadError::Kind::other, ok.error()});
  auto opened = open_file(path, O_RDONLY | O_NOFOLLOW);
  if (!opened) {
    const FileOpenError& e = opened.error();
    // A database refused (one of the index's files under a question's name) says so, without a
    // path of this computer (the caller names the file); the other failures keep the system's
    // words.
    if (e.kind == FileOpenError::Kind::database)
      return std::unexpected(CheckedReadError{CheckedReadError::Kind::other, e.code().message()});
    // Without an errno the text would speak of success, so a general error number takes its place.
    const int err = e.err != 0 ? e.err : EINVAL;
    return std::unexpected(CheckedReadError{
        err == ENOENT ? CheckedReadError::Kind::not_found : CheckedReadError::Kind::other,
        errno_text(err)});
  }
  UniqueFd fd = std::move(*opened);
  std::string text;
  char buf[65536];
  while (true) {
    // A read may return fewer bytes than asked for; only 0 means the end.
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the call before any byte was read, so it is simply repeated.
      if (errno == EINTR) continue;
      return std::unexpected(CheckedReadError{CheckedReadError::Kind::other, errno_text(errno)});
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  fd.reset();
  // Checked once over the whole text, since a chunk may cut a character: a three-byte one starting
  // at offset 65535 has one byte in the first chunk and two in the next.
  if (!is_valid_utf8(text))
    return std::unexpected(CheckedReadError{CheckedReadError::Kind::invalid_data,
                                            "stream did not contain valid UTF-8"});
  return text;
}

}  // namespace kovrin::app
