/*
 * Reads and writes sidecar records, derives an object's store path from a record, and walks the
 * two folder layouts that hold objects and sidecars. Parsing goes from file bytes through a UTF-8
 * check to a line-based parser, whose error kinds are turned into message text at the file-reading
 * step. Both walks share one directory helper that skips what it cannot open instead of reporting
 * it. Extension lookups for MIME type and media kind share a single table, so the two answers come
 * from the same row.
 */
#include "src/mediaref.hpp"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <optional>
#include <system_error>

#include "base/atomic_file.hpp"
#include "base/text.hpp"

namespace kovrin {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kHeader = "%%KOVRIN-MEDIAREF";

// Empty counts as not hex, so a present but blank "hash:" line ends in the Hash error, not in the
// missing-field one.
bool is_lower_hex(std::string_view s) noexcept {
  if (s.empty()) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Optional "+", then one or more ASCII digits, at most 2^64 - 1.
std::optional<std::uint64_t> parse_u64(std::string_view s) noexcept {
  // std::from_chars takes no leading "+", so one is removed here; a lone "+" becomes empty and is
  // refused.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Overflow shows up in ec: 18446744073709551615 parses, 18446744073709551616 gives nullopt.
  if (ec != std::errc{} || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

bool is_ascii_alnum(char c) noexcept {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The entry's own type, without following links, or none when it cannot be read.
std::optional<fs::file_type> entry_type(const fs::directory_entry& e) {
  // symlink_status describes the link itself, so a link to a folder or file matches neither type
  // the walks look for and is passed over.
  std::error_code ec;
  fs::file_status st = e.symlink_status(ec);
  if (ec) return std::nullopt;
  return st.type();
}

// Calls fn for each entry directly in dir, without recursion. The error_code overloads keep
// listing failures from throwing; a failure midway ends the walk and keeps what fn has already
// collected.
template <typename Fn>
void for_each_entry(const fs::path& dir, Fn&& fn) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    fn(*it);
  }
}

struct ExtRow {
  std::string_view ext;
  std::string_view mime;
  MediaKind kind;
};

// Keys must be lower case and at most 8 characters, because find_ext lower-cases its query and
// refuses longer ones.
constexpr std::array<ExtRow, 19> kExtTable{{
    {"png", "image/png", MediaKind::Image},        {"jpg", "image/jpeg", MediaKind::Image},
    {"jpeg", "image/jpeg", MediaKind::Image},      {"gif", "image/gif", MediaKind::Image},
    {"svg", "image/svg+xml", MediaKind::Image},    {"webp", "image/webp", MediaKind::Image},
    {"pdf", "application/pdf", MediaKind::Image},  {"mp3", "audio/mpeg", MediaKind::Audio},
    {"m4a", "audio/mp4", MediaKind::Audio},        {"aac", "audio/mp4", MediaKind::Audio},
    {"wav", "audio/wav", MediaKind::Audio},        {"ogg", "audio/ogg", MediaKind::Audio},
    {"flac", "audio/flac", MediaKind::Audio},      {"mp4", "video/mp4", MediaKind::Video},
    {"m4v", "video/mp4", MediaKind::Video},        {"mov", "video/quicktime", MediaKind::Video},
    {"mkv", "video/x-matroska", MediaKind::Video}, {"avi", "video/x-msvideo", MediaKind::Video},
    {"webm", "video/webm", MediaKind::Video},
}};

// Normalises before searching: "..PNG" becomes "png" and finds the first row. The length check
// must precede the copy loop, as buf holds 8 characters. The result points into the static table,
// so it stays valid for the whole run.
const ExtRow* find_ext(std::string_view ext) noexcept {
  while (!ext.empty() && ext.front() == '.') ext.remove_prefix(1);
  if (ext.empty() || ext.size() > 8) return nullptr;
  char buf[8];
  for (std::size_t i = 0; i < ext.size(); ++i) {
    char c = ext[i];
    buf[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  std::string_view lower(buf, ext.size());
  for (const ExtRow& row : kExtTable)
    if (row.ext == lower) return &row;
  return nullptr;
}

}  // namespace

std::string mediaref_error_message(const MediaRefSidecarError& e) {
  switch (e.kind) {
    case MediaRefSidecarError::Kind::Header:
      return "E-MEDIAREF-HEADER: 缺 %%KOVRIN-MEDIAREF 头行";
    case MediaRefSidecarError::Kind::Field:
      return fmt::format("E-MEDIAREF-FIELD: 缺字段 `{}`", e.field);
    case MediaRefSidecarError::Kind::Size:
      return "E-MEDIAREF-SIZE: size 不是合法非负整数";
    case MediaRefSidecarError::Kind::Hash:
      return "E-MEDIAREF-HASH: hash 应为 hex 字符（小写）";
  }
  return {};
}

// Values are not escaped, so parse_mediaref gives back the same record only if they hold no line
// breaks or outer blanks.
std::string format_mediaref(const MediaRefSidecar& s) {
  return fmt::format("{}\nhash: {}\nsize: {}\nmime: {}\noriginal: {}\n", kHeader, s.hash, s.size,
                     s.mime, s.original);
}

std::expected<MediaRefSidecar, MediaRefSidecarError> parse_mediaref(std::string_view text) {
  using Kind = MediaRefSidecarError::Kind;
  text = strip_utf8_bom(text);

  bool header_seen = false;
  // The optionals tell an absent field from an empty one: "mime:" with nothing after it is
  // accepted as an empty string. The views point into text and are copied into strings only in the
  // final return.
  std::optional<std::string_view> hash, mime, original;
  std::optional<std::uint64_t> size;

  for (std::string_view raw : split_lines(text)) {
    std::string_view line = trim(raw);
    if (line.empty()) continue;
    if (!header_seen) {
      // The header must be the first non-blank line; anything else there fails at once.
      if (line != kHeader) return std::unexpected(MediaRefSidecarError{Kind::Header, {}});
      header_seen = true;
      continue;
    }
    // Splitting at the first colon keeps later ones in the value: "original: a:b.png" yields
    // "a:b.png". Lines without a colon and unknown keys are ignored.
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view key = trim(line.substr(0, colon));
    std::string_view value = trim(line.substr(colon + 1));
    // A repeated field overwrites the earlier value, so the last one wins. Size is checked at each
    // occurrence, so a bad one fails even if a good one follows.
    if (key == "hash") {
      hash = value;
    } else if (key == "mime") {
      mime = value;
    } else if (key == "original") {
      original = value;
    } else if (key == "size") {
      size = parse_u64(value);
      if (!size) return std::unexpected(MediaRefSidecarError{Kind::Size, {}});
    }
  }
  // Reached without a header only when the text has no non-blank line.
  if (!header_seen) return std::unexpected(MediaRefSidecarError{Kind::Header, {}});
  // The order of these checks decides which problem is reported when several fields are wrong.
  if (!hash) return std::unexpected(MediaRefSidecarError{Kind::Field, "hash"});
  if (!is_lower_hex(*hash)) return std::unexpected(MediaRefSidecarError{Kind::Hash, {}});
  if (!size) return std::unexpected(MediaRefSidecarError{Kind::Field, "size"});
  if (!mime) return std::unexpected(MediaRefSidecarError{Kind::Field, "mime"});
  if (!original) return std::unexpected(MediaRefSidecarError{Kind::Field, "original"});
  return MediaRefSidecar{std::string(*hash), *size, std::string(*mime), std::string(*original)};
}

std::expected<MediaRefSidecar, std::string> parse_mediaref_text(const fs::path& path) {
  auto bytes = read_file_bytes(path);
  if (!bytes) return std::unexpected(fmt::format("读文件失败：{}", bytes.error().message()));
  if (!is_valid_utf8(*bytes))
    return std::unexpected(fmt::format(
        "读文件失败：{}", std::make_error_code(std::errc::illegal_byte_sequence).message()));
  auto parsed = parse_mediaref(*bytes);
  if (!parsed) return std::unexpected(mediaref_error_message(parsed.error()));
  // The record owns its strings, so it outlives bytes; the move avoids copying them into the
  // differently typed result.
  return std::move(*parsed);
}

fs::path mediaref_sidecar_path(const fs::path& media_path) {
  // += appends to the path text without a separator, whereas / would add a new path component.
  fs::path out = media_path;
  out += ".mediaref";
  return out;
}

std::string media_object_rel_path(const MediaRefSidecar& s) {
  // First two characters of the hash (whole characters, should a foreign record hold non-ASCII).
  std::size_t cut = 0;
  for (int n = 0; n < 2 && cut < s.hash.size(); ++n) decode_utf8(s.hash, cut);
  std::string out;
  // The prefix is never longer than the hash, and 20 covers "/", "." and the 16 extension
  // characters at most.
  out.reserve(s.hash.size() * 2 + 20);
  out.append(s.hash, 0, cut);
  out += '/';
  out += s.hash;
  std::size_t dot = s.original.rfind('.');
  if (dot != std::string::npos) {
    std::string_view ext = std::string_view(s.original).substr(dot + 1);
    // Only a plain extension may reach the object's path: an imported sidecar's name could
    // otherwise smuggle a separator, ".." or NUL into a path under the shared store.
    bool plain = !ext.empty() && ext.size() <= 16;
    for (char c : ext) plain = plain && is_ascii_alnum(c);
    // An extension that is not plain is dropped whole, leaving just the hash as the name; "song."
    // also ends up so. Letter case is kept, so "A.PNG" gives ".PNG".
    if (plain) {
      out += '.';
      out += ext;
    }
  }
  return out;
}

std::vector<fs::path> list_shared_media_files(const fs::path& shared_media_dir) {
  std::vector<fs::path> out;
  for_each_entry(shared_media_dir, [&](const fs::directory_entry& sub) {
    // An entry whose type could not be read is nullopt, which equals no file type and is therefore
    // skipped.
    if (entry_type(sub) != fs::file_type::directory) return;
    for_each_entry(sub.path(), [&](const fs::directory_entry& f) {
      if (entry_type(f) == fs::file_type::regular) out.push_back(f.path());
    });
  });
  return out;
}

std::vector<fs::path> list_question_mediarefs(const fs::path& items_dir) {
  std::vector<fs::path> out;
  for_each_entry(items_dir, [&](const fs::directory_entry& q) {
    if (entry_type(q) != fs::file_type::directory) return;
    // A sub-folder without "assets" adds nothing, since for_each_entry returns when the folder
    // cannot be opened.
    for_each_entry(q.path() / "assets", [&](const fs::directory_entry& f) {
      if (entry_type(f) != fs::file_type::regular) return;
      // Copied because native() refers into the temporary path that filename() returns.
      const std::string name = f.path().filename().native();
      std::size_t dot = name.rfind('.');
      if (dot == std::string::npos || dot == 0) return;
      // The comparison is case-sensitive: "a.png.mediaref" is listed, "a.png.MEDIAREF" is not.
      if (std::string_view(name).substr(dot + 1) == "mediaref") out.push_back(f.path());
    });
  });
  return out;
}

std::string_view mime_for_extension(std::string_view ext) noexcept {
  const ExtRow* row = find_ext(ext);
  return row ? row->mime : std::string_view("application/octet-stream");
}

MediaKind media_kind_for_extension(std::string_view ext) noexcept {
  const ExtRow* row = find_ext(ext);
  return row ? row->kind : MediaKind::Other;
}

}  // namespace kovrin
