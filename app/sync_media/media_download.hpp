// One media file of the media pull: is it already in place, fetch its verified bytes from the
// address the service lists, and put bytes in place inside the library without ever
// overwriting a file that holds other bytes. Each gives a failure text instead of an error.
//
//   auto bytes = kovrin::app::download_cloud_media(entry);   // size and content address checked
//   if (!bytes) return fail(entry.filename + "：" + bytes.error());
//   auto wrote = kovrin::app::install_media_file(library, target, *bytes);
//
// The address comes from the service, so it is fetched only through the guarded public client
// (public addresses, http or https, no sync token, no client header), never a plain one.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "app/cloud_sync/sync_records.hpp"

namespace kovrin::app {

// 256 MiB: a body of exactly this size is taken, one byte more is refused.
inline constexpr std::uint64_t kMediaDownloadCap = 268435456;
inline constexpr std::string_view kMediaTempSuffix = ".tmp-sync-media";

// True when a file (links followed) at `path` has the size and the content address; a missing
// file, a directory or a dangling link is false. Hashes only when the size matches.
std::expected<bool, std::string> media_file_matches(const std::filesystem::path& path,
                                                    std::uint64_t expected_size,
                                                    std::string_view expected_hash);

// The bytes at entry.url, 300-second limit, checked against entry.size and entry.hash.
std::expected<std::string, std::string> download_cloud_media(const MediaManifestEntry& entry);

// Puts `bytes` at `target` through "<target>.tmp-sync-media" beside it: true when written,
// false when the same bytes were already there; other bytes there are refused and kept.
std::expected<bool, std::string> install_media_file(const std::filesystem::path& library_root,
                                                    const std::filesystem::path& target,
                                                    std::string_view bytes);

}  // namespace kovrin::app
