/*
 * Makes a directory a library by writing its marker file, and reads, lists and changes the
 * descriptor that marker holds. Creation checks the texts, then the location, then the target,
 * makes the directory if needed, and writes the marker as the last step. An update reads the
 * descriptor, changes the record and replaces the whole marker. The functions share nothing in
 * memory; the marker on disk connects one call with the next.
 */
#include "app/library/library_commands.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "app/library/descriptor.hpp"
#include "app/library/library_internal.hpp"
#include "base/atomic_file.hpp"
#include "base/clock.hpp"
#include "base/os.hpp"
#include "base/text.hpp"
#include "base/unique_fd.hpp"
#include "base/uuid.hpp"
#include "src/ids.hpp"
#include "src/slug.hpp"

namespace kovrin::app {
namespace {

namespace fs = std::filesystem;

std::string symlink_refusal(const std::string& target) {
  return target +
         " 是一个符号链接（symlink），出于安全考虑拒绝写入（它可能指向意料之外的位置）：请先移除或"
         "重命"
         "名该链接，或换一个题库名称";
}

// `symlink_status` does not follow the link, so a dangling link counts too. A path that is missing
// or cannot be examined gives false.
bool is_link(const fs::path& p) {
  std::error_code ec;
  return fs::is_symlink(fs::symlink_status(p, ec));
}

// `status` follows links, so a dangling link at the marker's place counts as no marker, as does a
// failed lookup. The exclusive open in `write_new_marker` still stops on such a link.
bool marker_present(const fs::path& dir) {
  std::error_code ec;
  return fs::exists(fs::status(dir / kLibraryMarkerName, ec));
}

// An entry other than ".DS_Store" (an unreadable entry counts as one), or the listing error.
std::expected<bool, std::error_code> holds_foreign_entries(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::unexpected(ec);
  // On failure `increment(ec)` sets `ec` and makes the iterator the end iterator, so the loop ends
  // without an exception; a range-for would throw.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (it->path().filename() != ".DS_Store") return true;
  }
  // A failing step of the listing is an entry we could not read.
  return static_cast<bool>(ec);
}

// Creates the marker exclusively, never through a link, and removes it again when the write
// fails so that no half-written descriptor is left behind.
std::expected<void, LibraryError> write_new_marker(const fs::path& marker, std::string_view bytes) {
  UniqueFd fd(open_fd(marker, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, {}, 0666));
  // Returns before the `unlink` below: when the open fails, whatever sits at that path was not
  // made by this call and must stay.
  if (!fd) return std::unexpected("写 .kovrinlib 失败：" + errno_text(errno));
  int err = kovrin::write_all(fd.get(), bytes);
  if (const int closed = fd.close(); closed != 0 && err == 0) err = closed;
  if (err != 0) {
    ::unlink(marker.c_str());
    return std::unexpected("写 .kovrinlib 失败：" + errno_text(err));
  }
  return {};
}

// Leaves `target` in place on failure; the caller knows who made it. The checks also serve cases
// that `create_library_at` lets through: a plain file at the target, and a directory that already
// has a marker.
std::expected<LibraryMeta, LibraryError> write_descriptor_into(const fs::path& target,
                                                               std::string_view name,
                                                               std::string_view subject,
                                                               std::string_view stage) {
  const std::string shown = target.string();
  if (is_link(target)) return std::unexpected(symlink_refusal(shown));
  std::error_code ec;
  const fs::file_status st = fs::status(target, ec);
  if (ec || !fs::exists(st)) return std::unexpected("目录不存在：" + shown);
  if (!fs::is_directory(st)) return std::unexpected("不是目录：" + shown);
  if (marker_present(target))
    return std::unexpected("该目录已经是一个题库（含 .kovrinlib）：" + shown);

  // A clock before 1970 is stored as second 0, since a negative count cast to unsigned would
  // become a huge time.
  const std::int64_t secs = clock_now_unix_seconds();
  LibraryMeta meta{
      .schema = "0.2",
      .id = new_library_id(name),
      .name = std::string(name),
      .subject = std::string(subject),
      .stage = std::string(stage),
      .created_at = format_rfc3339_utc(secs > 0 ? static_cast<std::uint64_t>(secs) : 0),
      .uuid = kovrin::new_uuid_v4(),
      .legacy_id = std::nullopt,
  };
  auto text = serialize_library_meta_pretty(meta);
  if (!text) return std::unexpected("序列化失败：" + text.error().message);
  *text += '\n';
  if (auto w = write_new_marker(target / kLibraryMarkerName, *text); !w) {
    return std::unexpected(w.error());
  }
  return meta;
}

}  // namespace

std::string library_dir_name(std::string_view trimmed_name) {
  const std::string out = library_internal::replace_forbidden_name_chars(trimmed_name, '_');
  // A view into `out`, which must stay alive and unchanged until `dir` has its own copy.
  std::string_view core = out;
  while (!core.empty() && (core.front() == '.' || core.front() == ' ')) core.remove_prefix(1);
  while (!core.empty() && (core.back() == '.' || core.back() == ' ')) core.remove_suffix(1);
  std::string dir = core.empty() ? std::string("题库") : std::string(core);
  // Without a "." `find` gives npos and `substr` takes the whole name. The "_" can undo an ending,
  // so it goes on first: "CON.library" becomes "CON.library_" and needs ".library" again.
  if (is_windows_reserved_name(std::string_view(dir).substr(0, dir.find('.')))) dir += '_';
  if (!dir.ends_with(".library")) dir += ".library";
  return dir;
}

std::expected<CreateLibraryResult, AppError> create_library_at(const std::string& location,
                                                               std::string_view name,
                                                               std::string_view subject,
                                                               std::string_view stage, bool force) {
  // Every refusal but the non-empty folder's is an uncoded text.
  auto refuse = [](std::string text) { return std::unexpected(plain_io_error(std::move(text))); };
  const std::string_view tname = trim(name);
  const std::string_view tsubject = trim(subject);
  const std::string_view tstage = trim(stage);
  if (tname.empty()) return refuse("题库名称不能为空");
  if (tsubject.empty()) return refuse("主学科不能为空");
  if (tstage.empty()) return refuse("学段不能为空");

  std::error_code ec;
  const fs::file_status loc = fs::status(location, ec);
  if (ec || !fs::exists(loc)) return refuse("位置不存在：" + location);
  if (!fs::is_directory(loc)) return refuse("不是目录：" + location);

  // The name has no "/" and no leading "." left, so the target is a direct child of `location`:
  // "../x" turns into ".._x", then "_x", then "_x.library".
  const fs::path target = fs::path(location) / library_dir_name(tname);
  const std::string shown = target.string();
  // Has to come before `fs::status`, which follows links: a link to a directory would look like
  // the directory itself.
  if (is_link(target)) return refuse(symlink_refusal(shown));

  bool created = false;
  const fs::file_status existing = fs::status(target, ec);
  if (ec || !fs::exists(existing)) {
    // `mkdir` fails if the path has appeared since the check, so `created` is set just for a
    // directory this call made.
    if (::mkdir(target.c_str(), 0777) != 0) {
      return refuse("创建目录 " + shown + " 失败：" + errno_text(errno));
    }
    created = true;
  } else if (!force && fs::is_directory(existing) && !marker_present(target)) {
    auto foreign = holds_foreign_entries(target);
    if (!foreign) {
      return refuse("读取目录 " + shown + " 失败：" + foreign.error().message());
    }
    if (*foreign) {
      return std::unexpected(known_code_error(
          "E-LIB-DIR-NOT-EMPTY",
          "位置下已存在同名非空文件夹（" + shown + "），继续会把其中内容并入新题库"));
    }
  }

  auto meta = write_descriptor_into(target, tname, tsubject, tstage);
  if (!meta) {
    // `rmdir` removes an empty directory only, so files put there meanwhile survive. It works
    // after a failed write because `write_new_marker` has already unlinked its partial marker.
    if (created) ::rmdir(target.c_str());
    return refuse(std::move(meta.error().message));
  }
  return CreateLibraryResult{.meta = std::move(*meta), .path = shown};
}

// A new name changes the descriptor alone: the id and the directory keep theirs.
std::expected<LibraryMeta, AppError> update_library_meta_at(
    const fs::path& path, const std::optional<std::string>& name,
    const std::optional<std::string>& subject, const std::optional<std::string>& stage) {
  auto meta = library::read_library(path);
  if (!meta) return std::unexpected(plain_io_error(std::move(meta.error().message)));
  auto apply = [](const std::optional<std::string>& given, std::string& field) {
    if (!given) return;
    const std::string_view t = trim(*given);
    if (!t.empty()) field = std::string(t);
  };
  apply(name, meta->name);
  apply(subject, meta->subject);
  apply(stage, meta->stage);
  auto text = serialize_library_meta_pretty(*meta);
  if (!text) return std::unexpected(plain_io_error("序列化失败：" + text.error().message));
  *text += '\n';
  if (auto w = write_file_atomic(path / kLibraryMarkerName, *text); !w) {
    return std::unexpected(plain_io_error("写 .kovrinlib 失败：" + w.error().message()));
  }
  return std::move(*meta);
}

std::expected<CreateLibraryResult, AppError> create_library(const std::string& location,
                                                            const std::string& name,
                                                            const std::string& subject,
                                                            const std::string& stage, bool force) {
  return create_library_at(location, name, subject, stage, force);
}

// Repeated paths are read and listed again. Listing can write to disk, because the reader stores
// the upgrade of an old descriptor.
std::expected<json::Value, AppError> list_libraries(const std::vector<std::string>& paths) {
  json::Array entries;
  entries.reserve(paths.size());
  for (const std::string& p : paths) {
    auto meta = library::read_library(p);
    entries.push_back(json::Object{
        {"path", p},
        {"meta", meta ? library_meta_value(*meta) : json::Value(nullptr)},
        {"error", meta ? json::Value(nullptr) : json::Value(meta.error().message)},
    });
  }
  return json::Value(std::move(entries));
}

std::expected<json::Value, AppError> read_library(const std::string& path) {
  // The qualifier is needed: inside this function the bare name means the command itself.
  auto meta = library::read_library(path);
  // The descriptor reader's messages carry no code.
  if (!meta) return std::unexpected(plain_io_error(std::move(meta.error().message)));
  return library_meta_value(*meta);
}

std::expected<json::Value, AppError> update_library_meta(const std::string& path,
                                                         const std::optional<std::string>& name,
                                                         const std::optional<std::string>& subject,
                                                         const std::optional<std::string>& stage) {
  auto meta = update_library_meta_at(path, name, subject, stage);
  if (!meta) return std::unexpected(std::move(meta.error()));
  return library_meta_value(*meta);
}

}  // namespace kovrin::app
