// Test helpers for what the media server does with files: which descriptors of this process
// are open on a file or into a folder, the temporary folder pointed at a fresh empty one, and a
// cap on the size of files the process writes.
//
//   kovrin::app::test_support::TemporaryFolderOverride tmp;   // TMPDIR = an empty folder
//   auto r = media_file_response(library, "q1", "v.mp4", std::nullopt);
//   EXPECT_EQ(descriptors_into(tmp.path()), std::vector<std::string>{});
//   EXPECT_EQ(descriptors_open_on(library / "items/q1.q/assets/v.mp4"), 1);
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace kovrin::app::test_support {

// The targets of this process's open descriptors, as /proc gives them ("/a/b", or
// "/dir/#123 (deleted)" for an unnamed or removed file).
inline std::vector<std::string> open_descriptor_targets() {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code link_ec;
    auto target = std::filesystem::read_symlink(entry.path(), link_ec);
    if (!link_ec) out.push_back(target.string());
  }
  return out;
}

// How many descriptors of this process are open on the file with this device and inode.
inline int descriptors_open_on_inode(dev_t dev, ino_t ino) {
  int n = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    struct stat got {};
    if (::stat(entry.path().c_str(), &got) == 0 && got.st_dev == dev && got.st_ino == ino) ++n;
  }
  return n;
}

// How many descriptors of this process are open on the file `path` is now (its device and
// inode), whatever name it was opened by.
inline int descriptors_open_on(const std::filesystem::path& path) {
  struct stat want {};
  if (::stat(path.c_str(), &want) != 0) return -1;
  return descriptors_open_on_inode(want.st_dev, want.st_ino);
}

// The open descriptors whose target lies in `folder`.
inline std::vector<std::string> descriptors_into(const std::filesystem::path& folder) {
  const std::string prefix = folder.string() + "/";
  std::vector<std::string> out;
  for (auto& t : open_descriptor_targets())
    if (t.starts_with(prefix)) out.push_back(t);
  return out;
}

// The names in `folder`.
inline std::vector<std::string> names_in(const std::filesystem::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec))
    out.push_back(entry.path().filename().string());
  return out;
}

// TMPDIR set to a fresh empty folder (made under the temporary folder in use before) while
// alive; the earlier value and the folder's removal come back with its end.
class TemporaryFolderOverride {
 public:
  TemporaryFolderOverride() {
    if (const char* before = ::getenv("TMPDIR")) before_ = before;
    std::string tmpl = (std::filesystem::temp_directory_path() / "kovrin-tmpdir-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
    ::setenv("TMPDIR", path_.c_str(), 1);
  }
  ~TemporaryFolderOverride() {
    if (before_) {
      ::setenv("TMPDIR", before_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TemporaryFolderOverride(const TemporaryFolderOverride&) = delete;
  TemporaryFolderOverride& operator=(const TemporaryFolderOverride&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::optional<std::string> before_;
  std::filesystem::path path_;
};

// No file of this process grows past `bytes` while alive: a write past it fails with EFBIG
// (the signal it would raise is ignored meanwhile). A test of huge sparse files holds one, so
// that a server that copied them would fail instead of filling the disk.
class FileSizeCap {
 public:
  explicit FileSizeCap(std::uint64_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &before_);
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit cap = before_;
    cap.rlim_cur = static_cast<rlim_t>(bytes);
    ::setrlimit(RLIMIT_FSIZE, &cap);
  }
  ~FileSizeCap() {
    ::setrlimit(RLIMIT_FSIZE, &before_);
    ::signal(SIGXFSZ, old_handler_);
  }
  FileSizeCap(const FileSizeCap&) = delete;
  FileSizeCap& operator=(const FileSizeCap&) = delete;

 private:
  rlimit before_{};
  sighandler_t old_handler_ = SIG_DFL;
};

}  // namespace kovrin::app::test_support
