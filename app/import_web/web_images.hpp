// The pictures of a web import: the first ten addresses the extraction script reported are
// checked like a page address, fetched through the shared guarded client (at most 5 MiB each,
// image/* or application/octet-stream or no type) and kept as snapshot files of the import.
// Best effort: a picture that fails is logged and skipped; the text keeps its placeholder.
//
//   download_web_images(root, snapshot_id, payload.images);   // on a blocking worker
#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>
#include <vector>

#include "app/import_web/web_payload.hpp"
#include "app/net_guard/public_http_client.hpp"

namespace kovrin::app {

inline constexpr std::size_t kWebImageLimit = 10;

// Writes each picture that passes to `.pending-import/.snapshots/<snapshot_id>/<filename>`
// under `library_root`, as received; a later picture of the same name replaces an earlier one.
// Failures are warnings "[import web] 图片下载失败，跳过：{failure text}" (fields filename and
// url) and "[import web] 快照图片失败：{reason}" (field filename). Blocks.
void download_web_images(const std::filesystem::path& library_root, std::string_view snapshot_id,
                         const std::vector<WebImage>& images);

namespace internal {
void download_web_images_with(const PublicHttpClient& client,
                              const std::filesystem::path& library_root,
                              std::string_view snapshot_id, const std::vector<WebImage>& images);
}  // namespace internal

}  // namespace kovrin::app
