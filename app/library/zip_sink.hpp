// A new zip archive written into a file this program has opened itself (through
// base/file_door.hpp), instead of one libzip opens by its name: libzip's own writer opens the
// path again, and makes and renames a temporary file of its own beside it, so that what it
// writes to is not the file that was judged.
//
//   auto fd = kovrin::open_file(temp, O_RDWR | O_CREAT | O_EXCL);
//   auto zip = kovrin::app::ZipSink::create(std::move(*fd));   // empty archive
//   zip_file_add(zip->archive(), "a.txt", source, ZIP_FL_ENC_UTF_8);
//   if (auto done = zip->close(); !done) fail(done.error());   // the archive is in the file
//   ::fsync(zip->fd());
#pragma once

#include <zip.h>

#include <expected>
#include <memory>
#include <string>

#include "base/unique_fd.hpp"

namespace kovrin::app {

namespace internal {
struct ZipSinkFile;
}

class ZipSink {
 public:
  ZipSink(ZipSink&&) noexcept;
  ZipSink& operator=(ZipSink&&) noexcept;
  ~ZipSink();  // an archive not closed is discarded: the file is left empty

  // A new, empty archive to be written into `fd` (opened for reading and writing; what it
  // held is replaced). Fails with libzip's text.
  static std::expected<ZipSink, std::string> create(UniqueFd fd);

  zip_t* archive() const noexcept { return zip_; }
  // The file the archive goes into, open until the sink goes away.
  int fd() const noexcept;

  // Writes the archive into the file; libzip's text on failure. Closed either way.
  std::expected<void, std::string> close();

 private:
  ZipSink(std::shared_ptr<internal::ZipSinkFile> file, zip_t* zip) noexcept
      : file_(std::move(file)), zip_(zip) {}
  std::shared_ptr<internal::ZipSinkFile> file_;
  zip_t* zip_ = nullptr;
};

}  // namespace kovrin::app
