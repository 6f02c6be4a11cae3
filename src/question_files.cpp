#include "src/question_files.hpp"

#include <algorithm>
#include <string>
#include <utility>

namespace kovrin {
namespace fs = std::filesystem;

namespace {

// A folder's own name as the walk judges it: trailing separators and "." components do not
// count ("lib/" and "lib/." are "lib"), and "." itself, ".." and "/" have no name.
std::string own_name(const fs::path& p) {
  std::vector<fs::path> parts(p.begin(), p.end());
  while (!parts.empty() && (parts.back().empty() || parts.back() == ".")) parts.pop_back();
  if (parts.empty() || parts.back() == ".." || parts.back() == p.root_directory()) return "";
  return parts.back().native();
}

class Walk {
 public:
  Walk(const QuestionWalkOptions& options, std::vector<fs::path>& out)
      : options_(options), out_(out) {}

  // `st` is the entry's own status (links not followed); for entries of a listed folder it
  // comes with the listing, which saves a system call per entry.
  std::expected<void, QuestionWalkError> visit(const fs::path& path, const fs::file_status& st,
                                               const std::string& name, std::size_t depth) {
    if (depth > options_.max_depth) return {};
    if (fs::is_symlink(st)) {
      if (depth > 0 && options_.on_symlink) options_.on_symlink(path);
      return {};
    }
    if (fs::is_directory(st)) {
      if (!name.empty() && is_skipped_folder_name(name)) return {};
      return list(path, depth);
    }
    if (!is_question_file_name(name, options_.legacy_tex)) return {};
    if (fs::is_regular_file(st) || (!options_.regular_files_only && fs::exists(st)))
      out_.push_back(path);
    return {};
  }

 private:
  std::expected<void, QuestionWalkError> list(const fs::path& folder, std::size_t depth) {
    struct Entry {
      fs::path path;
      std::string name;
      fs::file_status status;
    };
    std::vector<Entry> entries;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    auto failed = [&](bool entry) -> std::expected<void, QuestionWalkError> {
      if (!options_.fail_on_unreadable) return {};
      return std::unexpected(QuestionWalkError{folder, ec, entry});
    };
    if (ec) return failed(false);
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) return failed(true);
      std::error_code st_ec;
      fs::file_status status = it->symlink_status(st_ec);
      if (st_ec) {
        if (options_.fail_on_unreadable) {
          ec = st_ec;
          return failed(true);
        }
        continue;  // an entry that cannot be read is left out
      }
      entries.push_back({it->path(), it->path().filename().native(), status});
    }
    if (ec) return failed(true);
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return a.name < b.name; });
    for (const Entry& e : entries)
      if (auto r = visit(e.path, e.status, e.name, depth + 1); !r) return r;
    return {};
  }

  const QuestionWalkOptions& options_;
  std::vector<fs::path>& out_;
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
  Walk walk(options, out);
  if (auto r = walk.visit(start, st, name, 0); !r) return std::unexpected(r.error());
  return out;
}

}  // namespace kovrin
