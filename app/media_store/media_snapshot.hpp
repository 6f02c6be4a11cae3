// The media snapshot entry: one media file of one question as the cloud sync keeps it in its
// snapshots (file name in the question, content address, extension, placement), and the
// compact JSON text of a list of them.
//
//   std::string text = kovrin::app::media_snapshot_to_json(entries);
//   // [{"filename":"a.png","hash":"0a1b2c3d4e5f","ext":"png","placement":"entity"}]
//   auto back = kovrin::app::parse_media_snapshot(text);   // or the JSON reader's error
//
// Elements are read from objects (keys in any order, unknown keys skipped, a repeated key an
// error) or from arrays of exactly four strings. Writing cannot fail.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/error.hpp"

namespace kovrin::app {

struct MediaSnapshotEntry {
  std::string filename;
  std::string hash;
  std::string ext;
  std::string placement;  // "shared" or "entity"; not checked here

  friend bool operator==(const MediaSnapshotEntry&, const MediaSnapshotEntry&) = default;
};

// One compact JSON array; "[]" for an empty list.
std::string media_snapshot_to_json(const std::vector<MediaSnapshotEntry>& entries);

// The whole list, or the reader's first error (nothing partial).
std::expected<std::vector<MediaSnapshotEntry>, json::Error> parse_media_snapshot(
    std::string_view text);

}  // namespace kovrin::app
