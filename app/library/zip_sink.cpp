#include "app/library/zip_sink.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace kovrin::app {

namespace internal {

// The descriptor and positions libzip reads and writes it at, through a source of its own.
struct ZipSinkFile {
  UniqueFd fd;
  zip_error_t error;
  zip_uint64_t read_at = 0;
  zip_uint64_t write_at = 0;
  zip_uint64_t written = 0;  // the size of what this write has put into the file

  explicit ZipSinkFile(UniqueFd f) : fd(std::move(f)) { zip_error_init(&error); }
  ~ZipSinkFile() { zip_error_fini(&error); }

  zip_int64_t fail(int zip_code, int err) {
    zip_error_set(&error, zip_code, err);
    return -1;
  }

  zip_uint64_t size() const {
    struct stat st {};
    return ::fstat(fd.get(), &st) == 0 ? static_cast<zip_uint64_t>(st.st_size) : 0;
  }

  zip_int64_t on(void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    switch (cmd) {
      case ZIP_SOURCE_OPEN:
        read_at = 0;
        return 0;
      case ZIP_SOURCE_READ: {
        ssize_t n = 0;
        do {
          n = ::pread(fd.get(), data, static_cast<std::size_t>(len), static_cast<off_t>(read_at));
        } while (n < 0 && errno == EINTR);
        if (n < 0) return fail(ZIP_ER_READ, errno);
        read_at += static_cast<zip_uint64_t>(n);
        return n;
      }
      case ZIP_SOURCE_CLOSE:
        return 0;
      case ZIP_SOURCE_STAT: {
        if (len < sizeof(zip_stat_t)) return fail(ZIP_ER_INVAL, 0);
        auto* st = static_cast<zip_stat_t*>(data);
        zip_stat_init(st);
        st->size = size();
        st->valid |= ZIP_STAT_SIZE;
        return sizeof(zip_stat_t);
      }
      case ZIP_SOURCE_SEEK: {
        const zip_int64_t at = zip_source_seek_compute_offset(read_at, size(), data, len, &error);
        if (at < 0) return -1;
        read_at = static_cast<zip_uint64_t>(at);
        return 0;
      }
      case ZIP_SOURCE_TELL:
        return static_cast<zip_int64_t>(read_at);
      case ZIP_SOURCE_BEGIN_WRITE:
        if (::ftruncate(fd.get(), 0) != 0) return fail(ZIP_ER_WRITE, errno);
        write_at = 0;
        written = 0;
        return 0;
      case ZIP_SOURCE_WRITE: {
        ssize_t n = 0;
        do {
          n = ::pwrite(fd.get(), data, static_cast<std::size_t>(len), static_cast<off_t>(write_at));
        } while (n < 0 && errno == EINTR);
        if (n < 0) return fail(ZIP_ER_WRITE, errno);
        write_at += static_cast<zip_uint64_t>(n);
        if (write_at > written) written = write_at;
        return n;
      }
      case ZIP_SOURCE_SEEK_WRITE: {
        const zip_int64_t at = zip_source_seek_compute_offset(write_at, written, data, len, &error);
        if (at < 0) return -1;
        write_at = static_cast<zip_uint64_t>(at);
        return 0;
      }
      case ZIP_SOURCE_TELL_WRITE:
        return static_cast<zip_int64_t>(write_at);
      case ZIP_SOURCE_COMMIT_WRITE:
        // Whatever stood past the new end is not the archive's.
        if (::ftruncate(fd.get(), static_cast<off_t>(written)) != 0)
          return fail(ZIP_ER_WRITE, errno);
        return 0;
      case ZIP_SOURCE_ROLLBACK_WRITE:
      case ZIP_SOURCE_REMOVE:
        (void)::ftruncate(fd.get(), 0);
        return 0;
      case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&error, data, len);
      case ZIP_SOURCE_FREE:
        return 0;
      case ZIP_SOURCE_SUPPORTS:
        return zip_source_make_command_bitmap(
            ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR,
            ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL, ZIP_SOURCE_BEGIN_WRITE,
            ZIP_SOURCE_COMMIT_WRITE, ZIP_SOURCE_ROLLBACK_WRITE, ZIP_SOURCE_WRITE,
            ZIP_SOURCE_SEEK_WRITE, ZIP_SOURCE_TELL_WRITE, ZIP_SOURCE_REMOVE, ZIP_SOURCE_SUPPORTS,
            -1);
      default:
        return fail(ZIP_ER_OPNOTSUPP, 0);
    }
  }

  static zip_int64_t call(void* self, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    auto* file = static_cast<ZipSinkFile*>(self);
    try {
      return file->on(data, len, cmd);
    } catch (...) {
      // libzip is C: nothing may leave through it.
      zip_error_set(&file->error, ZIP_ER_MEMORY, 0);
      return -1;
    }
  }
};

}  // namespace internal

ZipSink::ZipSink(ZipSink&& other) noexcept
    : file_(std::move(other.file_)), zip_(std::exchange(other.zip_, nullptr)) {}

ZipSink& ZipSink::operator=(ZipSink&& other) noexcept {
  if (this != &other) {
    if (zip_ != nullptr) zip_discard(zip_);
    file_ = std::move(other.file_);
    zip_ = std::exchange(other.zip_, nullptr);
  }
  return *this;
}

ZipSink::~ZipSink() {
  if (zip_ != nullptr) zip_discard(zip_);
}

int ZipSink::fd() const noexcept { return file_ ? file_->fd.get() : -1; }

std::expected<ZipSink, std::string> ZipSink::create(UniqueFd fd) {
  auto file = std::make_shared<internal::ZipSinkFile>(std::move(fd));
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* source = zip_source_function_create(&internal::ZipSinkFile::call, file.get(), &err);
  zip_t* zip = source == nullptr ? nullptr : zip_open_from_source(source, ZIP_TRUNCATE, &err);
  if (zip == nullptr) {
    if (source != nullptr) zip_source_free(source);
    std::string text = zip_error_strerror(&err);
    zip_error_fini(&err);
    return std::unexpected(std::move(text));
  }
  zip_error_fini(&err);
  return ZipSink(std::move(file), zip);
}

std::expected<void, std::string> ZipSink::close() {
  if (zip_ == nullptr) return std::unexpected(std::string("压缩包已关闭"));
  zip_t* zip = std::exchange(zip_, nullptr);
  if (zip_close(zip) != 0) {
    std::string text = zip_strerror(zip);
    zip_discard(zip);
    return std::unexpected(std::move(text));
  }
  return {};
}

}  // namespace kovrin::app
