#include "app/import_word/picture_batch.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "app/import_store/candidate_store.hpp"
#include "app/media_store/media_ingest.hpp"
#include "base/file_door.hpp"
#include "base/os.hpp"

namespace kovrin::app {
namespace {

namespace fs = std::filesystem;

std::string system_error_text(int error) {
  return std::error_code(error, std::generic_category()).message();
}

// Creates or replaces `file` with `bytes`, unflushed; the error number of the failing step.
int write_unflushed(int dir_fd, const std::string& file, std::string_view bytes) {
  auto opened = open_file_at(dir_fd, file, O_WRONLY | O_CREAT | O_TRUNC);
  if (!opened)
    return opened.error().kind == FileOpenError::Kind::system ? opened.error().err : EPERM;
  UniqueFd fd = std::move(*opened);
  const int write_error = write_all(fd.get(), bytes);
  if (const int close_error = fd.close(); close_error != 0 || write_error != 0) {
    const int error = write_error != 0 ? write_error : close_error;
    ::unlinkat(dir_fd, file.c_str(), 0);
    return error;
  }
  return 0;
}

}  // namespace

bool is_safe_picture_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\\\0\r\n", 5)) == std::string_view::npos;
}

PictureSnapshot::PictureSnapshot(const fs::path& library_root, std::string_view snapshot_id)
    : dir_(pending_import_dir(library_root) / ".snapshots" / std::string(snapshot_id)),
      partial_(dir_.parent_path() / ("." + std::string(snapshot_id) + ".partial")) {}

PictureSnapshot::~PictureSnapshot() { discard(); }

void PictureSnapshot::discard() {
  if (!partial_fd_) return;
  partial_fd_.reset();
  std::error_code ignored;
  fs::remove_all(partial_, ignored);
}

std::expected<void, std::string> PictureSnapshot::add(std::string_view name,
                                                      std::string_view bytes) {
  const fs::path target = dir_ / std::string(name);
  if (!is_safe_picture_name(name))
    return std::unexpected(
        fmt::format("写快照 {} 失败：{}", target.string(), system_error_text(EINVAL)));
  if (!partial_fd_) {
    std::error_code ec;
    fs::create_directories(partial_.parent_path(), ec);
    // The folder of a run that died before its rename; the snapshot id is this run's.
    if (!ec) fs::remove_all(partial_, ec);
    if (!ec && ::mkdir(partial_.c_str(), 0755) != 0)
      ec = std::error_code(errno, std::generic_category());
    if (!ec) {
      auto folder = open_folder(partial_, Links::refuse);
      if (folder)
        partial_fd_ = std::move(*folder);
      else
        ec = std::error_code(folder.error().err, std::generic_category());
    }
    if (ec)
      return std::unexpected(fmt::format("建快照目录 {} 失败：{}", dir_.string(), ec.message()));
  }
  if (const int error = write_unflushed(partial_fd_.get(), std::string(name), bytes); error != 0)
    return std::unexpected(
        fmt::format("写快照 {} 失败：{}", target.string(), system_error_text(error)));
  any_ = true;
  return {};
}

std::expected<void, std::string> PictureSnapshot::finish() {
  if (!partial_fd_) return {};
  auto fail = [&](int error) {
    discard();
    return std::unexpected(
        fmt::format("写快照 {} 失败：{}", dir_.string(), system_error_text(error)));
  };
  if (!any_) {
    discard();
    return {};
  }
  // One flush for every picture of the batch (and the folder's entries) instead of two per
  // picture; only then may the snapshot folder's name point at them.
  if (::syncfs(partial_fd_.get()) != 0) return fail(errno);
  if (::rename(partial_.c_str(), dir_.c_str()) != 0) return fail(errno);
  partial_fd_.reset();
  if (auto parent = open_folder(dir_.parent_path(), Links::refuse)) ::fsync(parent->get());
  return {};
}

std::expected<fs::path, std::string> write_candidate_asset_unflushed(const fs::path& library_root,
                                                                     std::string_view id,
                                                                     std::string_view file_name,
                                                                     std::string_view bytes) {
  if (auto ok = validate_candidate_id(id); !ok) return std::unexpected(std::move(ok.error()));
  if (!validate_media_filename(file_name))
    return std::unexpected(std::string("E-MEDIA-INVALID-NAME"));
  const fs::path dir = pending_import_dir(library_root) / std::string(id) / "assets";
  const fs::path file = dir / std::string(file_name);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec)
    return std::unexpected(
        fmt::format("建候选图片暂存目录 {} 失败：{}", dir.string(), ec.message()));
  auto dir_fd = open_folder(dir, Links::refuse);
  const int error =
      !dir_fd ? dir_fd.error().err : write_unflushed(dir_fd->get(), std::string(file_name), bytes);
  if (error != 0)
    return std::unexpected(
        fmt::format("写候选图片 {} 失败：{}", file.string(), system_error_text(error)));
  return file;
}

std::expected<void, std::string> flush_staged_pictures(const fs::path& library_root) {
  const fs::path dir = pending_import_dir(library_root);
  const auto fd = open_folder(dir);
  const int error = !fd ? fd.error().err : (::syncfs(fd->get()) == 0 ? 0 : errno);
  if (error != 0)
    return std::unexpected(
        fmt::format("写候选图片 {} 失败：{}", dir.string(), system_error_text(error)));
  return {};
}

}  // namespace kovrin::app
