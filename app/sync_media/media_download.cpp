/*
 * Tells whether a file already holds the wanted media, fetches media bytes over HTTP and puts them
 * into the library. A caller asks media_file_matches first, calls download_cloud_media on false,
 * and hands the returned string to install_media_file. Size and hash are checked before the bytes
 * leave the download, so the install compares them only with what is on disk. It makes that
 * comparison through compare_existing, once before writing and once more if the final rename finds
 * the name taken.
 */
#include "app/sync_media/media_download.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>

#include <cerrno>
#include <iterator>
#include <optional>
#include <system_error>

#include "app/error/app_error.hpp"
#include "app/media_store/media_ingest.hpp"
#include "app/net_guard/public_http_client.hpp"
#include "app/net_guard/url_host.hpp"
#include "app/safe_fs/checked_ops.hpp"
#include "app/safe_fs/symlink_check.hpp"
#include "app/sync_client/frame.hpp"
#include "app/sync_media/entity_walk.hpp"
#include "base/digest.hpp"
#include "base/file_door.hpp"

namespace kovrin::app {
namespace fs = std::filesystem;

std::expected<bool, std::string> media_file_matches(const fs::path& path,
                                                    std::uint64_t expected_size,
                                                    std::string_view expected_hash) {
  std::error_code ec;
  const fs::file_status st = fs::status(path, ec);
  if (ec) {
    // Only absence counts as an answer. Another stat error, such as a denied permission, goes up
    // as a failure, so an unreadable file is not taken for a missing one.
    if (ec == std::errc::no_such_file_or_directory) return false;
    return std::unexpected("读取已有媒体元数据失败：" + ec.message());
  }
  if (!fs::exists(st) || fs::is_directory(st)) return false;
  const std::uintmax_t size = fs::file_size(path, ec);
  // A file that vanishes after the status call lands here too and reads as no match. The size test
  // spares hashing a file that cannot match.
  if (ec || size != expected_size) return false;
  auto hash = media_hash_of_file(path);
  if (!hash)
    return std::unexpected("校验已有媒体 hash 失败：" + media_ingest_error_display(hash.error()));
  return *hash == expected_hash;
}

std::expected<std::string, std::string> download_cloud_media(const MediaManifestEntry& entry) {
  // Only http and https: libcurl would read file:// and others from the address given.
  auto parsed = parse_url_scheme_host(entry.url);
  if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https"))
    return std::unexpected(fmt_app_error(sync_external_error(
        "E-EXT-SYNC-HTTP", std::nullopt, true, "媒体下载请求失败：只允许 http 或 https 地址")));
  // Built on the first call and reused by later ones; the initialisation of a local static is
  // thread-safe.
  static const PublicHttpClient client = build_public_http_client(300, false, false);
  HttpRequest request{.method = "GET", .url = entry.url, .max_body_bytes = kMediaDownloadCap};
  auto reply = client.send(request);
  if (!reply) {
    // Tested first so that an oversized body gets its own text whatever status the error carries.
    if (reply.error().kind == HttpError::Kind::BodyTooLarge)
      return std::unexpected(fmt_app_error(sync_command_error("媒体响应超过 256 MiB 上限")));
    // A 404 whose body breaks off is told as HTTP 404, not as a read failure.
    if (reply.error().status && reply.error().kind != HttpError::Kind::Status &&
        (*reply.error().status < 200 || *reply.error().status > 299))
      return std::unexpected(fmt_app_error(sync_external_error(
          "E-EXT-SYNC-HTTP", static_cast<std::uint16_t>(*reply.error().status), false,
          fmt::format("媒体下载失败（HTTP {}）", *reply.error().status))));
    // With a status such as 200 the answer had begun, so the failure is one of reading it.
    if (reply.error().status)
      return std::unexpected(
          fmt_app_error(sync_command_error("读取媒体响应失败：" + reply.error().message)));
    return std::unexpected(fmt_app_error(sync_external_error(
        "E-EXT-SYNC-HTTP", std::nullopt, true, "媒体下载请求失败：" + reply.error().message)));
  }
  // A complete reply can still carry an error status. 503 passes true as the third argument, 404
  // passes false.
  if (reply->status < 200 || reply->status > 299)
    return std::unexpected(fmt_app_error(sync_external_error(
        "E-EXT-SYNC-HTTP", static_cast<std::uint16_t>(reply->status), reply->status >= 500,
        fmt::format("媒体下载失败（HTTP {}）", reply->status))));
  std::string bytes = std::move(reply->body);
  if (bytes.size() != entry.size)
    return std::unexpected(fmt::format("媒体大小不符：期望 {}，实际 {}", entry.size, bytes.size()));
  // The content address is the first 12 of the 64 hex digits of the SHA-256, so an entry.hash of
  // another length cannot match.
  if (sha256_hex(bytes).substr(0, 12) != entry.hash) return std::unexpected("媒体 hash 校验失败");
  return bytes;
}

namespace {

// When a file is at `target`: false for the same bytes, the refusal for other bytes, or the
// read failure; none when nothing is there.
std::optional<std::expected<bool, std::string>> compare_existing(const fs::path& target,
                                                                 std::string_view bytes) {
  std::error_code ec;
  const fs::file_status st = fs::status(target, ec);
  // A stat failure also reads as nothing there. It cannot lead to an overwrite, because the rename
  // in install_media_file refuses a taken name.
  if (ec || !fs::exists(st)) return std::nullopt;
  // Only a regular file is read: a folder would fail the stream's read by throwing, and a
  // named pipe would hold the pull until someone wrote to it.
  if (fs::is_directory(st))
    return std::unexpected("读取已有媒体失败：" +
                           std::make_error_code(std::errc::is_a_directory).message());
  if (!fs::is_regular_file(st))
    return std::unexpected(std::string("读取已有媒体失败：不是普通文件"));
  auto have = read_file(target, {.links = Links::follow});
  if (!have) return std::unexpected("读取已有媒体失败：" + have.error().message);
  if (*have == bytes) return false;
  return std::unexpected("本地同名媒体内容不同，拒绝覆盖：" + target.string());
}

}  // namespace

std::expected<bool, std::string> install_media_file(const fs::path& library_root,
                                                    const fs::path& target,
                                                    std::string_view bytes) {
  if (auto ok = ensure_no_symlink_in_path(library_root, target); !ok)
    return std::unexpected(std::move(ok.error()));
  auto existing = compare_existing(target, bytes);
  // Set for equal bytes, other bytes and a failed read alike, and each of them ends the install
  // before anything is written.
  if (existing) return std::move(*existing);
  if (!target.has_parent_path() || target.filename().empty())
    return std::unexpected(std::string("媒体目标没有父目录"));
  if (auto made = create_dir_all_checked(library_root, target.parent_path()); !made)
    return std::unexpected(checked_failure_text(made.error()));
  fs::path temp = target;
  // The temporary lies in the target's own folder, which keeps the rename within one directory:
  // a.png is written as a.png.tmp-sync-media. The name is fixed, so a leftover of an interrupted
  // attempt is removed before the write.
  temp += std::string(kMediaTempSuffix);
  (void)remove_file_checked(library_root, temp);
  if (auto wrote = write_file_checked(library_root, temp, bytes); !wrote)
    return std::unexpected("写媒体临时文件失败：" + checked_failure_text(wrote.error()));
  // The commit never replaces: a file that appeared at the target since the check above keeps
  // its bytes, and ours are compared with it as with one found at the start.
  if (auto ok = ensure_no_symlink_in_path(library_root, target); !ok)
    return std::unexpected("提交媒体文件失败：" + ok.error());
  if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
    // Saved at once, since later calls may change errno.
    const int err = errno;
    if (err == EEXIST) {
      // Equal bytes give false, just as if they had been found at the start. An empty result means
      // the file has gone again, and the rename error below is reported.
      auto raced = compare_existing(target, bytes);
      if (raced && raced->has_value() && !**raced) (void)remove_file_checked(library_root, temp);
      if (raced) return std::move(*raced);
    }
    return std::unexpected("提交媒体文件失败：重命名失败：" +
                           std::error_code(err, std::generic_category()).message());
  }
  return true;
}

}  // namespace kovrin::app
