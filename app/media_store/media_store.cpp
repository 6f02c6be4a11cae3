// The shared content-addressed store, its temporary files and the stale-temporary sweep.
#include <fcntl.h>
#include <fmt/core.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <span>
#include <system_error>
#include <vector>

#include "app/media_store/media_db.hpp"
#include "app/media_store/media_ingest.hpp"
#include "app/media_store/media_ingest_internal.hpp"
#include "base/file_door.hpp"
#include "base/leftovers.hpp"
#include "base/os.hpp"
#include "base/text.hpp"
#include "base/unique_fd.hpp"
#include "src/mediaref.hpp"

namespace kovrin::app {
namespace fs = std::filesystem;

namespace internal {

MediaIngestError io_failure(MediaIngestError::Kind kind, int err, std::string detail) {
  MediaIngestError e;
  e.kind = kind;
  e.errno_value = err;
  e.detail = std::move(detail);
  return e;
}

// Takes the error number as an argument, so callers must read errno before any other call can
// overwrite it.
MediaIngestError errno_failure(MediaIngestError::Kind kind, int err) {
  return io_failure(kind, err, errno_text(err));
}

// Keeps the message of the file opener instead of the plain errno text, since a refusal may have a
// reason that no error number expresses.
MediaIngestError refused_read(FileOpenError e) {
  return io_failure(MediaIngestError::Kind::Read, e.err, std::move(e.message));
}

std::expected<UniqueFd, MediaIngestError> open_source(const fs::path& source,
                                                      const fs::path& library) {
  // An empty library path gives a span of length 0, so that no library is named to the opener,
  // rather than one with an empty path. The array must live until open_file returns.
  const fs::path libraries[] = {library};
  auto fd = open_file(source, O_RDONLY,
                      {.links = Links::follow,
                       .libraries = std::span<const fs::path>(libraries, library.empty() ? 0 : 1)});
  if (!fd) return std::unexpected(refused_read(std::move(fd.error())));
  return std::move(*fd);
}

// Copies the bytes and flushes them to disk. The source is opened first, so a source that cannot
// be opened leaves the target neither created nor truncated.
std::expected<void, MediaIngestError> copy_file_to(const fs::path& source, const fs::path& target,
                                                   const fs::path& library) {
  auto in = open_source(source, library);
  if (!in) return std::unexpected(std::move(in.error()));
  const auto write_failure = [](int err) {
    return std::unexpected(errno_failure(MediaIngestError::Kind::Write, err));
  };
  UniqueFd out(open_fd(target, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, {}, 0644));
  if (!out) return write_failure(errno);
  int err = 0;
  std::vector<char> buf(65536);
  while (err == 0) {
    ssize_t r = ::read(in->get(), buf.data(), buf.size());
    if (r < 0) {
      // An interrupted read leaves `err` at 0 and is repeated; any other failure sets it and ends
      // the loop through its condition.
      if (errno != EINTR) err = errno;
      continue;
    }
    if (r == 0) break;
    err = write_all(out.get(), std::string_view(buf.data(), static_cast<std::size_t>(r)));
  }
  // The callers' rename gives the file its final name, so its bytes must reach the disk first;
  // otherwise a crash could leave that name on incomplete content.
  if (err == 0 && ::fsync(out.get()) != 0) err = errno;
  // Some file systems report a write failure only on close, so its result counts, but it does not
  // replace an earlier error.
  if (const int closed = out.close(); closed != 0 && err == 0) err = closed;
  in->reset();
  if (err != 0) return write_failure(err);
  return {};
}

// Replaces an existing target in one step, as rename does within one file system, and returns the
// bare errno for the caller to wrap.
std::expected<void, int> rename_onto(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(errno);
  return {};
}

}  // namespace internal

namespace {

using internal::errno_failure;
using Kind = MediaIngestError::Kind;

// Tells apart the temporary files of one process; the process id in the name tells apart the
// processes.
std::atomic<std::uint64_t> g_media_temp_counter{0};

// The library paths this process has already swept. `mu` guards `roots`, as sweeps may start on
// several threads.
struct SweptLibraries {
  std::mutex mu;
  std::vector<fs::path> roots;
};

SweptLibraries& swept_libraries() {
  static SweptLibraries s;
  return s;
}

// A clock set before 1970 gives 0, so no negative time is stored.
std::int64_t unix_seconds_now() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto s = std::chrono::duration_cast<std::chrono::seconds>(now).count();
  return s < 0 ? 0 : static_cast<std::int64_t>(s);
}

// ".<name>.tmp-<pid>-<counter>" of another process, or "*.tmp-ingest".
bool is_foreign_temp_name(std::string_view name) {
  // These names carry no process id, so their owner cannot be told. They count as foreign, and
  // only the age check in the sweep spares a recent one.
  if (ends_with(name, ".tmp-ingest")) return true;
  const auto owner = temp_name_owner(name);
  // Files of this process are left out because another of its threads may still be writing them.
  return owner && *owner != static_cast<std::uint64_t>(::getpid());
}

}  // namespace

// The file lies in the target's own folder, so the later rename stays within one file system. For
// target ab/abcdef012345.png, process 42 and counter 0 the result is
// ab/.abcdef012345.png.tmp-42-0.
fs::path media_temp_path_beside(const fs::path& target) {
  std::uint64_t n = g_media_temp_counter.fetch_add(1);
  std::string base = target.filename().native();
  // The name is formatted as text and the sweep skips names that are not UTF-8, so such a base is
  // replaced by "media".
  if (base.empty() || !is_valid_utf8(base)) base = "media";
  std::string name = fmt::format(".{}.tmp-{}-{}", base, ::getpid(), n);
  fs::path dir = target.parent_path();
  return dir.empty() ? fs::path(name) : dir / name;
}

// Removes the temporary file on every early return. After a successful rename the guard has to be
// disarmed, as the path no longer belongs to it.
TempFileGuard::~TempFileGuard() {
  if (armed_) ::unlink(path_.c_str());
}

// Clears the path before use: process ids are reused, so a crashed process may have left a file of
// the same name.
TempFileGuard arm_temp_guard(const fs::path& path) {
  ::unlink(path.c_str());
  return TempFileGuard(path);
}

// Reads in pieces of 8 KiB, so memory use does not grow with the file. The result is 64 lower-case
// hex digits for the 32 bytes of the digest.
std::expected<std::string, MediaIngestError> file_sha256_hex(const fs::path& path,
                                                             const fs::path& library) {
  auto fd = internal::open_source(path, library);
  if (!fd) return std::unexpected(std::move(fd.error()));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // The error number is 0 because OpenSSL does not report through errno; the detail text carries
  // the reason.
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
    return std::unexpected(internal::io_failure(Kind::Read, 0, "SHA-256 初始化失败"));
  char buf[8192];
  while (true) {
    ssize_t r = ::read(fd->get(), buf, sizeof buf);
    if (r < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_failure(Kind::Read, errno));
    }
    if (r == 0) break;
    EVP_DigestUpdate(ctx.get(), buf, static_cast<std::size_t>(r));
  }
  fd->reset();
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &len);
  return lower_hex(std::string_view(reinterpret_cast<const char*>(md), len));
}

std::expected<std::string, MediaIngestError> media_hash_of_file(const fs::path& path,
                                                                const fs::path& library) {
  auto digest = file_sha256_hex(path, library);
  if (!digest) return digest;
  // 12 hex digits are 48 bits. store_shared_media makes the same cut itself, so the two lengths
  // must change together.
  return digest->substr(0, 12);
}

namespace {

// A present object must hold as many bytes as the source: 48-bit addresses can collide, and
// a collision would silently make another file the question's medium.
std::expected<void, MediaIngestError> check_same_size(const fs::path& object, std::uint64_t size) {
  struct stat st {};
  if (::stat(object.c_str(), &st) != 0) return std::unexpected(errno_failure(Kind::Write, errno));
  if (static_cast<std::uint64_t>(st.st_size) == size) return {};
  return std::unexpected(internal::io_failure(
      Kind::Write, EEXIST,
      fmt::format("共享媒体库中已有同一内容地址但大小不同的文件：{}（{} 字节，来源 {} 字节）",
                  path_text(object), st.st_size, size)));
}

// Any failure of stat reads as absent, a link without a target included.
bool exists_no_error(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

}  // namespace

// Stores the source under its hash, records it in the database and leaves a pointer in the
// question's assets. The order matters: the object gets its final name before the rows are
// written, and the pointer comes last, so a failure on the way leaves no new pointer to a missing
// object. Hashing and copying run before the lock, the rest under it.
std::expected<IngestedMedia, MediaIngestError> store_shared_media(
    const fs::path& library, std::string_view question_id, const fs::path& source,
    const fs::path& assets, std::string_view file_name, std::string_view ext, std::uint64_t size) {
  auto digest = file_sha256_hex(source, library);
  if (!digest) return std::unexpected(std::move(digest.error()));
  const std::string hash = digest->substr(0, 12);

  const fs::path shard = library / "shared" / "media" / hash.substr(0, 2);
  std::error_code ec;
  fs::create_directories(shard, ec);
  if (ec) return std::unexpected(errno_failure(Kind::Write, ec.value()));
  // With hash abcdef012345 and ext "png" this is shared/media/ab/abcdef012345.png. The extension
  // is part of the name, so equal content under two extensions makes two objects.
  const fs::path object = shard / (ext.empty() ? hash : hash + "." + std::string(ext));
  const std::string mime(mime_for_extension(ext));

  // A first look without the lock, to spare the copy when the object is there. The result returned
  // at the end reports this value, even if another writer stores the object in between.
  const bool existed = exists_no_error(object);
  std::optional<TempFileGuard> copy;
  if (!existed) {
    copy.emplace(arm_temp_guard(media_temp_path_beside(object)));
    if (auto r = internal::copy_file_to(source, copy->path(), library); !r)
      return std::unexpected(std::move(r.error()));
  }

  // Taken only after the copy, so a large file does not hold up other users of the database, and
  // held until the function returns.
  std::lock_guard hold(media_db_lock());
  bool renamed = false;
  // Looked up again because another thread may have stored the object during the copy; only if it
  // is still absent is our copy moved into place.
  if (copy && !exists_no_error(object)) {
    if (auto r = internal::rename_onto(copy->path(), object); !r)
      return std::unexpected(errno_failure(Kind::Write, r.error()));
    copy->disarm();
    renamed = true;
  }
  // Otherwise the object was there already, or another writer stored the content meanwhile
  // (the guard drops our copy).
  if (!renamed) {
    if (auto same = check_same_size(object, size); !same) return std::unexpected(same.error());
  }

  auto db = open_media_db(library);
  auto db_failure = [](DbError e) {
    MediaIngestError err;
    err.kind = Kind::Db;
    err.db = std::move(e);
    return err;
  };
  if (!db) return std::unexpected(db_failure(std::move(db.error())));
  if (auto r = insert_media_object(*db, hash, ext, static_cast<std::int64_t>(size), mime,
                                   unix_seconds_now());
      !r)
    return std::unexpected(db_failure(std::move(r.error())));
  // Re-ingesting other content under a name the question already uses: the old row would
  // otherwise survive (add_media_ref keeps an existing row) and name the old object.
  auto old = media_ref_hash(*db, question_id, file_name);
  // Two layers: the outer one is a database failure, the inner one is empty when the question has
  // no row for this name. A row that already has this hash is left as it is.
  if (!old) return std::unexpected(db_failure(std::move(old.error())));
  if (*old && **old != hash) {
    if (auto r = remove_media_ref(*db, question_id, file_name); !r)
      return std::unexpected(db_failure(std::move(r.error())));
  }
  if (auto r = add_media_ref(*db, question_id, file_name, hash); !r)
    return std::unexpected(db_failure(std::move(r.error())));

  MediaRefSidecar sidecar;
  sidecar.hash = hash;
  sidecar.size = size;
  sidecar.mime = mime;
  if (ext.empty()) {
    sidecar.original = std::string(file_name);
  } else {
    // The resolver finds the object by the extension of the recorded name, so that name must end
    // in `ext`: photo.jpeg with ext "jpg" is recorded as photo.jpg. A leading dot starts no
    // extension, so ".png" is kept whole as the stem.
    std::string name(file_name);
    std::size_t dot = name.rfind('.');
    std::string stem = (dot == std::string::npos || dot == 0) ? name : name.substr(0, dot);
    sidecar.original = stem + "." + std::string(ext);
  }
  const fs::path pointer = mediaref_sidecar_path(assets / std::string(file_name));
  TempFileGuard pointer_temp = arm_temp_guard(media_temp_path_beside(pointer));
  {
    // The block ends the life of the descriptor before the rename, and the content is flushed by
    // then, as for the object above.
    UniqueFd fd(open_fd(pointer_temp.path(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, {}, 0644));
    if (!fd) return std::unexpected(errno_failure(Kind::Write, errno));
    int err = write_all(fd.get(), format_mediaref(sidecar));
    if (err == 0 && ::fsync(fd.get()) != 0) err = errno;
    if (const int closed = fd.close(); closed != 0 && err == 0) err = closed;
    if (err != 0) return std::unexpected(errno_failure(Kind::Write, err));
  }
  // A reader sees either the former pointer or the complete new one, never a half-written text.
  if (auto r = internal::rename_onto(pointer_temp.path(), pointer); !r)
    return std::unexpected(errno_failure(Kind::Write, r.error()));
  pointer_temp.disarm();

  return IngestedMedia{std::string(file_name), object, hash, IngestPlacement::Shared, existed};
}

// Removes temporary files that other processes left in the shared store, at most once per library
// path in this process. Failures are passed over silently, since leftovers do not hinder storing.
void sweep_stale_media_temps(const fs::path& library) {
  {
    SweptLibraries& s = swept_libraries();
    std::lock_guard hold(s.mu);
    // Paths are compared as spelled, so two spellings of one folder are swept separately.
    for (const fs::path& p : s.roots)
      if (p == library) return;
    // Recorded before the walk, so a second thread returns at once instead of sweeping alongside.
    // The lock covers only this list, not the file system work below.
    s.roots.push_back(library);
  }
  const std::int64_t now = unix_seconds_now();
  std::error_code ec;
  fs::directory_iterator shards(library / "shared" / "media", ec);
  // A library without a shared store yet ends here.
  if (ec) return;
  for (const fs::directory_entry& shard : shards) {
    std::error_code e2;
    if (!shard.is_directory(e2)) continue;
    fs::directory_iterator entries(shard.path(), e2);
    if (e2) continue;
    for (const fs::directory_entry& entry : entries) {
      const std::string name = entry.path().filename().native();
      if (!is_valid_utf8(name) || !is_foreign_temp_name(name)) continue;
      struct stat st {};
      // lstat judges a link by its own age, not that of its target, and unlink would remove only
      // the link.
      if (::lstat(entry.path().c_str(), &st) != 0) continue;
      const std::int64_t mtime = static_cast<std::int64_t>(st.st_mtim.tv_sec);
      // Only files untouched for an hour go, as a younger one may belong to a process still
      // copying. With now = 10000, an mtime of 6400 is removed and 6401 stays.
      if (mtime <= now - 3600) ::unlink(entry.path().c_str());
    }
  }
}

}  // namespace kovrin::app
