#include "app/library/pack_export.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <system_error>

#include "app/library/zip_sink.hpp"
#include "base/atomic_file.hpp"
#include "base/build_info.hpp"
#include "base/clock.hpp"
#include "base/file_door.hpp"
#include "base/json/writer.hpp"
#include "base/leftovers.hpp"
#include "base/os.hpp"
#include "base/text.hpp"
#include "base/unique_fd.hpp"
#include "src/mediaref.hpp"
#include "src/question_files.hpp"
#include "src/slug.hpp"

namespace kovrin::app {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kCode = "E-CMD-EXPORT: ";
constexpr std::uint64_t kZip32Limit = 0xffffffffull;  // no zip64 records are written

std::atomic<std::uint64_t> g_export_counter{0};

std::string export_error(std::string_view text) { return std::string(kCode) + std::string(text); }

bool is_exportable_id(std::string_view id) {
  if (id.empty()) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
}

// The move into place replaces whatever is at the output path but a folder (which the move
// itself refuses): a link, a named pipe, a socket or a device node there would be swapped for
// the pack (run as root, even a device of the system). Only a regular file, or nothing, may be
// replaced.
std::expected<void, std::string> refuse_unusual_out_path(const fs::path& out_path) {
  struct stat st {};
  if (::lstat(out_path.c_str(), &st) != 0 || S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) return {};
  return std::unexpected(
      export_error("导出路径 " + path_text(out_path) + " 已存在且不是普通文件，拒绝覆盖"));
}

std::string temp_pack_prefix(const fs::path& out_path) {
  return "." + (out_path.has_filename() ? out_path.filename().native() : "export") + ".tmp-";
}

fs::path out_folder(const fs::path& out_path) {
  fs::path dir = out_path.parent_path();
  return dir.empty() ? fs::path(".") : dir;
}

fs::path temp_pack_path(const fs::path& out_path) {
  return out_folder(out_path) / (temp_pack_prefix(out_path) + std::to_string(::getpid()) + "-" +
                                 std::to_string(g_export_counter.fetch_add(1)));
}

// The writer of a temporary pack of `out_path`'s: our own name ".<out name>.tmp-<pid>-<n>", or
// the zip writer's "<that>.XXXXXX" in which the archive is written before it is renamed onto
// ours.
std::optional<std::uint32_t> temp_pack_owner(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix)) return std::nullopt;
  std::string_view ours = name;
  const std::size_t dot = name.find('.', prefix.size());
  if (dot != std::string_view::npos) {
    const std::string_view suffix = name.substr(dot + 1);
    if (suffix.size() != 6 || !std::ranges::all_of(suffix, [](char c) {
          return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        }))
      return std::nullopt;
    ours = name.substr(0, dot);
  }
  return temp_name_owner(ours);
}

// Removes the temporary packs of `out_path` that exports killed before their end left beside
// it: regular files whose writer is gone (writer_is_gone). Best effort.
void clear_dead_temp_packs(const fs::path& out_path) {
  const std::string prefix = temp_pack_prefix(out_path);
  std::error_code ec;
  for (fs::directory_iterator it(out_folder(out_path), ec), end; !ec && it != end;
       it.increment(ec)) {
    const auto owner = temp_pack_owner(it->path().filename().native(), prefix);
    if (!owner) continue;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const auto written = modified_at(it->path());
    if (written && writer_is_gone(*owner, *written)) ::unlink(it->path().c_str());
  }
}

// A file that can be opened for reading and is no database (a picture or a store object of a
// question may be a link or a hard link to the library's index): its size at that moment, or
// the refusal or the system's error text. Its bytes are read once, by the zip writer when the
// archive is finished, so that memory stays bounded and no asset is read twice.
std::expected<std::uint64_t, LibraryError> check_readable(const fs::path& p,
                                                          const fs::path& library) {
  const fs::path libraries[] = {library};
  const auto fd = open_file(p, O_RDONLY, {.links = Links::follow, .libraries = libraries});
  if (!fd) return std::unexpected(fd.error().message);
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return std::unexpected(errno_text(errno));
  return static_cast<std::uint64_t>(st.st_size);
}

// A question file or pointer read whole, unless it is a database.
std::expected<std::string, LibraryError> read_unless_database(const fs::path& p,
                                                              const fs::path& library) {
  const fs::path libraries[] = {library};
  auto bytes = read_file(p, {.links = Links::follow, .libraries = libraries});
  if (!bytes) return std::unexpected(bytes.error().message);
  return std::move(*bytes);
}

// The bytes of a file for the zip writer, which reads its sources when the archive is
// finished: the file is opened then, through the same guard (a path swapped since the check
// cannot bring the index in), and exactly the size checked is read, one file open at a time.
class GuardedFileSource {
 public:
  GuardedFileSource(fs::path path, const fs::path& library, std::uint64_t size)
      : path_(std::move(path)), libraries_{library}, size_(size) {
    zip_error_init(&error_);
  }
  ~GuardedFileSource() { zip_error_fini(&error_); }

  static zip_int64_t call(void* self, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    auto* source = static_cast<GuardedFileSource*>(self);
    try {
      return source->on(data, len, cmd);
    } catch (...) {
      // The writer is C: nothing may leave through it.
      zip_error_set(&source->error_, ZIP_ER_MEMORY, 0);
      return -1;
    }
  }

 private:
  zip_int64_t fail(int zip_code, int err) {
    zip_error_set(&error_, zip_code, err);
    return -1;
  }

  zip_int64_t on(void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    switch (cmd) {
      case ZIP_SOURCE_OPEN: {
        auto fd = open_file(path_, O_RDONLY, {.links = Links::follow, .libraries = libraries_});
        if (!fd) return fail(ZIP_ER_OPEN, fd.error().err != 0 ? fd.error().err : EACCES);
        fd_ = std::move(*fd);
        done_ = 0;
        return 0;
      }
      case ZIP_SOURCE_READ: {
        const std::uint64_t want = std::min<std::uint64_t>(len, size_ - done_);
        if (want == 0) return 0;
        ssize_t n = 0;
        do {
          n = ::read(fd_.get(), data, static_cast<std::size_t>(want));
        } while (n < 0 && errno == EINTR);
        if (n < 0) return fail(ZIP_ER_READ, errno);
        // Shorter than when it was checked: the entry's size would be wrong.
        if (n == 0) return fail(ZIP_ER_READ, EIO);
        done_ += static_cast<std::uint64_t>(n);
        return n;
      }
      case ZIP_SOURCE_CLOSE:
        fd_.reset();
        return 0;
      case ZIP_SOURCE_STAT: {
        if (len < sizeof(zip_stat_t)) return fail(ZIP_ER_INVAL, 0);
        auto* st = static_cast<zip_stat_t*>(data);
        zip_stat_init(st);
        st->size = size_;
        st->valid |= ZIP_STAT_SIZE;
        return sizeof(zip_stat_t);
      }
      case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&error_, data, len);
      case ZIP_SOURCE_FREE:
        delete this;
        return 0;
      case ZIP_SOURCE_SUPPORTS:
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                              ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE,
                                              -1);
      default:
        return fail(ZIP_ER_OPNOTSUPP, 0);
    }
  }

  fs::path path_;
  fs::path libraries_[1];
  std::uint64_t size_;
  UniqueFd fd_;
  std::uint64_t done_ = 0;
  zip_error_t error_;
};

// One pack being written. Entry data that was read into memory stays here until the archive
// is finished, since the zip writer reads its sources only then.
class PackWriter {
 public:
  std::expected<void, LibraryError> open(UniqueFd temp) {
    auto sink = ZipSink::create(std::move(temp));
    if (!sink) return std::unexpected(std::move(sink.error()));
    zip_.emplace(std::move(*sink));
    return {};
  }

  // The file the archive is written into.
  int fd() const { return zip_ ? zip_->fd() : -1; }

  // Adds `name` with in-memory bytes. The first error text says which step failed: starting
  // the entry (`start_error`) or setting its stored form (`write_error`).
  std::expected<void, LibraryError> add_bytes(const std::string& name, std::string bytes,
                                              std::string_view start_error,
                                              std::string_view write_error) {
    const std::string& kept = buffers_.emplace_back(std::move(bytes));
    zip_source_t* src = zip_source_buffer(zip(), kept.data(), kept.size(), 0);
    return add(name, src, start_error, write_error);
  }

  // Adds `name` with the bytes of file `path` (`size` bytes), read when the archive is
  // finished, unless the file is then a database of `library`.
  std::expected<void, LibraryError> add_file(const std::string& name, const fs::path& path,
                                             const fs::path& library, std::uint64_t size,
                                             std::string_view start_error,
                                             std::string_view write_error) {
    if (size > kZip32Limit) {
      return std::unexpected(std::string(write_error) + "文件不小于 4 GiB，包格式不支持");
    }
    auto file = std::make_unique<GuardedFileSource>(path, library, size);
    zip_source_t* src = zip_source_function(zip(), &GuardedFileSource::call, file.get());
    if (src != nullptr) (void)file.release();  // the source frees it
    return add(name, src, start_error, write_error);
  }

  std::expected<void, LibraryError> close() {
    if (auto closed = zip_->close(); !closed) return std::unexpected(std::move(closed.error()));
    return {};
  }

 private:
  zip_t* zip() const { return zip_->archive(); }

  std::expected<void, LibraryError> add(const std::string& name, zip_source_t* src,
                                        std::string_view start_error,
                                        std::string_view write_error) {
    if (src == nullptr) return std::unexpected(std::string(start_error) + zip_strerror(zip()));
    // Without ZIP_FL_OVERWRITE a name already in the archive is refused.
    zip_int64_t idx = zip_file_add(zip(), name.c_str(), src, ZIP_FL_ENC_UTF_8);
    if (idx < 0) {
      zip_source_free(src);
      return std::unexpected(std::string(start_error) + zip_strerror(zip()));
    }
    auto i = static_cast<zip_uint64_t>(idx);
    // Deflate at level 6, 1980-01-01 00:00:00 (DOS time 0x0000, date 0x0021) and a plain
    // rw-r--r-- file for every entry, so a pack does not depend on when or how its files
    // were made.
    if (zip_set_file_compression(zip(), i, ZIP_CM_DEFLATE, 6) != 0 ||
        zip_file_set_dostime(zip(), i, 0x0000, 0x0021, 0) != 0 ||
        zip_file_set_external_attributes(zip(), i, 0, ZIP_OPSYS_UNIX,
                                         static_cast<zip_uint32_t>(0100644) << 16) != 0) {
      return std::unexpected(std::string(write_error) + zip_strerror(zip()));
    }
    return {};
  }

  std::optional<ZipSink> zip_;
  std::deque<std::string> buffers_;
};

std::expected<std::vector<std::string>, LibraryError> select_ids(
    const fs::path& library, const std::optional<std::vector<std::string>>& given) {
  if (!given) return list_question_dirs(library);
  std::vector<std::string> out;
  for (const std::string& id : *given)
    if (is_exportable_id(id)) out.push_back(id);
  return out;
}

// Writes the pack into `pack`; returns the first failure message.
std::expected<void, LibraryError> write_entries(PackWriter& pack, const fs::path& library,
                                                const LibraryMeta& meta,
                                                const std::vector<std::string>& ids,
                                                const LibraryFileOps& ops) {
  const std::string start_error = export_error("写 zip entry 失败：");
  std::set<std::string> written_objects;
  for (const std::string& id : ids) {
    auto source = read_unless_database(question_source(library, id), library);
    if (!source || !is_valid_utf8(*source)) {
      std::string e = source ? "文件内容不是有效的 UTF-8" : source.error().message;
      return std::unexpected(export_error("读题目 " + id + " 源文件失败：" + e));
    }
    if (auto r = pack.add_bytes(question_source_rel(id), std::move(*source), start_error,
                                export_error("写题目 " + id + " 失败："));
        !r) {
      return r;
    }

    std::error_code ec;
    fs::directory_iterator it(question_assets_dir(library, id), ec);
    if (ec) continue;  // no assets
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) return std::unexpected(export_error("读 " + id + " assets 失败：" + ec.message()));
      fs::file_status st = it->symlink_status(ec);
      if (ec) return std::unexpected(export_error("读 " + id + " assets 失败：" + ec.message()));
      if (!fs::is_regular_file(st)) continue;  // sub-folders and links are not packed
      const fs::path& file = it->path();
      const std::string name = lossy_utf8(file.filename().native());
      const std::string entry =
          question_dir_rel(id) + "/" + std::string(kQuestionAssetsFolder) + "/" + name;
      const std::string read_error = export_error("读 " + id + "/" + name + " 失败：");
      const std::string write_error = export_error("写 " + id + "/" + name + " 失败：");

      if (name.size() < 9 || !name.ends_with(".mediaref")) {
        auto size = check_readable(file, library);
        if (!size) return std::unexpected(read_error + size.error().message);
        if (auto r = pack.add_file(entry, file, library, *size, start_error, write_error); !r)
          return r;
        continue;
      }

      auto bytes = read_unless_database(file, library);
      if (!bytes) return std::unexpected(read_error + bytes.error().message);
      auto sidecar = parse_mediaref(lossy_utf8(*bytes));
      if (auto r = pack.add_bytes(entry, std::move(*bytes), start_error, write_error); !r) return r;
      if (!sidecar) continue;  // packed as a plain file, no object follows
      const std::string object = media_object_rel_path(*sidecar);
      if (!written_objects.insert(object).second) continue;
      const fs::path object_file = library / "shared" / "media" / object;
      auto size = check_readable(object_file, library);
      if (!size) {
        return std::unexpected(export_error("读共享媒体 " + object + " 失败（" + id + " 的 " +
                                            name + " 指向的实体缺失）：" + size.error().message));
      }
      if (auto r = pack.add_file("shared_media/" + object, object_file, library, *size, start_error,
                                 export_error("写共享媒体 " + object + " 失败："));
          !r) {
        return r;
      }
    }
  }

  if (auto tree = ops.read_folders_json(library); tree && !tree->folders.empty()) {
    std::unordered_set<std::string> keep(ids.begin(), ids.end());
    retain_folder_items(tree->folders, keep);
    auto text = ops.serialize_folder_tree(*tree);
    if (!text)
      return std::unexpected(export_error("序列化 folders.json 失败：" + text.error().message));
    const std::string error = export_error("写 folders.json 失败：");
    if (auto r = pack.add_bytes("folders.json", std::move(*text), error, error); !r) return r;
  }

  PackManifest manifest;
  manifest.source_library_uuid = meta.uuid;
  manifest.source_library_name = meta.name;
  manifest.exported_at = format_rfc3339_utc(
      static_cast<std::uint64_t>(std::max<std::int64_t>(0, clock_now_unix_seconds())));
  manifest.app_version = std::string(build_version());
  manifest.question_count = ids.size();
  manifest.question_ids = ids;
  auto text = serialize_pack_manifest_pretty(manifest);
  if (!text) return std::unexpected(export_error("序列化 manifest 失败：" + text.error().message));
  const std::string error = export_error("写 manifest 失败：");
  return pack.add_bytes("manifest.json", std::move(*text), error, error);
}

}  // namespace

std::expected<std::vector<std::string>, LibraryError> list_question_dirs(const fs::path& library) {
  std::error_code ec;
  fs::directory_iterator it(questions_dir(library), ec);
  if (ec == std::errc::no_such_file_or_directory) return std::vector<std::string>{};
  if (ec) return std::unexpected("读 items 目录失败：" + ec.message());
  std::vector<std::string> ids;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected("读 items 目录条目失败：" + ec.message());
    fs::file_status st = it->symlink_status(ec);
    if (ec) return std::unexpected("读 items 目录条目失败：" + ec.message());
    if (!fs::is_directory(st)) continue;
    std::string name = lossy_utf8(it->path().filename().native());
    if (auto id = question_folder_id(name)) ids.emplace_back(*id);
  }
  std::sort(ids.begin(), ids.end());  // std::string orders by unsigned bytes
  return ids;
}

std::expected<std::string, LibraryError> serialize_pack_manifest_pretty(const PackManifest& m) {
  std::string out;
  out.reserve(128);
  json::Writer w(out, json::Layout::pretty);
  w.begin_object();
  w.key("schema");
  w.string(m.schema);
  w.key("source_library_uuid");
  if (m.source_library_uuid) {
    w.string(*m.source_library_uuid);
  } else {
    w.null();
  }
  w.key("source_library_name");
  w.string(m.source_library_name);
  w.key("exported_at");
  w.string(m.exported_at);
  w.key("app_version");
  w.string(m.app_version);
  w.key("question_count");
  w.unsigned_integer(m.question_count);
  w.key("question_ids");
  w.begin_array();
  for (const std::string& id : m.question_ids) w.string(id);
  w.end_array();
  w.end_object();
  if (auto done = w.finish(); !done) return std::unexpected(done.error().message);
  return out;
}

void retain_folder_items(std::vector<FolderNode>& folders,
                         const std::unordered_set<std::string>& keep) {
  for (FolderNode& f : folders) {
    std::erase_if(f.items, [&](const std::string& id) { return !keep.contains(id); });
    retain_folder_items(f.children, keep);
  }
}

std::string serialize_export_library_result(const ExportLibraryResult& r) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("question_count");
  w.unsigned_integer(r.question_count);
  w.key("out_path");
  w.string(r.out_path);
  w.end_object();
  return out;
}

std::expected<ExportLibraryResult, LibraryError> export_library_zip(
    const fs::path& library, const std::optional<std::vector<std::string>>& question_ids,
    const fs::path& out_path, const LibraryFileOps& ops) {
  auto meta = ops.read_library(library);
  if (!meta) return std::unexpected(export_error("读题库 meta 失败：" + meta.error().message));
  auto ids = select_ids(library, question_ids);
  if (!ids) return std::unexpected(ids.error());
  if (ids->empty()) return std::unexpected(export_error("没有可导出的题目"));
  if (auto usable = refuse_unusual_out_path(out_path); !usable)
    return std::unexpected(std::move(usable.error()));

  clear_dead_temp_packs(out_path);
  const fs::path temp = temp_pack_path(out_path);
  UniqueFd temp_fd = open_fd(temp, O_RDWR | O_CREAT | O_EXCL, {}, 0644);
  if (!temp_fd) return std::unexpected(export_error("创建导出临时文件失败：" + errno_text(errno)));

  auto result = [&]() -> std::expected<void, LibraryError> {
    PackWriter pack;
    if (auto r = pack.open(std::move(temp_fd)); !r) {
      return std::unexpected(export_error("创建导出临时文件失败：" + r.error().message));
    }
    if (auto r = write_entries(pack, library, *meta, *ids, ops); !r) return r;
    if (auto r = pack.close(); !r) {
      return std::unexpected(export_error("完成 zip 写入失败：" + r.error().message));
    }
    if (::fsync(pack.fd()) != 0) {
      return std::unexpected(export_error("导出文件落盘失败：" + errno_text(errno)));
    }
    // Checked again just before the move: the export may have taken a while.
    if (auto usable = refuse_unusual_out_path(out_path); !usable)
      return std::unexpected(std::move(usable.error()));
    std::error_code ec;
    fs::rename(temp, out_path, ec);
    if (ec) return std::unexpected(export_error("导出文件落位失败：" + ec.message()));
    const fs::path folder = out_path.parent_path();
    (void)fsync_folder(folder.empty() ? fs::path(".") : folder);
    return {};
  }();
  if (!result) {
    ::unlink(temp.c_str());
    return std::unexpected(result.error());
  }
  return ExportLibraryResult{ids->size(), out_path.native()};
}

std::expected<ExportLibraryResult, AppError> export_library(
    const std::string& library, const std::optional<std::vector<std::string>>& question_ids,
    const std::string& out_path, const LibraryFileOps& ops) {
  auto exported = export_library_zip(library, question_ids, out_path, ops);
  // The export's own code is not one the interface reads off a text: it has always found it in
  // the detail of the plain error, beside the items listing's messages, which carry none.
  if (!exported) return std::unexpected(plain_io_error(std::move(exported.error().message)));
  return std::move(*exported);
}

}  // namespace kovrin::app
