#include "app/shell/asset_protocol.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "app/app_manifest/app_manifest.hpp"
#include "base/atomic_file.hpp"
#include "base/file_door.hpp"
#include "base/log.hpp"
#include "base/os.hpp"
#include "base/text.hpp"

namespace kovrin::shell {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kTarget = "kovrin_local_lib::asset";
// Page images and media stay far below this; a larger file is refused rather than read whole.
constexpr std::uintmax_t kMaxAssetBytes = 512ull * 1024 * 1024;

// By extension only: what the interface shows of local files (page images, figures, media,
// PDFs); anything else is opaque bytes, never a document the web view would run.
std::string content_type_of(const fs::path& file) {
  std::string ext = path_text(file.extension());
  for (char& c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".png", "image/png"},       {".jpg", "image/jpeg"},    {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},       {".svg", "image/svg+xml"}, {".webp", "image/webp"},
      {".pdf", "application/pdf"}, {".mp3", "audio/mpeg"},    {".m4a", "audio/mp4"},
      {".wav", "audio/wav"},       {".aac", "audio/aac"},     {".flac", "audio/flac"},
      {".ogg", "audio/ogg"},       {".mp4", "video/mp4"},     {".mov", "video/quicktime"},
      {".m4v", "video/mp4"},       {".webm", "video/webm"},   {".mkv", "video/x-matroska"},
      {".avi", "video/x-msvideo"}};
  for (const auto& [e, type] : kTypes) {
    if (ext == e) return std::string(type);
  }
  return "application/octet-stream";
}

SchemeResponse plain(int status, std::string text) {
  return SchemeResponse{status, {{"Content-Type", "text/plain; charset=utf-8"}}, std::move(text)};
}

}  // namespace

std::expected<void, std::string> AssetFolders::allow_directory(const fs::path& dir) {
  if (!dir.is_absolute()) return std::unexpected("资源目录必须是绝对路径：" + path_text(dir));
  std::error_code ec;
  fs::path canonical = fs::canonical(dir, ec);
  if (ec) canonical = dir.lexically_normal();
  std::lock_guard lock(mutex_);
  for (const fs::path& d : dirs_) {
    if (d == canonical) return {};
  }
  dirs_.push_back(std::move(canonical));
  return {};
}

std::expected<void, std::string> AssetFolders::allow_file(const fs::path& file) {
  if (!file.is_absolute()) return std::unexpected("资源文件必须是绝对路径：" + path_text(file));
  std::error_code ec;
  fs::path canonical = fs::canonical(file, ec);
  if (ec || !fs::is_regular_file(canonical, ec)) {
    return std::unexpected("资源文件不存在：" + path_text(file));
  }
  std::lock_guard lock(mutex_);
  files_.insert(std::move(canonical));
  return {};
}

std::vector<fs::path> AssetFolders::folders_holding(const fs::path& file) const {
  std::lock_guard lock(mutex_);
  std::vector<fs::path> out;
  for (const fs::path& d : dirs_) {
    if (path_within(file, d)) out.push_back(d);
  }
  return out;
}

bool AssetFolders::allows(const fs::path& file) const {
  std::lock_guard lock(mutex_);
  if (files_.contains(file)) return true;
  for (const fs::path& d : dirs_) {
    if (path_within(file, d)) return true;
  }
  return false;
}

void allow_configured_folders(AssetFolders& folders, const std::vector<std::string>& patterns,
                              const fs::path& app_cache, const fs::path& app_data) {
  for (const std::string& p : patterns) {
    std::string_view v = p;
    fs::path base;
    if (v.starts_with("$APPCACHE")) {
      base = app_cache;
      v.remove_prefix(9);
    } else if (v.starts_with("$APPDATA")) {
      base = app_data;
      v.remove_prefix(8);
    } else {
      log_warn(kTarget, "资源范围不认识的模式，已忽略：" + p);
      continue;
    }
    if (v != "/**") {
      log_warn(kTarget, "资源范围只接受 <目录>/** 形式，已忽略：" + p);
      continue;
    }
    if (auto done = folders.allow_directory(base); !done) log_warn(kTarget, done.error());
  }
}

namespace {

// A SQLite database or one of its journals, by name (its bytes cannot be looked at: closing a
// descriptor of the file would drop the locks this process's connections hold on it). A library
// folder is in scope for its pictures, and its index databases lie in it too.
bool is_database_file(const fs::path& file) {
  const std::string name = file.filename().string();
  for (std::string_view suffix : {".db", ".sqlite", ".sqlite3", "-wal", "-shm", "-journal"}) {
    if (name.ends_with(suffix)) return true;
  }
  return false;
}

}  // namespace

SchemeResponse serve_asset(const AssetFolders& folders, const SchemeRequest& request) {
  if (!request.method.empty() && request.method != "GET" && request.method != "HEAD")
    return plain(405, "method not allowed");
  // Local files are for the interface only, not for the web-import windows.
  if (request.webview_label != "main") return plain(403, "forbidden");
  std::string_view encoded = request.path;
  while (encoded.starts_with('/')) encoded.remove_prefix(1);
  const fs::path wanted(percent_decode_lossy(encoded));
  if (!wanted.is_absolute()) return plain(404, "not found");
  std::error_code ec;
  const fs::path file = fs::canonical(wanted, ec);
  if (ec || !fs::is_regular_file(file, ec)) return plain(404, "not found");
  if (!folders.allows(file)) {
    log_warn(kTarget, "拒绝读取资源范围之外的文件：" + path_text(file));
    return plain(403, "forbidden");
  }
  if (is_database_file(file)) return plain(403, "forbidden");
  // By the file itself, not its name: a hard link with a picture's name may be a database of a
  // library in scope, or one this process has open. Never opened then.
  const std::vector<fs::path> libraries = folders.folders_holding(file);
  auto opened = kovrin::open_file(file, O_RDONLY, {.links = Links::follow, .libraries = libraries});
  if (!opened) {
    switch (opened.error().kind) {
      case FileOpenError::Kind::database:
        log_warn(kTarget, "拒绝读取数据库文件：" + path_text(file));
        return plain(403, "forbidden");
      case FileOpenError::Kind::not_regular:
        return plain(404, "not found");
      case FileOpenError::Kind::system:
        return plain(opened.error().err == ENOENT ? 404 : 500,
                     opened.error().err == ENOENT ? "not found" : "read failed");
    }
  }
  struct stat st {};
  if (::fstat(opened->get(), &st) != 0) return plain(500, "read failed");
  if (static_cast<std::uintmax_t>(st.st_size) > kMaxAssetBytes) return plain(403, "file too large");
  auto body = read_open_file(opened->get());
  if (!body) return plain(500, "read failed");
  // A local file is never a document that runs: an SVG opened as a page stays inert. The
  // page may read the pixels it drew from the file (a question card drawn to a picture): only
  // the application's own origin, never another page's.
  return SchemeResponse{
      200,
      {{"Content-Type", content_type_of(file)},
       {"Access-Control-Allow-Origin", app::app_origin()},
       {"Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'; sandbox"},
       {"Cache-Control", "no-store"},
       {"X-Content-Type-Options", "nosniff"}},
      request.method == "HEAD" ? std::string() : std::move(*body)};
}

}  // namespace kovrin::shell
