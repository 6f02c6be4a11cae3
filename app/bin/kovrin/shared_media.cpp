/*
 * Produces the library-mode reports on shared media. `run_shared_media_checks` takes the roots in
 * turn, collects findings into vectors, renders them as JSON or coloured text and writes each
 * root's output in one go. Integrity findings come from the media store's own check and are only
 * mapped to the types used here. Migration candidates are found by walking the items folder and
 * asking the ingest rule where each file would be placed.
 */
#include "app/bin/kovrin/shared_media.hpp"

#include <fmt/core.h>
#include <sys/stat.h>

#include <cstdio>
#include <optional>
#include <system_error>

#include "app/bin/kovrin/cmd_lint.hpp"
#include "app/bin/kovrin/json_text.hpp"
#include "app/media_store/media_ingest.hpp"
#include "app/media_store/media_integrity.hpp"
#include "base/text.hpp"
#include "src/mediaref.hpp"
#include "src/question_files.hpp"

namespace kovrin::cli {
namespace fs = std::filesystem;
namespace {

// `stat` follows links, so a symbolic link to a folder counts as one; a missing path or a failed
// call gives false.
bool is_dir_following_links(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Only regular files are taken from asset and store folders: reading a FIFO or a device
// would block the check or never end.
std::optional<struct stat> regular_file_no_follow(const fs::path& p) {
  struct stat st {};
  // `lstat` looks at the entry itself, so a symbolic link is turned down even when it points at a
  // regular file.
  if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return st;
}

// The text after the last ".", when that "." is not the first character.
std::optional<std::string_view> extension_of(std::string_view name) {
  // "a.tar.gz" gives "gz", ".mp4" gives nothing, and "name." gives an empty extension, which is
  // not the same as none.
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

std::vector<fs::path> list_or_empty(const fs::path& dir) {
  // A folder that cannot be listed counts as empty, so the walk goes on with the next one.
  auto entries = read_dir_paths(dir);
  return entries ? std::move(*entries) : std::vector<fs::path>{};
}

// The meaning of `second` depends on the kind, so each kind gets its own key for it: expected,
// hash or reason. The texts are quoted before they reach the format strings, where doubled braces
// stand for literal ones. No issues give "[]", so each report is still one line.
std::string integrity_json(const std::string& root, const std::vector<SharedIntegrityIssue>& v) {
  std::string out = "[";
  std::string lib = json_quote(root);
  for (std::size_t i = 0; i < v.size(); ++i) {
    const SharedIntegrityIssue& x = v[i];
    if (i != 0) out += ',';
    std::string p = json_quote(display_name(x.path));
    std::string s = json_quote(x.second);
    switch (x.kind) {
      case SharedIntegrityIssue::Kind::Broken:
        out +=
            fmt::format(R"({{"lib":{},"kind":"broken","mediaref":{},"expected":{}}})", lib, p, s);
        break;
      case SharedIntegrityIssue::Kind::Orphan:
        out +=
            fmt::format(R"({{"lib":{},"kind":"orphan_shared","shared":{},"hash":{}}})", lib, p, s);
        break;
      case SharedIntegrityIssue::Kind::Invalid:
        out += fmt::format(R"({{"lib":{},"kind":"invalid_mediaref","mediaref":{},"reason":{}}})",
                           lib, p, s);
        break;
    }
  }
  out += "]\n";
  return out;
}

std::string integrity_human(const std::string& root, const std::vector<SharedIntegrityIssue>& v) {
  std::string out = fmt::format("\x1b[1m{}\x1b[0m\n", root);
  if (v.empty()) return out + "  \x1b[32m✓ shared/media/ 完整性 OK\x1b[0m\n";
  for (const SharedIntegrityIssue& x : v) {
    std::string p = display_name(x.path);
    switch (x.kind) {
      case SharedIntegrityIssue::Kind::Broken:
        out += fmt::format("  \x1b[31mBROKEN\x1b[0m  {} → 缺 {}\n", p, x.second);
        break;
      case SharedIntegrityIssue::Kind::Orphan:
        out +=
            fmt::format("  \x1b[33mORPHAN\x1b[0m  {}（hash={} 无 .mediaref 引用）\n", p, x.second);
        break;
      case SharedIntegrityIssue::Kind::Invalid:
        out += fmt::format("  \x1b[31mBAD\x1b[0m     {} —— {}\n", p, x.second);
        break;
    }
  }
  return out;
}

std::string migration_json(const std::string& root,
                           const std::vector<SharedMigrationCandidate>& v) {
  std::string out = "[";
  std::string lib = json_quote(root);
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i != 0) out += ',';
    // The size is written as a bare number, while the other values go through `json_quote`.
    out += fmt::format(R"({{"lib":{},"question_id":{},"logical_name":{},"current":{},"size":{}}})",
                       lib, json_quote(v[i].question_id), json_quote(v[i].logical_name),
                       json_quote(display_name(v[i].current)), v[i].size);
  }
  out += "]\n";
  return out;
}

std::string migration_human(const std::string& root,
                            const std::vector<SharedMigrationCandidate>& v) {
  if (v.empty()) return fmt::format("\x1b[1m{}\x1b[0m\n  \x1b[32m✓ 无需迁移\x1b[0m\n", root);
  std::string out = fmt::format("\x1b[1m{}\x1b[0m  \x1b[36m{} 项本应入 shared/（dry-run）\x1b[0m\n",
                                root, v.size());
  for (const SharedMigrationCandidate& c : v)
    out += fmt::format("  · {} @ {} ({} bytes) → 应移入 shared/media/\n", c.logical_name,
                       c.question_id, c.size);
  out += "\n以上为 dry-run 报告，本工具与桌面 App 目前都没有自动迁移入口。\n";
  return out;
}

}  // namespace

std::vector<SharedIntegrityIssue> check_shared_integrity(const fs::path& root) {
  std::vector<SharedIntegrityIssue> out;
  // The reference is not const because the paths and details are moved out of the list, which is
  // not used afterwards.
  for (app::StoreIntegrityIssue& issue : app::check_media_integrity(root)) {
    switch (issue.kind) {
      case app::StoreIntegrityIssue::Kind::Broken:
        // For a broken sidecar the second text is the expected object path; the other two kinds
        // take the store's `detail` text instead.
        out.push_back({SharedIntegrityIssue::Kind::Broken, std::move(issue.path),
                       display_name(issue.expected)});
        break;
      case app::StoreIntegrityIssue::Kind::Invalid:
        out.push_back(
            {SharedIntegrityIssue::Kind::Invalid, std::move(issue.path), std::move(issue.detail)});
        break;
      case app::StoreIntegrityIssue::Kind::Orphan:
        out.push_back(
            {SharedIntegrityIssue::Kind::Orphan, std::move(issue.path), std::move(issue.detail)});
        break;
    }
  }
  return out;
}

std::vector<SharedMigrationCandidate> list_shared_migration_candidates(const fs::path& root) {
  std::vector<SharedMigrationCandidate> out;
  const fs::path items = questions_dir(root);
  if (!is_dir_following_links(items)) return out;
  for (const fs::path& q : list_or_empty(items)) {
    const std::string qname = q.filename().native();
    const std::optional<std::string_view> qid = question_folder_id(qname);
    // An empty id is refused as well, so a folder named just ".q" is passed over. Names that are
    // not valid UTF-8 are skipped here and for the files below; `json_quote` would copy their
    // bytes into the output unchanged.
    if (!is_valid_utf8(qname) || !qid || qid->empty()) continue;
    std::string question_id(*qid);
    fs::path assets = q / kQuestionAssetsFolder;
    if (!is_dir_following_links(assets)) continue;
    for (const fs::path& f : list_or_empty(assets)) {
      auto st = regular_file_no_follow(f);
      if (!st) continue;
      const std::string name = f.filename().native();
      // A sidecar stands for media and is not media itself, so "clip.mp4.mediaref" is left out
      // before its extension is looked at.
      if (!is_valid_utf8(name) || ends_with(name, ".mediaref")) continue;
      auto ext = extension_of(name);
      if (!ext) continue;
      auto size = static_cast<std::uint64_t>(st->st_size);
      // Extension and size decide together: a video of one byte already belongs in the store,
      // while audio does so only from `app::kSharedAudioMinBytes` on.
      if (app::ingest_placement_for(*ext, size) == app::IngestPlacement::Shared)
        out.push_back({question_id, name, f, size});
    }
  }
  return out;
}

int run_shared_media_checks(const std::vector<std::string>& roots, bool check_shared,
                            bool migrate_media, bool json) {
  // Goes from 0 to 1 and is not reset, so a later clean root does not hide an earlier failure.
  int status = 0;
  for (const std::string& root : roots) {
    if (!is_dir_following_links(root)) {
      fmt::print(stderr, "路径不是目录：{}\n", root);
      status = 1;
      continue;
    }
    std::string out;
    if (check_shared) {
      auto issues = check_shared_integrity(root);
      // Only this check can fail a readable root; the migration candidates below are a report and
      // leave the status alone.
      if (!issues.empty()) status = 1;
      out += json ? integrity_json(root, issues) : integrity_human(root, issues);
    }
    if (migrate_media) {
      auto candidates = list_shared_migration_candidates(root);
      out += json ? migration_json(root, candidates) : migration_human(root, candidates);
    }
    // With both flags a root gives two reports, integrity first; in JSON form these are two
    // separate lines, not one array. The explicit length means the text is not cut at a zero byte.
    std::fwrite(out.data(), 1, out.size(), stdout);
  }
  return status;
}

}  // namespace kovrin::cli
