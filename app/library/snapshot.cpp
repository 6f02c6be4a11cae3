/*
 * Packs the question files of a library into a gzipped tar under .index/snapshot and keeps the ten
 * newest archives. libarchive builds the tar and passes its blocks through tar_write_cb to
 * GzipFileWriter, which compresses them and writes to the file descriptor. The archive grows under
 * a temporary name and is renamed only after it is finished, synced and closed. Pruning and the
 * .last-snapshot note come after that. Inner steps return an optional message, where an empty
 * optional means success.
 */
#include "app/library/snapshot.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#include "base/atomic_file.hpp"
#include "base/clock.hpp"
#include "base/file_door.hpp"
#include "base/folder_listing.hpp"
#include "base/log.hpp"
#include "base/os.hpp"
#include "base/text.hpp"
#include "base/unique_fd.hpp"
#include "src/question_files.hpp"

namespace kovrin::app {
namespace fs = std::filesystem;

namespace {

// Serves as deflate's output buffer, as the buffer for reading files and as the tar block size.
constexpr std::size_t kBufferSize = 32 * 1024;
constexpr std::size_t kKeep = 10;
constexpr std::string_view kLogTarget = "kovrin_local_lib::snapshot";

// 20 digits and the 7 characters of ".tar.gz" make 27. Only names of this form are ever pruned, so
// other files in the folder are left alone.
bool is_snapshot_name(std::string_view name) {
  if (name.size() != 27 || !name.ends_with(".tar.gz")) return false;
  return std::all_of(name.begin(), name.begin() + 20, [](char c) { return c >= '0' && c <= '9'; });
}

// 1700000000 gives "00000000001700000000.tar.gz". Twenty digits hold any 64-bit value, and the
// leading zeros make the order of names the order of times, which pruning relies on.
std::string snapshot_name(std::uint64_t seconds) { return fmt::format("{:020}.tar.gz", seconds); }

// A gzip member written to a file descriptor: deflate level 6, and a header with no name,
// time 0, extra flags 0 and operating system 255 ("unknown"), so equal inputs give equal
// archives whatever machine wrote them.
class GzipFileWriter {
 public:
  explicit GzipFileWriter(int fd) : fd_(fd), out_(kBufferSize) {
    // 15 is the largest window, and adding 16 asks zlib for a gzip wrapper in place of the zlib
    // one.
    ok_ = deflateInit2(&z_, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK;
    if (!ok_) {
      error_ = "deflateInit2 failed";
      return;
    }
    // Set before the header step, so that the destructor releases zlib's state even if that step
    // fails.
    initialised_ = true;
    header_ = {};
    header_.os = 255;
    // zlib keeps the pointer and reads the header when output begins, so `header_` must be a
    // member and not a local.
    ok_ = deflateSetHeader(&z_, &header_) == Z_OK;
    if (!ok_) error_ = "deflateSetHeader failed";
  }
  ~GzipFileWriter() {
    if (initialised_) deflateEnd(&z_);
  }
  // A copy would share zlib's internal state, which would then be released twice.
  GzipFileWriter(const GzipFileWriter&) = delete;
  GzipFileWriter& operator=(const GzipFileWriter&) = delete;

  bool write(const void* data, std::size_t n) { return pump(data, n, Z_NO_FLUSH); }
  // Writes the remaining data and the gzip trailer, so it must come after the last write.
  bool finish() { return pump(nullptr, 0, Z_FINISH); }
  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }

 private:
  // Once a call has failed, all later ones return false at once and `error_` keeps the first
  // reason.
  bool pump(const void* data, std::size_t n, int flush) {
    if (!ok_) return false;
    z_.next_in = static_cast<Bytef*>(const_cast<void*>(data));
    z_.avail_in = static_cast<uInt>(n);
    int rc;
    do {
      z_.next_out = reinterpret_cast<Bytef*>(out_.data());
      z_.avail_out = static_cast<uInt>(out_.size());
      rc = deflate(&z_, flush);
      // Other codes are no failure here. If the output buffer was filled exactly, the next round
      // may have nothing to do and gives Z_BUF_ERROR; it leaves the buffer empty and so ends the
      // loop.
      if (rc == Z_STREAM_ERROR) return fail("deflate failed");
      std::size_t have = out_.size() - z_.avail_out;
      if (!write_all(out_.data(), have)) return false;
    } while (z_.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
    return true;
  }
  bool write_all(const char* p, std::size_t n) {
    while (n > 0) {
      // May take fewer bytes than asked, so the loop goes on from where it stopped.
      ssize_t w = ::write(fd_, p, n);
      if (w < 0) {
        if (errno == EINTR) continue;
        return fail(errno_text(errno) + " when writing the archive");
      }
      p += w;
      n -= static_cast<std::size_t>(w);
    }
    return true;
  }
  bool fail(std::string e) {
    ok_ = false;
    error_ = std::move(e);
    return false;
  }

  int fd_;  // the archive's, which its caller owns
  z_stream z_{};
  gz_header header_{};
  std::vector<char> out_;
  bool initialised_ = false;
  bool ok_ = false;
  std::string error_;
};

// Stores the writer's message in the archive, so that archive_error later gives the real cause,
// such as a full disk.
la_ssize_t tar_write_cb(struct archive* a, void* ctx, const void* buf, size_t n) {
  auto* gz = static_cast<GzipFileWriter*>(ctx);
  if (!gz->write(buf, n)) {
    archive_set_error(a, EIO, "%s", gz->error().c_str());
    return -1;
  }
  return static_cast<la_ssize_t>(n);
}

struct ArchiveFree {
  void operator()(struct archive* a) const { archive_write_free(a); }
};
struct EntryFree {
  void operator()(struct archive_entry* e) const { archive_entry_free(e); }
};

// The string is null when libarchive has set no message.
std::string archive_error(struct archive* a) {
  const char* s = archive_error_string(a);
  return s ? s : "archive write failed";
}

// /lib/items/a.q/source.kvq in library /lib becomes items/a.q/source.kvq. A file that is not below
// the library keeps its full path.
std::string entry_name(const fs::path& file, const fs::path& library) {
  fs::path rel = file.lexically_relative(library);
  std::string text = (rel.empty() || *rel.begin() == "..") ? path_text(file) : path_text(rel);
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

// Appends one file: header from the open file's own metadata, then its bytes. A question file
// that is a hard link to a database of the library (or one this process has open) is left out
// unopened: its close would drop the locks of the connections that have it open.
std::optional<std::string> append_file(struct archive* a, const fs::path& file,
                                       const fs::path& library, const std::string& name,
                                       std::vector<char>& buf) {
  const fs::path libraries[] = {library};
  auto guarded = open_file(file, O_RDONLY, {.libraries = libraries});
  if (!guarded) {
    // Skipping returns no error, so the snapshot goes on without this file; any other failure to
    // open ends it.
    if (guarded.error().kind == FileOpenError::Kind::database) {
      log_warn(kLogTarget, "[snapshot] 跳过数据库文件：" + guarded.error().message);
      return std::nullopt;
    }
    return (guarded.error().kind == FileOpenError::Kind::system ? errno_text(guarded.error().err)
                                                                : guarded.error().message) +
           " when getting metadata for " + path_text(file);
  }
  UniqueFd opened = std::move(*guarded);
  const int fd = opened.get();
  struct stat st {};
  // Asked of the open descriptor and not of the path, so the size in the header belongs to the
  // very file that is read below.
  if (::fstat(fd, &st) != 0)
    return errno_text(errno) + " when getting metadata for " + path_text(file);
  std::unique_ptr<struct archive_entry, EntryFree> entry(archive_entry_new());
  archive_entry_copy_stat(entry.get(), &st);
  // The raw bytes of the name: the tar writer must not re-encode it through the locale.
  archive_entry_copy_pathname(entry.get(), name.c_str());
  if (archive_write_header(a, entry.get()) != ARCHIVE_OK) return archive_error(a);
  // Exactly the size in the header: a file that grows meanwhile is cut, one that shrinks is
  // padded by the tar writer, so the archive stays well formed.
  std::uint64_t left = static_cast<std::uint64_t>(st.st_size);
  while (left > 0) {
    ssize_t r = ::read(fd, buf.data(), std::min<std::uint64_t>(left, buf.size()));
    if (r < 0) {
      if (errno == EINTR) continue;
      return errno_text(errno) + " when reading " + path_text(file);
    }
    // The file ended before the size announced in the header.
    if (r == 0) break;
    if (archive_write_data(a, buf.data(), static_cast<std::size_t>(r)) != r)
      return archive_error(a);
    left -= static_cast<std::uint64_t>(r);
  }
  opened.reset();
  if (archive_write_finish_entry(a) != ARCHIVE_OK) return archive_error(a);
  return std::nullopt;
}

// Writes the whole archive to `fd`.
std::optional<std::string> write_archive(int fd, const fs::path& library) {
  // Declared before the archive so that it is destroyed after it: freeing an archive that is still
  // open can write through the callback into `gz`.
  GzipFileWriter gz(fd);
  if (!gz.ok()) return gz.error();
  std::unique_ptr<struct archive, ArchiveFree> a(archive_write_new());
  if (!a) return std::string("archive_write_new failed");
  // No filter, because GzipFileWriter does the compression and controls the gzip header.
  if (archive_write_set_format_gnutar(a.get()) != ARCHIVE_OK ||
      archive_write_add_filter_none(a.get()) != ARCHIVE_OK ||
      archive_write_set_bytes_per_block(a.get(), static_cast<int>(kBufferSize)) != ARCHIVE_OK ||
      // No padding after the two end blocks.
      archive_write_set_bytes_in_last_block(a.get(), 1) != ARCHIVE_OK ||
      archive_write_open(a.get(), &gz, nullptr, tar_write_cb, nullptr) != ARCHIVE_OK) {
    return archive_error(a.get());
  }
  const std::vector<fs::path> files =
      walk_question_files(library).value_or(std::vector<fs::path>{});
  std::vector<char> buf(kBufferSize);
  for (const fs::path& file : files) {
    if (auto e = append_file(a.get(), file, library, entry_name(file, library), buf)) return e;
  }
  // The order matters: closing the tar sends its end blocks into `gz`, finishing `gz` writes what
  // it still holds, and only then is there a whole file to sync.
  if (archive_write_close(a.get()) != ARCHIVE_OK) return archive_error(a.get());
  if (!gz.finish()) return gz.error();
  if (::fsync(fd) != 0) return errno_text(errno) + " when flushing the archive";
  return std::nullopt;
}

}  // namespace

std::expected<fs::path, LibraryError> snapshot_library(const fs::path& library) {
  const fs::path dir = library / ".index" / "snapshot";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(ec.message() + " when creating " + path_text(dir));
  // A clock before 1970 counts as 0; cast to unsigned, a negative value would become a huge one.
  const std::uint64_t seconds =
      static_cast<std::uint64_t>(std::max<std::int64_t>(0, clock_now_unix_seconds()));

  // In the same folder as the final name, so the rename stays within one file system.
  const fs::path temp = temp_path_beside(dir / snapshot_name(seconds));
  UniqueFd fd(open_fd(temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, {}, 0644));
  if (!fd) return std::unexpected(errno_text(errno) + " when creating " + path_text(temp));
  std::optional<std::string> error = write_archive(fd.get(), library);
  // An error from writing is the earlier cause and is not overwritten by one from closing.
  if (const int err = fd.close(); err != 0 && !error)
    error = errno_text(err) + " when closing the archive";
  if (error) {
    ::unlink(temp.c_str());
    return std::unexpected(*error);
  }
  // The archive is named by the second it started in, even when an earlier snapshot of the
  // same second holds that name: the newer one replaces it whole.
  const fs::path archive = dir / snapshot_name(seconds);
  if (auto named = replace_file(temp, archive); !named) {
    ::unlink(temp.c_str());
    return std::unexpected(named.error().message() + " when renaming the archive to " +
                           path_text(archive));
  }

  auto names = list_folder_names(dir);
  if (!names && names.error() != std::errc::no_such_file_or_directory) {
    return std::unexpected(names.error().message() + " when listing " + path_text(dir));
  }
  if (names) {
    std::vector<fs::path> snapshots;
    for (const std::string& name : *names) {
      if (is_snapshot_name(name)) snapshots.push_back(dir / name);
    }
    if (snapshots.size() > kKeep) {
      std::sort(snapshots.begin(), snapshots.end());
      // With 12 snapshots this removes indexes 0 and 1, the two oldest. Adding on the left avoids
      // an unsigned subtraction.
      for (std::size_t i = 0; i + kKeep < snapshots.size(); ++i) {
        std::error_code rm;
        // A failed removal is ignored; the file is tried again at the next snapshot.
        fs::remove(snapshots[i], rm);
      }
    }
  }

  // The archive is already in place, so a failure here is only logged.
  if (auto w = write_file_atomic(library / ".index" / ".last-snapshot", std::to_string(seconds));
      !w) {
    log_warn(kLogTarget, "[snapshot] 写 .last-snapshot 失败（忽略）：" + w.error().message());
  }
  return archive;
}

// Replies with the archive's path as a JSON string; every failure becomes E-CMD-IO with the reason
// as its detail.
std::expected<json::Value, AppError> snapshot_now(std::string_view lib_path) {
  auto io = [](std::string detail) {
    return std::unexpected(command_error("E-CMD-IO", "errors.cmd.io", std::move(detail)));
  };
  fs::path library{std::string(lib_path)};
  std::error_code ec;
  // Needed because snapshot_library creates missing folders with their parents, so a mistyped path
  // would otherwise become a new folder. A path that cannot be examined is reported as missing
  // too.
  if (!fs::exists(library, ec)) return io("题库路径不存在：" + std::string(lib_path));
  auto archive = snapshot_library(library);
  if (!archive) return io("快照失败：" + archive.error().message);
  return json::Value(path_text(*archive));
}

}  // namespace kovrin::app
