#include "src/question_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "base/file_door.hpp"
#include "base/unique_fd.hpp"

namespace kovrin {
namespace fs = std::filesystem;

fs::path questions_dir(const fs::path& root) { return root / kQuestionsFolder; }

std::string question_folder_name(std::string_view id) {
  std::string name(id);
  name += kQuestionFolderSuffix;
  return name;
}

fs::path question_dir(const fs::path& root, std::string_view id) {
  return questions_dir(root) / question_folder_name(id);
}

fs::path question_source(const fs::path& root, std::string_view id) {
  return question_dir(root, id) / kQuestionSourceName;
}

fs::path question_assets_dir(const fs::path& root, std::string_view id) {
  return question_dir(root, id) / kQuestionAssetsFolder;
}

std::string question_dir_rel(std::string_view id) {
  std::string rel(kQuestionsFolder);
  rel += '/';
  rel += question_folder_name(id);
  return rel;
}

std::string question_source_rel(std::string_view id) {
  std::string rel = question_dir_rel(id);
  rel += '/';
  rel += kQuestionSourceName;
  return rel;
}

std::optional<std::string_view> question_folder_id(std::string_view folder_name) noexcept {
  if (!folder_name.ends_with(kQuestionFolderSuffix)) return std::nullopt;
  return folder_name.substr(0, folder_name.size() - kQuestionFolderSuffix.size());
}

namespace {

// A folder's own name as the walk judges it: trailing separators and "." components do not
// count ("lib/" and "lib/." are "lib"), and "." itself, ".." and "/" have no name.
std::string own_name(const fs::path& p) {
  std::vector<fs::path> parts(p.begin(), p.end());
  while (!parts.empty() && (parts.back().empty() || parts.back() == ".")) parts.pop_back();
  if (parts.empty() || parts.back() == ".." || parts.back() == p.root_directory()) return "";
  return parts.back().native();
}

// Entries are listed relative to their folder's open descriptor with getdents64, whose
// records carry each entry's type: no path is looked up again from the start and no entry is
// examined on its own unless its file system leaves the type out. Folders nested deeper than
// this below the start are opened by their whole path instead, so that the walk never holds
// more descriptors than this, whatever its depth limit.
constexpr std::size_t kHeldFolders = 32;
constexpr std::size_t kListingBuffer = 32 * 1024;

fs::file_type type_of_mode(mode_t mode) {
  switch (mode & S_IFMT) {
    case S_IFREG:
      return fs::file_type::regular;
    case S_IFDIR:
      return fs::file_type::directory;
    case S_IFLNK:
      return fs::file_type::symlink;
    case S_IFIFO:
      return fs::file_type::fifo;
    case S_IFSOCK:
      return fs::file_type::socket;
    case S_IFCHR:
      return fs::file_type::character;
    case S_IFBLK:
      return fs::file_type::block;
    default:
      return fs::file_type::unknown;
  }
}

// A folder with at least this many sub-folders has them walked on a few threads, in runs of
// `kSpreadRun` entries: opening and listing a folder is a few system calls that spend their
// time in the kernel, and one folder per question makes a library's folders many and small.
// Each run's files and links are kept apart and handed on in entry order afterwards, so the
// result is the one a walk on one thread gives.
constexpr std::size_t kSpreadFolders = 128;
constexpr std::size_t kSpreadRun = 64;
constexpr unsigned kSpreadThreads = 4;

class Walk {
 public:
  // `links`: where symbolic links are put instead of being told to the options' callback; a
  // walk with it spreads no folder over threads (it is one of the threads).
  Walk(const QuestionWalkOptions& options, std::vector<fs::path>* out,
       std::vector<fs::path>* links = nullptr)
      : options_(options),
        out_(out),
        links_(links),
        buffer_(new std::uint64_t[kListingBuffer / 8]) {}

  // `type` is the start's own type (links not followed).
  std::expected<void, QuestionWalkError> start(const fs::path& start, fs::file_type type,
                                               const std::string& name) {
    path_ = start.native();
    return visit(AT_FDCWD, path_.c_str(), type, name, 0);
  }

 private:
  struct Entry {
    std::string name;
    fs::file_type type;
  };

  // Visits the entry whose path `path_` holds; `open_name` opens it relative to `at`.
  std::expected<void, QuestionWalkError> visit(int at, const char* open_name, fs::file_type type,
                                               std::string_view name, std::size_t depth) {
    if (depth > options_.max_depth) return {};
    if (type == fs::file_type::symlink) {
      if (depth > 0 && links_)
        links_->emplace_back(path_);
      else if (depth > 0 && options_.on_symlink)
        options_.on_symlink(fs::path(path_));
      return {};
    }
    if (type == fs::file_type::directory) {
      if (!name.empty() && is_skipped_folder_name(name)) return {};
      return list(at, open_name, depth);
    }
    if (!is_question_file_name(name, options_.legacy_tex)) return {};
    if (type == fs::file_type::regular ||
        (!options_.regular_files_only && type != fs::file_type::not_found &&
         type != fs::file_type::none))
      out_->emplace_back(path_);
    return {};
  }

  std::expected<void, QuestionWalkError> failed(int err, bool entry) const {
    if (!options_.fail_on_unreadable) return {};
    return std::unexpected(
        QuestionWalkError{fs::path(path_), std::error_code(err, std::generic_category()), entry});
  }

  // Lists the folder whose path `path_` holds and visits its entries in byte order of names.
  std::expected<void, QuestionWalkError> list(int at, const char* open_name, std::size_t depth) {
    auto opened = open_folder_at(at, open_name, Links::refuse);
    if (!opened) return failed(opened.error().err, false);
    const UniqueFd folder = std::move(*opened);
    const int fd = folder.get();
    std::vector<Entry> entries;
    bool first = true;
    while (true) {
      const ssize_t n = ::getdents64(fd, buffer_.get(), kListingBuffer);
      if (n < 0) {
        if (errno == EINTR) continue;
        // A failure of the first read is one of listing the folder at all.
        return failed(errno, !first);
      }
      if (n == 0) break;
      first = false;
      const char* bytes = reinterpret_cast<const char*>(buffer_.get());
      for (ssize_t at_byte = 0; at_byte < n;) {
        const auto* d = reinterpret_cast<const struct dirent64*>(bytes + at_byte);
        at_byte += d->d_reclen;
        const std::string_view name(d->d_name);
        if (name == "." || name == "..") continue;
        // The listing gives the type bits of the mode, or DT_UNKNOWN.
        fs::file_type type =
            d->d_type == DT_UNKNOWN ? fs::file_type::none : type_of_mode(DTTOIF(d->d_type));
        if (type == fs::file_type::none) {
          struct stat st {};
          if (::fstatat(fd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (options_.fail_on_unreadable) return failed(errno, true);
            continue;  // an entry that cannot be read is left out
          }
          type = type_of_mode(st.st_mode);
        }
        entries.push_back({std::string(name), type});
      }
    }
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return a.name < b.name; });
    if (!links_ && depth < options_.max_depth &&
        std::count_if(entries.begin(), entries.end(), [](const Entry& e) {
          return e.type == fs::file_type::directory;
        }) >= static_cast<std::ptrdiff_t>(kSpreadFolders))
      return visit_spread(fd, entries, depth);
    return visit_entries(fd, entries, 0, entries.size(), depth);
  }

  // Visits entries [from, to) of the folder open as `fd`, whose path `path_` holds.
  std::expected<void, QuestionWalkError> visit_entries(int fd, const std::vector<Entry>& entries,
                                                       std::size_t from, std::size_t to,
                                                       std::size_t depth) {
    // Each entry's path is the folder's with a separator (unless it ends in one) and the name,
    // as `folder / name` spells it.
    const std::size_t folder_size = path_.size();
    const bool by_descriptor = depth < kHeldFolders;
    for (std::size_t i = from; i < to; ++i) {
      const Entry& e = entries[i];
      path_.resize(folder_size);
      if (!path_.empty() && path_.back() != '/') path_ += '/';
      path_ += e.name;
      auto r = by_descriptor ? visit(fd, e.name.c_str(), e.type, e.name, depth + 1)
                             : visit(AT_FDCWD, path_.c_str(), e.type, e.name, depth + 1);
      if (!r) return r;
    }
    path_.resize(folder_size);
    return {};
  }

  // visit_entries over all `entries`, run by run on up to kSpreadThreads threads. A run stops
  // at its first failure; the runs are then taken in order up to the first that failed, so
  // the files, links and failure are those of the walk on one thread.
  std::expected<void, QuestionWalkError> visit_spread(int fd, const std::vector<Entry>& entries,
                                                      std::size_t depth) {
    struct Run {
      std::vector<fs::path> files, links;
      std::optional<QuestionWalkError> error;
      std::exception_ptr thrown;
    };
    std::vector<Run> runs((entries.size() + kSpreadRun - 1) / kSpreadRun);
    std::atomic<std::size_t> next{0};
    const std::string& folder = path_;
    auto work = [&] {
      std::optional<Walk> walk;
      std::size_t r = 0;
      while ((r = next.fetch_add(1)) < runs.size()) {
        Run& run = runs[r];
        try {
          if (!walk) walk.emplace(options_, nullptr, nullptr);
          walk->out_ = &run.files;
          walk->links_ = &run.links;
          walk->path_ = folder;
          const std::size_t from = r * kSpreadRun;
          if (auto done = walk->visit_entries(fd, entries, from,
                                              std::min(from + kSpreadRun, entries.size()), depth);
              !done)
            run.error = std::move(done.error());
        } catch (...) {
          run.thrown = std::current_exception();
        }
      }
    };
    std::vector<std::thread> helpers;
    const unsigned hw = std::thread::hardware_concurrency();
    const unsigned threads = std::min<unsigned>(kSpreadThreads, hw > 1 ? hw : 1);
    for (unsigned i = 1; i < threads; ++i) {
      try {
        helpers.emplace_back(work);
      } catch (const std::system_error&) {
        break;  // fewer threads, or this one alone
      }
    }
    work();
    for (std::thread& t : helpers) t.join();
    for (Run& run : runs) {
      if (run.thrown) std::rethrow_exception(run.thrown);
      if (options_.on_symlink)
        for (const fs::path& link : run.links) options_.on_symlink(link);
      out_->insert(out_->end(), std::make_move_iterator(run.files.begin()),
                   std::make_move_iterator(run.files.end()));
      if (run.error) return std::unexpected(std::move(*run.error));
    }
    return {};
  }

  const QuestionWalkOptions& options_;
  std::vector<fs::path>* out_;
  std::vector<fs::path>* links_;
  std::unique_ptr<std::uint64_t[]> buffer_;  // one listing's records; 8-byte aligned
  std::string path_;                         // the path of the entry being visited
};

}  // namespace

bool is_question_file_name(std::string_view name, bool legacy_tex) noexcept {
  if (name.size() <= 4 || name.front() == '_') return false;
  return name.ends_with(".kvq") || (legacy_tex && name.ends_with(".tex"));
}

bool is_skipped_folder_name(std::string_view name) noexcept {
  return name.starts_with(".") || name == "node_modules" || name == "target";
}

std::expected<std::vector<fs::path>, QuestionWalkError> walk_question_files(
    const fs::path& start, const QuestionWalkOptions& options) {
  std::vector<fs::path> out;
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(start, ec);
  if (ec || !fs::exists(st)) {
    if (!options.fail_on_unreadable) return out;
    if (!ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
    return std::unexpected(QuestionWalkError{start, ec, false});
  }
  std::string name = own_name(start);
  // The start is judged by its own name only when asked; a file always has one.
  if (!options.judge_start_name && fs::is_directory(st)) name.clear();
  Walk walk(options, &out);
  if (auto r = walk.start(start, st.type(), name); !r) return std::unexpected(r.error());
  return out;
}

}  // namespace kovrin
