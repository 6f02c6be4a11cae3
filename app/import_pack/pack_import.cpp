#include "app/import_pack/pack_import.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <sstream>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include "app/import_docs/zip_guard.hpp"
#include "app/index/build.hpp"
#include "app/index/queries.hpp"
#include "app/library/folder_tree.hpp"
#include "app/library/pack_export.hpp"
#include "app/media_store/media_db.hpp"
#include "app/media_store/media_ingest.hpp"
#include "app/questions/new_question.hpp"
#include "app/questions/question_leftovers.hpp"
#include "app/safe_fs/path_guard.hpp"
#include "app/scan/scan_state.hpp"
#include "base/atomic_file.hpp"
#include "base/hash.hpp"
#include "base/json/codec.hpp"
#include "base/json/writer.hpp"
#include "base/leftovers.hpp"
#include "base/log.hpp"
#include "base/os.hpp"
#include "base/text.hpp"
#include "base/unique_fd.hpp"
#include "src/ids.hpp"
#include "src/mediaref.hpp"
#include "src/meta_scalar.hpp"
#include "src/question_files.hpp"

namespace kovrin::app {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kCode = "E-CMD-IMPORT-PACK";
constexpr std::string_view kLogTarget = "kovrin_local_lib::import::pack";
constexpr std::size_t kChunk = 8192;

// The manifest as the import reads it: keys it does not name are skipped.
struct ManifestWire {
  std::string schema;
  std::optional<std::string> source_library_uuid;
  std::string source_library_name;
  std::string exported_at;
  std::string app_version;
  std::uint64_t question_count = 0;
  std::vector<std::string> question_ids;
};

constexpr json::FieldDesc kManifestFields[] = {
    json::field<&ManifestWire::schema>("schema"),
    json::field<&ManifestWire::source_library_uuid>("source_library_uuid"),
    json::field<&ManifestWire::source_library_name>("source_library_name"),
    json::field<&ManifestWire::exported_at>("exported_at"),
    json::field<&ManifestWire::app_version>("app_version"),
    json::field<&ManifestWire::question_count>("question_count"),
    json::field<&ManifestWire::question_ids>("question_ids"),
};
constexpr auto kManifest = json::record<ManifestWire>("PackManifest", kManifestFields);

struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};
// The private extraction folder: made by mkdtemp (0700, a name nobody could plant beforehand)
// and removed with its content on every way out of the import.
class TempFolder {
  static constexpr std::string_view kPrefix = "kovrin-import-pack-";

  // The process id in a folder name "kovrin-import-pack-<pid>-<seq>-<six letters or digits>".
  static std::optional<std::int64_t> owner_of(std::string_view name) {
    if (!name.starts_with(kPrefix)) return std::nullopt;
    name.remove_prefix(kPrefix.size());
    const std::size_t first = name.find('-');
    const std::size_t second = first == std::string_view::npos ? first : name.find('-', first + 1);
    if (second == std::string_view::npos || name.size() - second - 1 != 6) return std::nullopt;
    const std::string_view pid = name.substr(0, first);
    const std::string_view seq = name.substr(first + 1, second - first - 1);
    auto digits = [](std::string_view d) {
      return !d.empty() && d.size() <= 18 &&
             std::ranges::all_of(d, [](char c) { return c >= '0' && c <= '9'; });
    };
    if (!digits(pid) || !digits(seq) || !std::ranges::all_of(name.substr(second + 1), [](char c) {
          return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        }))
      return std::nullopt;
    return std::stoll(std::string(pid));
  }

 public:
  static std::expected<TempFolder, std::string> create() {
    static std::atomic<std::uint64_t> sequence{0};
    std::error_code ec;
    fs::path base = fs::temp_directory_path(ec);
    if (ec) return std::unexpected(ec.message());
    const std::uint64_t seq = sequence.fetch_add(1);
    std::string templ =
        (base / fmt::format("kovrin-import-pack-{}-{}-XXXXXX", ::getpid(), seq)).string();
    if (::mkdtemp(templ.data()) == nullptr) return std::unexpected(errno_text(errno));
    return TempFolder(fs::path(templ));
  }
  // Removes the extraction folders that imports killed before their end left behind: the
  // folders of this kind in the temporary folder whose process is gone (writer_is_gone, judged
  // by the folder's last change). Only real folders of this user are removed, never through a
  // link. Best effort.
  static void clear_dead() {
    std::error_code ec;
    const fs::path base = fs::temp_directory_path(ec);
    if (ec) return;
    for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
      const auto owner = owner_of(it->path().filename().native());
      if (!owner) continue;
      struct stat st {};
      if (::lstat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
        continue;
      const auto changed = modified_at(it->path());
      if (!changed || !writer_is_gone(*owner, *changed)) continue;
      std::error_code removal;
      fs::remove_all(it->path(), removal);
      if (removal)
        log_warn(kLogTarget, "[import_pack] 清理中断导入的临时目录失败：" + removal.message(),
                 {{"path", path_text(it->path())}});
    }
  }
  TempFolder(TempFolder&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  TempFolder& operator=(TempFolder&&) = delete;
  ~TempFolder() {
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove_all(path_, ec);  // a failed removal is not reported
  }
  const fs::path& path() const { return path_; }

 private:
  explicit TempFolder(fs::path p) : path_(std::move(p)) {}
  fs::path path_;
};

// A refusal of the whole pack, or of one question's attachments or the folders (their failed
// row shows its text): the interface reads the pack code in the detail of an "E-CMD-IO" error.
AppError pack_error(std::string_view message) { return detail_coded_error(kCode, message); }

// The whole file as UTF-8 text.
std::expected<std::string, std::string> read_text(const fs::path& path) {
  auto read = read_file(path);
  if (!read) return std::unexpected(std::move(read.error().message));
  std::string bytes = std::move(*read);
  if (!is_valid_utf8(bytes))
    return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return bytes;
}

std::expected<std::string, std::string> read_bytes(const fs::path& path) {
  auto read = read_file(path);
  if (!read) return std::unexpected(std::move(read.error().message));
  return std::move(*read);
}

// Creates `path` for writing without following a link at its end. With `exclusive` nothing
// may exist there (a plain file of that name is removed first, never a link's target);
// otherwise a plain file of that name is truncated.
std::expected<UniqueFd, std::string> open_for_writing(const fs::path& path, bool exclusive) {
  const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (exclusive ? O_EXCL : O_TRUNC);
  UniqueFd fd(open_fd(path, flags, {}, 0644));
  if (!fd && exclusive && errno == EEXIST) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::unlink(path.c_str()) == 0)
      fd = open_fd(path, flags, {}, 0644);
    else
      errno = EEXIST;
  }
  if (!fd) return std::unexpected(errno_text(errno));
  return fd;
}

// An attachment as the question's own file is written: a temporary file beside it, flushed to
// stable storage, then renamed into place (replacing a file of that name, never writing
// through a link there). The caller flushes the folder once all of its files are in place.
std::expected<void, std::string> write_flushed(const fs::path& path, std::string_view bytes) {
  auto temp = write_unflushed_temp_beside(path, bytes);
  if (!temp) return std::unexpected(errno_text(temp.error().value()));
  if (int err = flush_and_close(*temp); err != 0) {
    ::unlink(temp->path.c_str());
    return std::unexpected(errno_text(err));
  }
  if (::rename(temp->path.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp->path.c_str());
    return std::unexpected(errno_text(err));
  }
  return {};
}

bool is_lower_hex(std::string_view s) {
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

bool is_ascii_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool valid_pack_id(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id)
    if (!is_ascii_alnum(c) && c != '-' && c != '_') return false;
  return true;
}

// The pack file mapped read-only: the archive reads it from the descriptor opened once, and
// the pages come from the file cache instead of a copy of a pack of up to 2 GiB.
class MappedFile {
 public:
  MappedFile() = default;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile() {
    if (data_ != nullptr) ::munmap(data_, size_);
  }
  std::expected<void, std::string> map(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(errno_text(errno));
    if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("不是普通文件"));
    size_ = static_cast<std::size_t>(st.st_size);
    if (size_ == 0) return {};
    void* p = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
    if (p == MAP_FAILED) return std::unexpected(errno_text(errno));
    data_ = p;
    return {};
  }
  std::string_view bytes() const {
    return data_ == nullptr ? std::string_view()
                            : std::string_view(static_cast<const char*>(data_), size_);
  }

 private:
  void* data_ = nullptr;
  std::size_t size_ = 0;
};

// An entry whose data runs past its declared size. The declared size is given as the other
// archive texts give it, in whole MiB from 1 MiB on and in KiB or bytes below, so that a small
// entry never reads "0 MiB".
std::string past_declared_text(std::string_view name, std::uint64_t declared) {
  return fmt::format(
      "entry `{}` 实际解压超过 CD 声明 {}（疑似 CD 撒谎的 zip bomb），出于安全考虑拒绝导入", name,
      size_text(declared));
}

// Creates `target` (and the folders above it) as a new file of the private folder and fills it
// through `fill(fd, write_error)`, which sets `write_error` to the errno of a failed write (a
// write failure comes first) or answers an error of its own.
template <typename Fill>
std::expected<void, AppError> write_extracted(const fs::path& target, Fill&& fill) {
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) return std::unexpected(pack_error("建目录失败：" + ec.message()));
  // Permission bits and link markers of the archive are ignored: always a plain new file.
  auto out = open_for_writing(target, /*exclusive=*/true);
  if (!out)
    return std::unexpected(
        pack_error(fmt::format("写 {} 失败：{}", path_text(target), out.error())));
  int write_error = 0;
  std::expected<void, AppError> filled = fill(out->get(), write_error);
  if (write_error != 0)
    return std::unexpected(
        pack_error(fmt::format("写 {} 失败：{}", path_text(target), errno_text(write_error))));
  if (!filled) return filled;
  if (const int err = out->close(); err != 0)
    return std::unexpected(
        pack_error(fmt::format("写 {} 失败：{}", path_text(target), errno_text(err))));
  return {};
}

// The question sources of a pack, kept in memory instead of written into the private folder and
// read back: a pack of many small questions otherwise costs a folder, a file and their removal
// for each. Only an entry named exactly as the import reads a source ("items/<id>.q/source.kvq"
// with an id the import accepts) and small enough is held; everything else is extracted. The
// folder then has to look, to every later step and to every later entry, as if the held ones had
// been extracted too: an entry whose path meets a held one (the same file, a folder above it, a
// file below it) first puts that one on disk, so that it fails or replaces it exactly as an
// extracted one would; and a source is held only while no extracted file stands in its way.
class HeldSources {
 public:
  static constexpr std::uint64_t kMaxEntry = 1 * kMiB;
  static constexpr std::uint64_t kMaxTotal = 256 * kMiB;

  // `rel` is the entry's path below the folder with empty and "." components left out.
  bool may_hold(const std::string& rel, std::uint64_t declared) const {
    if (declared > kMaxEntry || total_ + declared > kMaxTotal) return false;
    const std::string prefix = std::string(kQuestionsFolder) + "/";
    const std::string suffix =
        std::string(kQuestionFolderSuffix) + "/" + std::string(kQuestionSourceName);
    if (!rel.starts_with(prefix) || !rel.ends_with(suffix)) return false;
    const std::string_view id =
        std::string_view(rel).substr(prefix.size(), rel.size() - prefix.size() - suffix.size());
    if (!valid_pack_id(id)) return false;
    const std::string folder = rel.substr(0, rel.size() - kQuestionSourceName.size() - 1);
    return !disk_files_.contains(rel) && !disk_files_.contains(std::string(kQuestionsFolder)) &&
           !disk_files_.contains(folder) && !disk_folders_.contains(rel);
  }

  void hold(std::string rel, fs::path target, std::string bytes) {
    total_ += bytes.size();
    held_.insert_or_assign(std::move(rel), Held{std::move(target), std::move(bytes)});
  }

  // Before the entry at `rel` is extracted: a held source of the same path is dropped (the
  // entry replaces it), held sources below it or above it are put on disk.
  std::expected<void, AppError> clear_way(const std::string& rel) {
    held_.erase(rel);
    const std::string below = rel + "/";
    for (auto it = held_.lower_bound(below); it != held_.end() && it->first.starts_with(below);)
      if (auto put = put_on_disk(it++); !put) return put;
    for (std::size_t slash = rel.find('/'); slash != std::string::npos;
         slash = rel.find('/', slash + 1))
      if (auto it = held_.find(rel.substr(0, slash)); it != held_.end())
        if (auto put = put_on_disk(it); !put) return put;
    return {};
  }

  // The entry at `rel` was extracted.
  void extracted(const std::string& rel) {
    disk_files_.insert(rel);
    for (std::size_t slash = rel.find('/'); slash != std::string::npos;
         slash = rel.find('/', slash + 1))
      disk_folders_.insert(rel.substr(0, slash));
  }

  // The held text of the source of pack id `id`, none when it was extracted (or is missing).
  const std::string* source_of(std::string_view id) const {
    auto it = held_.find(question_dir_rel(id) + "/" + std::string(kQuestionSourceName));
    return it == held_.end() ? nullptr : &it->second.bytes;
  }

  // The held text of the source of pack id `id` handed over, none when it was not held: it is
  // held no longer, so the caller takes it at the last time it reads it.
  std::optional<std::string> take_source(std::string_view id) {
    auto it = held_.find(question_dir_rel(id) + "/" + std::string(kQuestionSourceName));
    if (it == held_.end()) return std::nullopt;
    std::string bytes = std::move(it->second.bytes);
    held_.erase(it);
    return bytes;
  }

 private:
  struct Held {
    fs::path target;  // where extracting it would have put it
    std::string bytes;
  };

  std::expected<void, AppError> put_on_disk(std::map<std::string, Held>::iterator it) {
    Held held = std::move(it->second);
    const std::string rel = it->first;
    held_.erase(it);
    auto written = write_extracted(held.target, [&](int fd, int& write_error) {
      write_error = write_all(fd, held.bytes);
      return std::expected<void, AppError>{};
    });
    if (!written) return written;
    extracted(rel);
    return {};
  }

  std::map<std::string, Held> held_;
  std::unordered_set<std::string> disk_files_;
  std::unordered_set<std::string> disk_folders_;
  std::uint64_t total_ = 0;
};

// An entry's path below the extraction folder as the file system resolves it: the separators
// of join_relative_safely, empty and "." components left out.
std::string resolved_rel(std::string_view name) {
  std::string out;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view part = name.substr(start, end - start);
    if (!part.empty() && part != ".") {
      if (!out.empty()) out += '/';
      out += part;
    }
    start = end + 1;
  }
  return out;
}

// A question's source as read_text reads it from the folder: the held text when it was held,
// handed over at the `last` time it is read (an id listed twice is read twice).
std::expected<std::string, std::string> read_held_or_extracted(HeldSources& held,
                                                               std::string_view id,
                                                               const fs::path& path, bool last) {
  std::optional<std::string> text;
  if (last) {
    text = held.take_source(id);
  } else if (const std::string* kept = held.source_of(id)) {
    text = *kept;
  }
  if (!text) return read_text(path);
  if (!is_valid_utf8(*text))
    return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return std::move(*text);
}

// The guard's finding in the words of the pack import.
AppError guard_failure(const ZipGuardFailure& f, const ZipLimits& limits) {
  switch (f.fault) {
    case ZipGuardFault::too_many_entries:
      return pack_error(fmt::format("包内 entry 数 {} 超上限 {}，出于安全考虑拒绝导入", f.value,
                                    limits.max_entries));
    case ZipGuardFault::entry_record:
    case ZipGuardFault::entry_name:
      return pack_error(fmt::format("读 entry #{} 元数据失败：{}", f.index, f.error));
    case ZipGuardFault::entry_declared:
      return pack_error(
          fmt::format("entry `{}` 声明未压缩大小超单文件上限，出于安全考虑拒绝导入", f.name));
    case ZipGuardFault::ratio:
      return pack_error(
          fmt::format("entry `{}` 压缩比异常（疑似 zip bomb），出于安全考虑拒绝导入", f.name));
    case ZipGuardFault::declared_total:
      return pack_error("包累计声明未压缩大小超上限，出于安全考虑拒绝导入");
    case ZipGuardFault::entry_open:
      return pack_error(fmt::format("解压 entry #{} 失败：{}", f.index, f.error));
    case ZipGuardFault::entry_real:
      return pack_error(fmt::format(
          "entry `{}` 实际解压超单文件上限（疑似 CD 撒谎的 zip bomb），出于安全考虑拒绝导入",
          f.name));
    case ZipGuardFault::real_total:
      return pack_error("包累计实际解压超上限（疑似 zip bomb），出于安全考虑拒绝导入");
    case ZipGuardFault::past_declared:
      return pack_error(past_declared_text(f.name, f.declared));
    case ZipGuardFault::entry_read:
      return pack_error(fmt::format("读 entry `{}` 解压流失败：{}", f.name, f.error));
  }
  return pack_error(f.error);
}

// Reads one entry to its end in chunks of `buffer`, handing each to `sink` (which answers 0 or
// the errno of a failed write, which stops the reading). The guard read these very bytes; an
// entry that now gives more than it declared is refused all the same.
template <typename Sink>
std::expected<void, AppError> read_entry(zip_file_t* file, const std::string& name,
                                         std::uint64_t declared, std::span<char> buffer,
                                         Sink&& sink) {
  std::uint64_t total = 0;
  for (;;) {
    const zip_int64_t n = zip_fread(file, buffer.data(), buffer.size());
    if (n < 0)
      return std::unexpected(
          pack_error(fmt::format("读 entry `{}` 解压流失败：{}", name, zip_file_strerror(file))));
    if (n == 0) return {};
    const auto got = static_cast<std::uint64_t>(n);
    total += got;
    if (total > declared) return std::unexpected(pack_error(past_declared_text(name, declared)));
    if (sink(std::string_view(buffer.data(), static_cast<std::size_t>(got))) != 0) return {};
  }
}

// Opens the pack once and runs the guard over it: every limit is proven on the whole archive
// before anything is written, then every entry is streamed into the private folder. The open
// does not wait: a named pipe or a device at the path would block a plain open (and the caller,
// holding the search state, with it) until some writer came; the mapping then refuses every
// file that is not a regular one.
std::expected<void, AppError> extract_pack(const fs::path& pack_path, const ZipLimits& limits,
                                           std::optional<TempFolder>& temp, HeldSources& held) {
  // A file the teacher picked: a link is followed to it, a database is never read.
  auto opened = open_file(pack_path, O_RDONLY, {.links = Links::follow});
  if (!opened) {
    const FileOpenError& e = opened.error();
    const std::string why = e.kind == FileOpenError::Kind::system     ? errno_text(e.err)
                            : e.kind == FileOpenError::Kind::database ? e.message
                                                                      : "不是普通文件";
    return std::unexpected(pack_error(fmt::format("打开 {} 失败：{}", path_text(pack_path), why)));
  }
  UniqueFd fd = std::move(*opened);
  MappedFile mapped;
  auto mapping = mapped.map(fd.get());
  fd.reset();  // the mapping keeps the file's pages
  if (!mapping)
    return std::unexpected(
        pack_error(fmt::format("打开 {} 失败：{}", path_text(pack_path), mapping.error())));
  auto archive = ZipArchive::open(mapped.bytes());
  if (!archive)
    return std::unexpected(pack_error("包结构损坏或不是有效的 .kvpack：" + archive.error()));
  if (auto guarded = guard_zip_archive(*archive, limits); !guarded)
    return std::unexpected(guard_failure(guarded.error(), limits));

  auto made = TempFolder::create();
  if (!made) return std::unexpected(pack_error("建临时目录失败：" + made.error()));
  temp.emplace(std::move(*made));
  const fs::path& dest = temp->path();

  zip_t* z = archive->handle();
  const std::uint64_t count = archive->entry_count();
  std::array<char, kChunk> buffer{};
  for (std::uint64_t i = 0; i < count; ++i) {
    auto e = archive->stat(i);
    if (!e)
      return std::unexpected(pack_error(fmt::format("读 entry #{} 元数据失败：{}", i, e.error())));
    std::unique_ptr<zip_file_t, ZipFileCloser> file(zip_fopen_index(z, i, 0));
    if (!file)
      return std::unexpected(
          pack_error(fmt::format("解压 entry #{} 失败：{}", i, zip_strerror(z))));
    if (e->raw_name.ends_with('/') || e->raw_name.ends_with('\\')) continue;
    auto target = join_relative_safely(dest, e->name);
    if (!target)
      return std::unexpected(
          pack_error(fmt::format("entry `{}` 路径不合法（疑似路径穿越），拒绝导入", e->name)));
    const std::string rel = resolved_rel(e->name);
    if (held.may_hold(rel, e->size)) {
      std::string bytes;
      bytes.reserve(static_cast<std::size_t>(e->size));
      auto read = read_entry(file.get(), e->name, e->size, buffer, [&](std::string_view chunk) {
        bytes.append(chunk);
        return 0;
      });
      if (!read) return read;
      held.hold(rel, std::move(*target), std::move(bytes));
      continue;
    }
    if (auto cleared = held.clear_way(rel); !cleared) return cleared;
    auto written = write_extracted(*target, [&](int fd, int& write_error) {
      return read_entry(file.get(), e->name, e->size, buffer,
                        [&](std::string_view chunk) { return write_error = write_all(fd, chunk); });
    });
    if (!written) return written;
    held.extracted(rel);
  }
  return {};
}

// The media.db rows of one shared-media pointer that the import placed.
struct PlacedRef {
  std::string filename;
  std::string hash;
  std::string ext;
  std::uint64_t size = 0;
  std::string mime;
};

// Records the pointers in media.db under the store's lock, so that the cloud push, which
// takes media_refs as the truth, sees the imported objects.
std::expected<void, AppError> record_media_refs(const fs::path& root, std::string_view qid,
                                                const std::vector<PlacedRef>& refs) {
  if (refs.empty()) return {};
  std::lock_guard hold(media_db_lock());
  auto db = open_media_db(root);
  if (!db) return std::unexpected(pack_error("打开媒体索引以登记引用失败：" + db.error().message));
  const auto now = static_cast<std::int64_t>(now_unix_secs());
  for (const PlacedRef& r : refs) {
    if (auto done =
            insert_media_object(*db, r.hash, r.ext, static_cast<std::int64_t>(r.size), r.mime, now);
        !done)
      return std::unexpected(
          pack_error(fmt::format("登记共享媒体 {} 失败：{}", r.filename, done.error().message)));
    if (auto done = add_media_ref(*db, qid, r.filename, r.hash); !done)
      return std::unexpected(pack_error(
          fmt::format("登记共享附件引用 {} 失败：{}", r.filename, done.error().message)));
  }
  return {};
}

// The size and content address of a file, as the media store names its objects.
struct ObjectFacts {
  std::uint64_t size = 0;
  std::string hash;
};

std::expected<ObjectFacts, std::string> object_facts(const fs::path& path) {
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(path, ec);
  if (ec) return std::unexpected(ec.message());
  auto hash = media_hash_of_file(path);
  if (!hash) return std::unexpected(hash.error().detail);
  return ObjectFacts{static_cast<std::uint64_t>(size), std::move(*hash)};
}

// Puts the object that `sidecar` names into the library's store at `rel`. The name is the
// object's content address and later ingests reuse a present object by its size alone, so
// nothing enters the store unless its bytes hash to its name and it has the pointer's size.
// A present object is kept when it is sound; one whose bytes do not hash to its name (a copy
// cut short, a damaged file) is replaced by the pack's verified copy. The copy goes through a
// flushed temporary file renamed into place: an interrupted import leaves no partial object.
std::expected<void, AppError> place_shared_object(const fs::path& root, const fs::path& temp,
                                                  const std::string& rel,
                                                  const MediaRefSidecar& sidecar) {
  const fs::path object = root / "shared" / "media" / rel;
  std::error_code ec;
  if (fs::is_regular_file(fs::symlink_status(object, ec))) {
    auto present = object_facts(object);
    if (!present)
      return std::unexpected(
          pack_error(fmt::format("读共享媒体 {} 失败：{}", rel, present.error())));
    if (present->hash == sidecar.hash) {
      if (present->size == sidecar.size) return {};
      // A sound object is never replaced: the pointer is what disagrees.
      return std::unexpected(pack_error(
          fmt::format("共享媒体库中已有 {}（{} 字节），与引用记录的 {} 字节不符，拒绝导入", rel,
                      present->size, sidecar.size)));
    }
  }
  const fs::path packed = temp / "shared_media" / rel;
  auto facts = object_facts(packed);
  if (!facts)
    return std::unexpected(pack_error(fmt::format("包内共享媒体 {} 缺失：{}", rel, facts.error())));
  if (facts->size != sidecar.size)
    return std::unexpected(
        pack_error(fmt::format("包内共享媒体 {} 有 {} 字节，与引用记录的 {} 字节不符，拒绝导入",
                               rel, facts->size, sidecar.size)));
  if (facts->hash != sidecar.hash)
    return std::unexpected(pack_error(fmt::format(
        "包内共享媒体 {} 的内容与其内容地址不符（实际内容地址为 {}），疑似被篡改，拒绝导入", rel,
        facts->hash)));
  fs::create_directories(object.parent_path(), ec);
  if (ec) return std::unexpected(pack_error("建共享媒体目录失败：" + ec.message()));
  if (auto w = copy_file_atomic(packed, object); !w)
    return std::unexpected(
        pack_error(fmt::format("写共享媒体 {} 失败：{}", rel, w.error().message())));
  return {};
}

// Step 15: the question's attachments and the shared objects its pointers name.
std::expected<void, AppError> copy_attachments(const fs::path& root, const fs::path& temp,
                                               const fs::path& pack_dir, const std::string& id,
                                               const std::string& qid) {
  std::error_code ec;
  fs::directory_iterator it(pack_dir / kQuestionAssetsFolder, ec);
  if (ec) return {};  // the pack has no attachments for this question
  const fs::path assets = question_assets_dir(root, qid);
  const bool made_assets = fs::create_directories(assets, ec);
  if (ec) return std::unexpected(pack_error("建 assets 目录失败：" + ec.message()));

  std::vector<PlacedRef> placed;
  auto copy_all = [&]() -> std::expected<void, AppError> {
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const fs::file_status st = it->symlink_status(ec);
      if (ec) break;
      if (fs::is_directory(st) || fs::is_symlink(st)) continue;
      const std::string name = path_text(it->path().filename());
      auto bytes = read_bytes(it->path());
      if (!bytes)
        return std::unexpected(
            pack_error(fmt::format("读包内 {}/{} 失败：{}", id, name, bytes.error())));
      auto write_copy = [&]() -> std::expected<void, AppError> {
        if (auto w = write_flushed(assets / it->path().filename(), *bytes); !w)
          return std::unexpected(
              pack_error(fmt::format("写 {}/{} 失败：{}", qid, name, w.error())));
        return {};
      };
      std::optional<MediaRefSidecar> sidecar;
      if (name.ends_with(".mediaref")) {
        if (auto parsed = parse_mediaref(lossy_utf8(*bytes))) sidecar = std::move(*parsed);
      }
      if (!sidecar) {
        if (auto w = write_copy(); !w) return w;
        continue;
      }
      const std::string rel = media_object_rel_path(*sidecar);
      // The stored path decides where the object lands: only the store's own shape passes.
      if (!is_shared_media_rel(rel))
        return std::unexpected(pack_error(fmt::format("共享媒体路径 {} 不合法，拒绝导入", rel)));
      // The pointer is written only once its object is in place, so a refused object leaves
      // neither behind.
      if (auto object = place_shared_object(root, temp, rel, *sidecar); !object) return object;
      if (auto w = write_copy(); !w) return w;
      const std::size_t dot = rel.find('.');
      placed.push_back({name.substr(0, name.size() - std::string_view(".mediaref").size()),
                        sidecar->hash, dot == std::string::npos ? "" : rel.substr(dot + 1),
                        sidecar->size, sidecar->mime});
    }
    if (ec) return std::unexpected(pack_error("读包内 assets 失败：" + ec.message()));
    return {};
  };
  auto copied = copy_all();
  // The new names reach the disk with the files: the assets folder's entries, and the folder's
  // own entry when it is new.
  (void)fsync_folder(assets);
  if (made_assets) (void)fsync_folder(assets.parent_path());
  // Pointers already placed are recorded even when a later attachment failed: they stay.
  auto recorded = record_media_refs(root, qid, placed);
  if (!copied) return copied;
  return recorded;
}

std::map<std::string, std::string> folder_id_map(const PackImportResult& r) {
  std::map<std::string, std::string> map;
  for (const std::string& id : r.imported) map[id] = id;
  for (const auto& [pack_id, lib_id] : r.reassigned) map[pack_id] = lib_id;
  return map;
}

// Phase 5: the pack's folders into the library's folders.json.
std::expected<void, AppError> merge_folders(const fs::path& root, const fs::path& temp,
                                            const PackImportResult& result) {
  const fs::path pack_json = temp / "folders.json";
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(pack_json, ec))) return {};
  auto text = read_text(pack_json);
  if (!text) return std::unexpected(pack_error("读包内 folders.json 失败：" + text.error()));
  auto tree = parse_folder_tree(*text);
  if (!tree)
    return std::unexpected(pack_error("包内 folders.json 解析失败：" + tree.error().message));
  if (tree->folders.empty()) return {};
  const auto id_map = folder_id_map(result);
  auto held = lock_library_folders(root);
  auto library = read_folders_json(root);
  if (!library)
    return std::unexpected(pack_error("读目标库 folders.json 失败：" + library.error().message));
  merge_pack_folders(tree->folders, library->folders, id_map);
  if (auto w = write_folders_json(root, *library); !w)
    return std::unexpected(pack_error("写目标库 folders.json 失败：" + w.error().message));
  return {};
}

// Step 13: whether the library holds `id` with the same body. The hashes pick the candidates;
// the bodies are then compared byte for byte, so a crafted collision cannot skip a question.
enum class Clash { none, duplicate };

std::expected<Clash, std::string> check_clash(const fs::path& root, LibIndex& index,
                                              const std::string& id, std::string_view source) {
  auto file = src_file_of_qid(index, id);
  if (!file) return std::unexpected("查询 id 冲突失败：" + file.error().message);
  if (!*file) return Clash::none;
  auto existing = read_text(root / fs::path(**file));
  if (!existing) return std::unexpected("读目标库现有题目失败：" + existing.error());
  const std::string_view a = strip_meta_block(source);
  const std::string_view b = strip_meta_block(*existing);
  if (fnv1a64(a) == fnv1a64(b) && a == b) return Clash::duplicate;
  return Clash::none;
}

void write_pairs(json::Writer& w, const std::vector<std::pair<std::string, std::string>>& pairs) {
  w.begin_array();
  for (const auto& [a, b] : pairs) {
    w.begin_array();
    w.string(a);
    w.string(b);
    w.end_array();
  }
  w.end_array();
}

void write_strings(json::Writer& w, const std::vector<std::string>& list) {
  w.begin_array();
  for (const std::string& s : list) w.string(s);
  w.end_array();
}

}  // namespace

bool is_shared_media_rel(std::string_view rel) {
  const std::size_t slash = rel.find('/');
  if (slash != 2) return false;
  std::string_view shard = rel.substr(0, 2);
  std::string_view rest = rel.substr(3);
  const std::size_t dot = rest.find('.');
  std::string_view hash = rest.substr(0, dot);
  if (hash.size() < 2 || !hash.starts_with(shard) || !is_lower_hex(hash)) return false;
  if (dot == std::string_view::npos) return true;
  std::string_view ext = rest.substr(dot + 1);
  if (ext.empty()) return false;
  for (char c : ext)
    if (!is_ascii_alnum(c)) return false;
  return true;
}

std::expected<PackImportResult, AppError> import_pack_archive(const fs::path& root,
                                                              const fs::path& pack_path,
                                                              LibIndex& index,
                                                              const ZipLimits& limits) {
  // What imports killed before their end left behind: their extraction folders, and question
  // folders holding only a source that never took its name.
  TempFolder::clear_dead();
  clear_dead_question_writes(root);
  std::optional<TempFolder> temp;
  HeldSources held;
  if (auto extracted = extract_pack(pack_path, limits, temp, held); !extracted)
    return std::unexpected(extracted.error());
  const fs::path& dir = temp->path();

  auto manifest_text = read_text(dir / "manifest.json");
  if (!manifest_text)
    return std::unexpected(pack_error("读 manifest.json 失败：" + manifest_text.error()));
  auto manifest = json::from_text(*manifest_text, kManifest);
  if (!manifest)
    return std::unexpected(pack_error("manifest.json 解析失败：" + manifest.error().text()));
  if (manifest->schema != "1")
    return std::unexpected(pack_error(
        fmt::format("这个导出包版本（schema={}）与当前应用支持的版本（schema={}）不匹配，无法导入",
                    manifest->schema, "1")));

  // Each question's outcome, gathered in the order of question_ids: the written ones get theirs
  // only when their batch is flushed.
  struct Outcome {
    enum class Kind { none, written, skipped } kind = Kind::none;
    std::string qid;
    std::optional<std::string> failure;
  };
  const std::vector<std::string>& ids = manifest->question_ids;
  std::vector<Outcome> outcomes(ids.size());
  std::vector<std::size_t> waiting;  // the positions the batch holds, in the order added
  // How often each id is still to be read: a held source is let go at its last read.
  std::unordered_map<std::string_view, std::size_t> reads_left;
  for (const std::string& id : ids) ++reads_left[id];
  // Every outcome is taken from the flush, so the files are written there, a few at a time.
  NewQuestionBatch batch(root, index, /*reassign=*/true,
                         NewQuestionOptions{.write_at_flush = true});
  auto flush = [&] {
    auto written = batch.flush();
    for (std::size_t k = 0; k < written.size(); ++k) {
      const std::size_t at = waiting[k];
      Outcome& o = outcomes[at];
      if (!written[k]) {
        o.failure = coded_error_text(written[k].error());
        continue;
      }
      o.kind = Outcome::Kind::written;
      o.qid = std::move(written[k]->qid);
      auto pack_dir = join_relative_safely(dir, question_dir_rel(ids[at]));
      if (auto copied = copy_attachments(root, dir, *pack_dir, ids[at], o.qid); !copied)
        o.failure = "题目已导入但媒体拷贝失败：" + coded_error_text(copied.error());
    }
    waiting.clear();
  };
  for (std::size_t at = 0; at < ids.size(); ++at) {
    const std::string& id = ids[at];
    Outcome& o = outcomes[at];
    auto pack_dir = join_relative_safely(dir, question_dir_rel(id));
    if (!pack_dir || !valid_pack_id(id)) {
      o.failure = "题目 id 不合法（疑似路径穿越），已跳过";
      continue;
    }
    auto source =
        read_held_or_extracted(held, id, *pack_dir / kQuestionSourceName, --reads_left[id] == 0);
    if (!source) {
      o.failure = "读包内题目失败：" + source.error();
      continue;
    }
    // The clash test asks the index, which knows a question of the batch only once flushed.
    if (batch.holds(id)) flush();
    auto clash = check_clash(root, index, id, *source);
    if (!clash) {
      o.failure = clash.error();
      continue;
    }
    if (*clash == Clash::duplicate) {
      o.kind = Outcome::Kind::skipped;
      continue;
    }
    auto added = batch.add(*source);
    if (added && !*added) {
      flush();
      added = batch.add(*source);
    }
    if (!added) {
      o.failure = coded_error_text(added.error());
      continue;
    }
    waiting.push_back(at);
  }
  flush();

  PackImportResult result;
  for (std::size_t at = 0; at < ids.size(); ++at) {
    Outcome& o = outcomes[at];
    if (o.failure) result.failed.emplace_back(ids[at], std::move(*o.failure));
    if (o.kind == Outcome::Kind::skipped) {
      result.skipped_duplicate.push_back(ids[at]);
    } else if (o.kind == Outcome::Kind::written) {
      if (o.qid == ids[at]) {
        result.imported.push_back(std::move(o.qid));
      } else {
        result.reassigned.emplace_back(ids[at], std::move(o.qid));
      }
    }
  }

  if (auto merged = merge_folders(root, dir, result); !merged)
    result.failed.emplace_back("(folders.json)", coded_error_text(merged.error()));
  return result;
}

void merge_pack_folders(const std::vector<FolderNode>& pack_folders,
                        std::vector<FolderNode>& library_folders,
                        const std::map<std::string, std::string>& id_map) {
  for (const FolderNode& pack : pack_folders) {
    const std::vector<std::string> path{pack.name};
    FolderNode& target = folder_path_get_or_create(library_folders, path);
    if (!id_map.empty()) {
      for (const std::string& item : pack.items) {
        auto it = id_map.find(item);
        if (it == id_map.end()) continue;
        if (std::find(target.items.begin(), target.items.end(), it->second) == target.items.end())
          target.items.push_back(it->second);
      }
    }
    merge_pack_folders(pack.children, target.children, id_map);
  }
}

std::string serialize_pack_import_result(const PackImportResult& result) {
  std::string out;
  json::Writer w(out, json::Layout::compact);
  w.begin_object();
  w.key("imported");
  write_strings(w, result.imported);
  w.key("skipped_duplicate");
  write_strings(w, result.skipped_duplicate);
  w.key("reassigned");
  write_pairs(w, result.reassigned);
  w.key("failed");
  write_pairs(w, result.failed);
  w.end_object();
  (void)w.finish();  // only non-finite floats fail, and there are none
  return out;
}

std::expected<PackImportResult, AppError> import_pack(SearchState& state,
                                                      const std::string& lib_path,
                                                      const std::string& pack_path) {
  auto held = lock_state(state);
  if (!held) return std::unexpected(held.error());
  const fs::path root = directory_of_path(lib_path);
  auto built = build_index(root);
  // The interface reads the pack code in the detail of an "E-CMD-IO" error.
  if (!built)
    return std::unexpected(
        detail_coded_error(kCode, "导入前重建题库索引失败：" + built.error().message));
  auto result = import_pack_archive(root, pack_path, built->index);
  if (!result) return std::unexpected(std::move(result.error()));
  if (folders_json_exists(root)) {
    if (auto tree = read_folders_json(root); !tree) {
      log_warn(kLogTarget,
               "[import_pack] folders.json 解析失败，本次跳过 folder_members "
               "同步（不影响已导入的题目）：" +
                   tree.error().message);
    } else if (auto synced =
                   rebuild_folder_members(built->index, std::span<const FolderNode>(tree->folders));
               !synced) {
      log_warn(kLogTarget,
               "[import_pack] folder_members 同步失败（题目与 folders.json "
               "已正确落盘，下次重扫自愈）：" +
                   synced.error().message);
    }
  }
  **held = std::move(built->index);
  return std::move(*result);
}

}  // namespace kovrin::app
