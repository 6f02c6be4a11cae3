/*
 * Converts library descriptors between the marker file, the LibraryMeta struct and JSON replies,
 * and upgrades old markers when they are read. One field table drives parsing and writing, so the
 * file and the reply share their keys. read_library checks the folder, reads the marker without a
 * lock, and takes the process-wide mutex only if an upgrade is due. Writes go through
 * write_file_atomic, with a final line feed added by the caller of the serializer.
 */
#include "app/library/descriptor.hpp"

#include <fmt/format.h>

#include <mutex>
#include <system_error>

#include "base/atomic_file.hpp"
#include "base/clock.hpp"
#include "base/file_door.hpp"
#include "base/json/codec.hpp"
#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/uuid.hpp"
#include "src/slug.hpp"

namespace kovrin::app {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLogTarget = "kovrin_local_lib::library";

// The order here is the order of the written keys. Renaming a key changes the file and the replies
// together, and existing markers would no longer supply that field.
constexpr json::FieldDesc kMetaFields[] = {
    json::field<&LibraryMeta::schema>("schema"), json::field<&LibraryMeta::id>("id"),
    json::field<&LibraryMeta::name>("name"),     json::field<&LibraryMeta::subject>("subject"),
    json::field<&LibraryMeta::stage>("stage"),   json::field<&LibraryMeta::created_at>("createdAt"),
    json::field<&LibraryMeta::uuid>("uuid"),     json::field<&LibraryMeta::legacy_id>("legacyId"),
};
constexpr auto kMetaType = json::record<LibraryMeta>("LibraryMeta", kMetaFields);

// Serialises the upgrade of old descriptors so that two first reads cannot draw two uuids.
std::mutex& upgrade_mutex() {
  // A function-local static is built on first use, and the language guarantees that concurrent
  // first calls build it once.
  static std::mutex m;
  return m;
}

bool schema_is_current_form(const std::string& schema) {
  return schema == "0.1" || schema == "0.2";
}

// Either condition is enough: a "0.2" descriptor without a uuid is upgraded too, and it keeps its
// "0.2".
bool needs_upgrade(const LibraryMeta& meta) {
  return !schema_is_current_form(meta.schema) || !meta.uuid.has_value();
}

// Steps 4 and 5 of reading: the marker's text, parsed. A marker that is a link to one of the
// library's databases is never opened.
std::expected<LibraryMeta, LibraryError> read_marker(const fs::path& marker) {
  // The marker's parent is the library root, passed so that read_file knows which library the link
  // rule applies to.
  const fs::path libraries[] = {marker.parent_path()};
  auto bytes = read_file(marker, {.links = Links::follow, .libraries = libraries});
  if (!bytes) return std::unexpected("读 .kovrinlib 失败：" + bytes.error().message);
  // Tested before parsing, so that broken bytes are reported as a read failure and not as a JSON
  // error.
  if (!is_valid_utf8(*bytes)) {
    return std::unexpected(std::string("读 .kovrinlib 失败：stream did not contain valid UTF-8"));
  }
  auto meta = parse_library_meta(*bytes);
  if (!meta) return std::unexpected(".kovrinlib 解析失败：" + meta.error().message);
  return meta;
}

}  // namespace

// The header's extern declaration gives this constant external linkage; constexpr alone would keep
// it private to this source file.
constexpr json::Type<LibraryMeta> kLibraryMetaJson = kMetaType;

std::expected<LibraryMeta, LibraryError> parse_library_meta(std::string_view text) {
  auto meta = json::from_text(text, kMetaType);
  if (!meta) return std::unexpected(meta.error().text());
  return std::move(*meta);
}

std::expected<std::string, LibraryError> serialize_library_meta_pretty(const LibraryMeta& meta) {
  std::string out;
  out.reserve(128);
  json::Writer w(out, json::Layout::pretty);
  json::write(w, kMetaType, meta);
  // finish() is where the writer reports a failure, so the text must not be used before it
  // succeeds.
  if (auto done = w.finish(); !done) return std::unexpected(done.error().message);
  return out;
}

void serialize_library_meta(const LibraryMeta& meta, json::Writer& w) {
  json::write(w, kMetaType, meta);
}

json::Value library_meta_value(const LibraryMeta& meta) {
  // Made by the descriptor's own writer, so that replies cannot drift from the file form.
  std::string text;
  json::Writer w(text);
  json::write(w, kMetaType, meta);
  // The return type has no room for an error, so a failed write and a failed parse both become
  // JSON null.
  if (!w.finish()) return json::Value(nullptr);
  auto value = json::parse(text);
  return value ? std::move(*value) : json::Value(nullptr);
}

namespace library {

std::expected<LibraryMeta, LibraryError> read_library(const fs::path& root) {
  const std::string shown = root.string();
  std::error_code ec;
  const fs::file_status st = fs::status(root, ec);
  // A status error of another kind, such as a denied permission on a parent folder, also gets the
  // "does not exist" message. Links are followed, so a link to a directory is accepted.
  if (ec || !fs::exists(st)) return std::unexpected("目录不存在：" + shown);
  if (!fs::is_directory(st)) return std::unexpected("不是目录：" + shown);
  const fs::path marker = root / kLibraryMarkerName;
  const fs::file_status marker_st = fs::status(marker, ec);
  if (ec || !fs::exists(marker_st)) {
    return std::unexpected("不是题库目录（缺 .kovrinlib）：" + shown);
  }

  auto meta = read_marker(marker);
  // Current descriptors and read errors leave here, which keeps ordinary reads free of the lock.
  if (!meta || !needs_upgrade(*meta)) return meta;

  std::lock_guard lock(upgrade_mutex());
  // Another reader may have upgraded the file while we waited: take what is stored now.
  auto current = read_marker(marker);
  if (!current || !needs_upgrade(*current)) return current;

  // Works on a copy, because `current` must stay as read for the two fallbacks below.
  LibraryMeta upgraded = *current;
  // The uuid and legacy_id are set together. With a uuid already present both stay untouched, and
  // only an unknown schema is replaced.
  if (!upgraded.uuid) {
    upgraded.legacy_id = upgraded.id;
    upgraded.uuid = kovrin::new_uuid_v4();
  }
  if (!schema_is_current_form(upgraded.schema)) upgraded.schema = "0.1";
  auto text = serialize_library_meta_pretty(upgraded);
  if (!text) {
    log_warn(kLogTarget,
             "[read_library] 迁移序列化失败（不阻塞读，返回未迁移 meta）：" + text.error().message);
    return current;
  }
  *text += '\n';
  // If the write fails, the new uuid is dropped along with `upgraded`. Returning it would hand out
  // an identity that is not stored, and the next read would draw a different one.
  if (auto written = write_file_atomic(marker, *text); !written) {
    log_warn(kLogTarget,
             "[read_library] 迁移写回失败（不阻塞读，返回未迁移 meta，下次 read 重试）：" +
                 written.error().message());
    return current;
  }
  return upgraded;
}

}  // namespace library

bool is_library_root(const fs::path& path) { return library::read_library(path).has_value(); }

std::expected<void, LibraryError> write_library_meta(const fs::path& root,
                                                     const LibraryMeta& meta) {
  // The schema is changed in a copy, so the caller's struct keeps its old value after the call.
  LibraryMeta copy = meta;
  copy.schema = "0.2";
  auto text = serialize_library_meta_pretty(copy);
  if (!text) return std::unexpected("序列化 .kovrinlib 失败：" + text.error().message);
  *text += '\n';
  if (auto written = write_file_atomic(root / kLibraryMarkerName, *text); !written) {
    return std::unexpected("写 .kovrinlib 失败：" + written.error().message());
  }
  return {};
}

std::string new_library_id(std::string_view trimmed_name) {
  const std::string slug = slugify(trimmed_name);
  const std::int64_t secs = clock_now_unix_seconds();
  // A clock at or before 1970 counts as zero instead of wrapping to a huge unsigned number. At
  // second 36 the suffix is "10", so the slug "abc" gives "lib_abc_10" and an empty slug gives
  // "lib_10".
  const std::string t = to_base36(secs > 0 ? static_cast<std::uint64_t>(secs) : 0);
  return slug.empty() ? "lib_" + t : "lib_" + slug + "_" + t;
}

}  // namespace kovrin::app
