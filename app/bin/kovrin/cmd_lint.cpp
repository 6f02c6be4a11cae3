/*
 * Turns an argument list into options and then runs one of three modes: help, shared-media checks
 * or lint. A lint run collects the question files, sorts them and drops duplicates, then takes
 * them one at a time through reading, checking, optional migration and optional rewriting. One
 * LintRun carries ids, findings and counters from file to file, so the order of the files affects
 * the result. The report is printed to stdout after the last file. Failures to read, migrate or
 * write go to stderr as they happen and leave the exit status alone, which depends on error
 * findings.
 */
#include "app/bin/kovrin/cmd_lint.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>

#include "app/bin/kovrin/json_text.hpp"
#include "app/bin/kovrin/shared_media.hpp"
#include "base/atomic_file.hpp"
#include "base/text.hpp"
#include "base/unique_fd.hpp"
#include "src/lint.hpp"
#include "src/migrate.hpp"
#include "src/question_files.hpp"

namespace kovrin::cli {
namespace fs = std::filesystem;
namespace {

// A test pins the size of this text at 934 bytes, so an edit here has to be matched there.
constexpr std::string_view kHelp =
    "kovrin-lint —— Kovrin 题库格式校验\n"
    "\n"
    "用法:\n"
    "  kovrin-lint [路径...]              递归扫描 .kvq 并校验（默认当前目录）\n"
    "  kovrin-lint --fix [路径...]        额外给出迁移建议：补 META、enumerate→problem（dry-run）\n"
    "  kovrin-lint --fix --write [路径...] 应用迁移并落盘\n"
    "  kovrin-lint --write [路径...]      落盘安全自动修复 CRLF/BOM\n"
    "  kovrin-lint --check-assets [路径...] 加扫题内 assets/ 孤儿文件（Phase 2，info 级）\n"
    "  kovrin-lint --check-shared <库根>  扫 shared/media/ 完整性（Phase 2 spec §7.2）\n"
    "  kovrin-lint --migrate-media <库根> dry-run：只列出本应入 shared/ 的实体，不做迁移\n"
    "  kovrin-lint --legacy-tex [路径...]   只读审计：额外扫描未迁移的 .tex 样本\n"
    "  kovrin-lint --json [路径...]       机器可读输出\n"
    "  kovrin-lint -h | --help\n"
    "\n"
    "退出码: 有 ERROR / 有 shared 完整性问题时返回 1，否则 0。\n";

// Walks the components of a "/"-separated path the way the collector counts them: empty
// components (doubled or trailing separators) are skipped, and so is every "." that is not
// the first component.
class Components {
 public:
  // The root is taken off up front, because its slash would otherwise read as an empty component
  // and vanish: "/a" and "a" must differ.
  explicit Components(std::string_view p) : p_(p) {
    if (!p_.empty() && p_[0] == '/') {
      root_ = true;
      pos_ = 1;
    }
  }

  // The next component, or none at the end. A leading root is the component "/".
  std::optional<std::string_view> next() {
    if (root_) {
      root_ = false;
      // From here a "." counts as an inner one, so "/./a" gives "/" and "a".
      first_ = false;
      return std::string_view("/");
    }
    // The bound includes the end itself, where substr still yields an empty view. For "dir/" the
    // walk returns "dir", sees the empty rest at position 4, moves to 5 and stops.
    while (pos_ <= p_.size()) {
      std::size_t end = p_.find('/', pos_);
      if (end == std::string_view::npos) end = p_.size();
      std::string_view c = p_.substr(pos_, end - pos_);
      pos_ = end + 1;
      if (c.empty()) continue;
      if (c == "." && !first_) continue;
      first_ = false;
      return c;
    }
    return std::nullopt;
  }

 private:
  // Borrowed, as are the components handed out, so the path string has to outlive both.
  std::string_view p_;
  std::size_t pos_ = 0;
  bool root_ = false;
  bool first_ = true;
};

// The bytes are kept as stored, byte order mark included. The mode travels with them because a
// rewrite creates a new file that has to be given the old permission bits.
struct FileContent {
  std::string bytes;
  mode_t mode = 0644;
};

// Reads a whole question file. Only regular files are read: a FIFO or a device that happens to
// carry a question file name would otherwise block the run or never end.
std::expected<FileContent, std::string> read_question_file(const fs::path& path) {
  auto opened = open_file(path, O_RDONLY);
  if (!opened) {
    switch (opened.error().kind) {
      case FileOpenError::Kind::system:
        return std::unexpected(
            std::error_code(opened.error().err, std::generic_category()).message());
      case FileOpenError::Kind::not_regular:
        return std::unexpected(std::string("不是普通文件"));
      case FileOpenError::Kind::database:
        return std::unexpected(std::move(opened.error().message));
    }
  }
  const UniqueFd file = std::move(*opened);
  const int fd = file.get();
  // Asking the open descriptor and not the path ties the type and mode to the very file that is
  // read below.
  struct stat st {};
  if (::fstat(fd, &st) != 0)
    return std::unexpected(std::error_code(errno, std::generic_category()).message());
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("不是普通文件"));
  FileContent out;
  // Keeps the permission, setuid, setgid and sticky bits and drops the file type bits.
  out.mode = st.st_mode & 07777;
  // The reported size is a first guess; the loop below copes with a file that turns out longer or
  // shorter.
  out.bytes.resize(static_cast<std::size_t>(st.st_size));
  std::size_t have = 0;
  while (true) {
    // A full buffer must grow before the next read, since a read of length 0 returns 0 and would
    // pass for the end of the file. A 10-byte file fills the buffer, which grows to 65546; the
    // next read returns 0 and the final resize trims it to 10.
    if (have == out.bytes.size()) out.bytes.resize(out.bytes.size() + 65536);
    ssize_t n = ::read(fd, out.bytes.data() + have, out.bytes.size() - have);
    if (n < 0) {
      // A signal interrupted the read before any data arrived, so it is simply repeated.
      if (errno == EINTR) continue;
      return std::unexpected(std::error_code(errno, std::generic_category()).message());
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  out.bytes.resize(have);
  return out;
}

// Replaces the file atomically (a crash or a full disk leaves the old content whole) and keeps
// its permission bits.
std::expected<void, std::error_code> rewrite_file(const fs::path& path, std::string_view bytes,
                                                  mode_t mode) {
  auto tmp = write_temp_beside(path, bytes);
  if (!tmp) return std::unexpected(tmp.error());
  // The mode is set before the swap, so the final path never shows the new content with the
  // temporary file's permissions.
  if (::chmod(tmp->c_str(), mode) != 0) {
    // Saved first, because the unlink that follows may overwrite errno.
    std::error_code ec(errno, std::generic_category());
    ::unlink(tmp->c_str());
    return std::unexpected(ec);
  }
  if (auto r = replace_file(*tmp, path); !r) {
    ::unlink(tmp->c_str());
    return r;
  }
  return {};
}

// How a severity looks in each output: the level word in JSON, the terminal colour sequence, and a
// label padded to five characters so that the text columns line up.
struct SeverityStyle {
  std::string_view json;
  std::string_view colour;
  std::string_view label;
};

SeverityStyle style_of(Severity s) {
  switch (s) {
    case Severity::Error:
      return {"error", "\x1b[31m", "ERROR"};
    case Severity::Warning:
      return {"warning", "\x1b[33m", "WARN "};
    case Severity::Info:
      return {"info", "\x1b[36m", "INFO "};
  }
  // Reached when the value is none of the three enumerators; it is then shown as an error.
  return {"error", "\x1b[31m", "ERROR"};
}

// A file without findings still has a report, with an empty list, and is printed with a green
// tick. A file that could not be read has none.
struct FileReport {
  std::string display;
  std::vector<LintIssue> issues;
};

struct MigrationEntry {
  std::string display;
  std::vector<std::string> notes;
};

// Builds the encoding findings that concern the file as a whole. No line is set, so the line
// column stays blank in text.
LintIssue enc_issue(Severity severity, std::string_view message) {
  LintIssue i;
  i.rule = "V-ENC";
  i.severity = severity;
  i.message = std::string(message);
  return i;
}

void write_out(const std::string& s) { std::fwrite(s.data(), 1, s.size(), stdout); }

// What a lint run has seen so far.
struct LintRun {
  // Handed to the lint of every file, which is how an id used in two files is noticed.
  SeenIds seen_ids;
  std::vector<FileReport> reports;
  std::vector<MigrationEntry> migrations;
  // The last two count successful writes, and a file adds to at most one of them.
  std::size_t errors = 0, warnings = 0, infos = 0, fixed_written = 0, migrated_written = 0;
};

std::vector<fs::path> collect_lint_files(const LintOptions& opt) {
  std::vector<fs::path> files;
  // Files that are not regular are collected too, to be reported instead of read.
  for (const std::string& p : opt.paths) {
    auto found =
        walk_question_files(p, {.legacy_tex = opt.legacy_tex, .regular_files_only = false});
    // A path that cannot be walked adds no file and no message; a run over a missing path ends
    // with a count of 0.
    if (found) files.insert(files.end(), found->begin(), found->end());
  }
  // Makes the report order independent of the argument order, and with it which of two files
  // sharing an id gets the error: the later one.
  sort_and_dedup_paths(files);
  return files;
}

// With --write: the migrated text, else the lint's fixed text, else the text without its BOM.
void write_back(const LintOptions& opt, LintRun& run, const fs::path& path,
                const std::string& display, const FileContent& content, std::string_view text,
                bool bom, const std::optional<SourceMigration>& migration, LintOutcome& outcome) {
  if (!opt.write) return;
  std::optional<std::string> new_bytes;
  // Decides the counter below. A migrated file counts as migrated even when the same write also
  // removed its BOM or carriage returns.
  const bool migrated = migration.has_value();
  if (migration)
    new_bytes = to_lf(migration->text);
  else if (outcome.fixed_source)
    new_bytes = std::move(*outcome.fixed_source);
  else if (bom)
    new_bytes = std::string(text);
  // No change is due, so the file is not touched and keeps its inode and times.
  if (!new_bytes) return;
  if (auto r = rewrite_file(path, *new_bytes, content.mode); !r)
    fmt::print(stderr, "写入失败 {}: {}\n", display, r.error().message());
  else if (migrated)
    ++run.migrated_written;
  else
    ++run.fixed_written;
}

// The order of steps matters: unreadable or non-UTF-8 content leaves early, before anything could
// be migrated or written, and the severities are counted last, once the list is complete.
void lint_one_file(const LintOptions& opt, LintRun& run, const fs::path& path) {
  std::string display = display_name(path);
  auto content = read_question_file(path);
  if (!content) {
    fmt::print(stderr, "读取失败 {}: {}\n", display, content.error());
    // No report is added, yet the file still counts in the scanned total, which comes from the
    // collected list.
    return;
  }
  // A view into content->bytes, so content has to stay unchanged until write_back is done.
  const std::string_view text = strip_utf8_bom(content->bytes);
  const bool bom = text.size() != content->bytes.size();

  FileReport report{display, {}};
  if (!is_valid_utf8(text)) {
    report.issues.push_back(
        enc_issue(Severity::Error, "含非 UTF-8 字节（请在文本编辑器里另存为 UTF-8）"));
    // Counted here because this early return skips the counting loop at the end.
    ++run.errors;
    run.reports.push_back(std::move(report));
    return;
  }

  LintOutcome outcome = lint_question_source(display, text, run.seen_ids, true, opt.check_assets);
  // The lint gets the text with the mark already removed, so the finding has to be added here.
  if (bom) report.issues.push_back(enc_issue(Severity::Warning, "含 UTF-8 BOM（可自动修复）"));
  // Moves the findings out of the outcome but leaves its fixed_source for write_back.
  for (LintIssue& i : outcome.issues) report.issues.push_back(std::move(i));

  std::optional<SourceMigration> migration;
  bool refused = false;
  if (opt.fix) {
    // Three results are possible: an error means the file is refused, an empty optional means
    // nothing needs migrating, and a value holds the new text and its notes.
    auto migrated = migrate_question_source(display, text);
    if (!migrated) {
      // Nothing of such a file is written, not even the line-end and BOM fixes.
      refused = true;
      fmt::print(stderr, "未迁移 {}: {}，文件未改动\n", display, migrated.error());
    } else if (*migrated) {
      migration = std::move(**migrated);
      // Recorded in a dry run too, and before any write, so the list tells what can be migrated
      // and not what was stored.
      run.migrations.push_back({display, migration->notes});
    }
  }
  if (!refused) write_back(opt, run, path, display, *content, text, bom, migration, outcome);

  // Findings describe the file as it was read. A BOM removed a moment ago still counts as a
  // warning in this run.
  for (const LintIssue& i : report.issues) {
    switch (i.severity) {
      case Severity::Error:
        ++run.errors;
        break;
      case Severity::Warning:
        ++run.warnings;
        break;
      default:
        ++run.infos;
        break;
    }
  }
  run.reports.push_back(std::move(report));
}

// Files without findings leave no trace here, so a clean run prints "[]".
std::string json_report(const LintRun& run) {
  std::string out = "[";
  bool first = true;
  for (const FileReport& r : run.reports) {
    std::string file = json_quote(r.display);
    for (const LintIssue& i : r.issues) {
      if (!first) out += ',';
      first = false;
      // Doubled braces are literal ones to fmt. The rule is inserted without escaping and must
      // therefore hold no quote or backslash; a missing line becomes 0.
      out +=
          fmt::format(R"({{"file":{},"rule":"{}","level":"{}","line":{},"msg":{}}})", file, i.rule,
                      style_of(i.severity).json, i.line.value_or(0), json_quote(i.message));
    }
  }
  out += "]\n";
  return out;
}

std::string migration_report(const LintOptions& opt, const LintRun& run) {
  if (run.migrations.empty()) return "\n迁移：无文件需要变更。\n";
  std::string out = fmt::format(
      "\n\x1b[1m{}\x1b[0m\n",
      opt.write ? "迁移（已应用）" : "迁移建议（dry-run，加 --write 落盘后用 git diff 复核）");
  for (const MigrationEntry& m : run.migrations) {
    out += fmt::format("  {}\n", m.display);
    for (const std::string& n : m.notes) out += fmt::format("    \x1b[36m·\x1b[0m {}\n", n);
  }
  // The two modes count differently: writes that succeeded against entries in the list above.
  // After a failed write the first number is smaller than the list.
  if (opt.write)
    out += fmt::format("\n已迁移并写入 {} 个文件。\n", run.migrated_written);
  else
    out += fmt::format("\n共 {} 个文件可迁移；加 --write 落盘。\n", run.migrations.size());
  return out;
}

std::string text_report(const LintOptions& opt, const LintRun& run, std::size_t file_count) {
  std::string out;
  bool fixable = false;
  for (const FileReport& r : run.reports) {
    if (r.issues.empty()) {
      out += fmt::format("\x1b[32m✓\x1b[0m {}\n", r.display);
      continue;
    }
    out += fmt::format("\x1b[1m{}\x1b[0m\n", r.display);
    for (const LintIssue& i : r.issues) {
      SeverityStyle st = style_of(i.severity);
      std::string line_label = i.line && *i.line != 0 ? fmt::format("L{}", *i.line) : "   ";
      out += fmt::format("  {}{}\x1b[0m {:>4} {:<7} {}\n", st.colour, st.label, line_label, i.rule,
                         i.message);
      // The hint depends on the wording of the message, so a V-ENC finding that --write can repair
      // must contain this phrase.
      if (i.rule == "V-ENC" && i.message.find("可自动修复") != std::string::npos) fixable = true;
    }
  }
  out += '\n';
  out += fmt::format(
      "扫描 {} 个文件：\x1b[31m{} 错误\x1b[0m，\x1b[33m{} 告警\x1b[0m，\x1b[36m{} 提示\x1b[0m。\n",
      file_count, run.errors, run.warnings, run.infos);
  if (opt.write) {
    if (run.fixed_written != 0)
      out += fmt::format("已修复 CRLF/BOM 并写入 {} 个文件。\n", run.fixed_written);
  } else if (fixable) {
    out += "有可自动修复项（CRLF/BOM）；加 --write 落盘。\n";
  }
  if (opt.fix) out += migration_report(opt, run);
  return out;
}

int run_lint_mode(const LintOptions& opt) {
  const std::vector<fs::path> files = collect_lint_files(opt);
  LintRun run;
  for (const fs::path& path : files) lint_one_file(opt, run, path);
  // Everything is printed in one go after the last file, which keeps JSON mode to a single line on
  // stdout.
  write_out(opt.json ? json_report(run) : text_report(opt, run, files.size()));
  return run.errors != 0 ? 1 : 0;
}

}  // namespace

LintOptions parse_lint_options(const std::vector<std::string>& args) {
  LintOptions o;
  for (const std::string& a : args) {
    if (a == "-h" || a == "--help")
      o.help = true;
    else if (a == "--fix")
      o.fix = true;
    else if (a == "--write")
      o.write = true;
    else if (a == "--json")
      o.json = true;
    else if (a == "--check-assets")
      o.check_assets = true;
    else if (a == "--check-shared")
      o.check_shared = true;
    else if (a == "--migrate-media")
      o.migrate_media = true;
    else if (a == "--legacy-tex")
      o.legacy_tex = true;
    else
      o.paths.push_back(a);
  }
  // Added after the loop, so a run with nothing but switches scans the current folder.
  if (o.paths.empty()) o.paths.emplace_back(".");
  return o;
}

std::string_view lint_help_text() { return kHelp; }

std::expected<std::vector<fs::path>, std::error_code> read_dir_paths(const fs::path& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return std::unexpected(std::error_code(errno, std::generic_category()));
  std::vector<fs::path> out;
  while (true) {
    errno = 0;
    dirent* e = ::readdir(d);
    if (e == nullptr) break;
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    // Joining copies the name into a new path, which matters because the next readdir may reuse
    // the entry's buffer.
    out.push_back(dir / name);
  }
  ::closedir(d);
  return out;
}

// A path that is a prefix of another sorts first, so a folder's content stays together:
// "a/b/z.kvq" comes before "a/b.kvq" as "b" is less than "b.kvq", whereas comparing whole strings
// would put "." before "/".
int compare_path_components(std::string_view a, std::string_view b) {
  Components ia(a);
  Components ib(b);
  while (true) {
    auto ca = ia.next();
    auto cb = ib.next();
    if (!ca && !cb) return 0;
    if (!ca) return -1;
    if (!cb) return 1;
    if (int c = ca->compare(*cb); c != 0) return c < 0 ? -1 : 1;
  }
}

void sort_and_dedup_paths(std::vector<fs::path>& paths) {
  if (paths.size() < 2) return;
  // Stability decides which spelling survives: of "x/y.kvq" and "x/./y.kvq" the one given first
  // stays in front, and unique keeps the first of equals.
  std::stable_sort(paths.begin(), paths.end(), [](const fs::path& a, const fs::path& b) {
    return compare_path_components(a.native(), b.native()) < 0;
  });
  // unique looks at neighbours alone, so it has to use the same comparison as the sort.
  auto end = std::unique(paths.begin(), paths.end(), [](const fs::path& a, const fs::path& b) {
    return compare_path_components(a.native(), b.native()) == 0;
  });
  paths.erase(end, paths.end());
}

std::string display_name(const fs::path& path) { return lossy_utf8(path.native()); }

int run_lint_cli(const std::vector<std::string>& args) {
  LintOptions opt = parse_lint_options(args);
  if (opt.help) {
    write_out(std::string(kHelp));
    return 0;
  }
  // Either switch selects library mode, and both may be set together. The --fix, --write,
  // --check-assets and --legacy-tex flags are not passed on and have no effect there.
  if (opt.check_shared || opt.migrate_media)
    return run_shared_media_checks(opt.paths, opt.check_shared, opt.migrate_media, opt.json);
  return run_lint_mode(opt);
}

}  // namespace kovrin::cli
