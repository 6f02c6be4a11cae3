// The library descriptor `.kovrinlib`: reading it (old descriptors are upgraded on read),
// writing it, its file and reply forms, and the id of a new library. A directory is a library
// exactly when `library::read_library` succeeds on it.
//
//   auto meta = kovrin::app::library::read_library(root);
//   if (!meta) return fail(meta.error());   // "不是题库目录（缺 .kovrinlib）：/data/x"
//   std::string file = *kovrin::app::serialize_library_meta_pretty(*meta) + "\n";
//
// Failures are message texts without an error code; paths in them are shown as passed in.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "app/library/library.hpp"
#include "app/library/library_error.hpp"
#include "base/json/codec.hpp"
#include "base/json/value.hpp"

namespace kovrin::json {
class Writer;
}

namespace kovrin::app {

// The marker file's name in a library root.
inline constexpr std::string_view kLibraryMarkerName = ".kovrinlib";

namespace library {

// The descriptor of the library at `root` (the directory, not the marker). Fails with
// "目录不存在：<root>", "不是目录：<root>", "不是题库目录（缺 .kovrinlib）：<root>",
// "读 .kovrinlib 失败：<system text>" or ".kovrinlib 解析失败：<reader text>". A descriptor
// without `uuid`, or whose schema is neither "0.1" nor "0.2", is upgraded (new uuid with
// `legacyId` = `id`; schema "0.1") and written back atomically; when the write-back fails the
// descriptor as read is returned and a warning is logged. Upgrades are serialised within the
// process and re-read the marker first, so concurrent first reads all get the stored uuid.
std::expected<LibraryMeta, LibraryError> read_library(const std::filesystem::path& root);

}  // namespace library

// True exactly when library::read_library succeeds on `path` (with its effects).
bool is_library_root(const std::filesystem::path& path);

// Writes `meta` with schema "0.2" (every other key unchanged) to root/.kovrinlib atomically.
// Fails with "序列化 .kovrinlib 失败：…" or "写 .kovrinlib 失败：<system text>"; the old file
// stays intact on failure.
std::expected<void, LibraryError> write_library_meta(const std::filesystem::path& root,
                                                     const LibraryMeta& meta);

// The file form without its final line feed: pretty JSON, the eight keys in order, null for an
// absent uuid or legacyId. Fails only with the JSON writer's text.
std::expected<std::string, LibraryError> serialize_library_meta_pretty(const LibraryMeta& meta);

// Writes the reply form (the eight keys, null for absent ones) into `w`.
void serialize_library_meta(const LibraryMeta& meta, json::Writer& w);

// The descriptor's record: the file form's and the reply form's.
extern const json::Type<LibraryMeta> kLibraryMetaJson;

// The reply form as a value tree, keys in file order.
json::Value library_meta_value(const LibraryMeta& meta);

// Parses descriptor text (any key order, unknown keys skipped, repeated keys and a byte-order
// mark refused). Fails with the JSON reader's text (with line and column).
std::expected<LibraryMeta, LibraryError> parse_library_meta(std::string_view text);

// "lib_" + slugify(name) + "_" + base-36 UTC seconds, or "lib_" + seconds for an empty slug.
// `trimmed_name` must already be trimmed.
std::string new_library_id(std::string_view trimmed_name);

}  // namespace kovrin::app
