#include "app/questions/save_source.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <set>
#include <system_error>

#include "app/index/dedup.hpp"
#include "app/index/queries.hpp"
#include "app/index/storage.hpp"
#include "app/questions/backup_quarantine.hpp"
#include "app/questions/lint_gate.hpp"
#include "app/questions/question_lock.hpp"
#include "app/questions/questions_internal.hpp"
#include "base/atomic_file.hpp"
#include "base/clock.hpp"
#include "base/log.hpp"
#include "base/os.hpp"
#include "base/poison_mutex.hpp"
#include "base/text.hpp"
#include "src/lint.hpp"
#include "src/lint_texts.hpp"
#include "src/meta_scalar.hpp"
#include "src/parser.hpp"

namespace kovrin::app {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLogTarget = "kovrin_local_lib::save";
constexpr std::size_t kKeptBackups = 20;

PoisonMutex<QuestionWriteLockTag>& save_lock() { return question_write_lock(); }

bool is_ascii_control(char32_t c) { return c < 0x20 || c == 0x7f; }

// The id as a quoted literal: quotes, backslashes and ASCII control characters escaped, other
// bytes as they are.
std::string quoted(std::string_view s) { return debug_quoted(s, is_ascii_control, BadUtf8::keep); }

LibraryIoError invalid_input(std::string message) {
  return LibraryIoError{std::make_error_code(std::errc::invalid_argument), std::move(message)};
}

LibraryIoError io_error(std::error_code ec) { return LibraryIoError{ec, ec.message()}; }

std::string meta_id_of(const ParsedMeta& meta) {
  auto it = meta.fields.find("id");
  if (it == meta.fields.end()) return "";
  return meta_scalar_text(it->second).value_or("");
}

// The lint of `content` where it now lies, kept to what its place adds: a picture or a media
// file the paper will not find beside it. The editor shows every other finding while typing.
std::vector<LintItem> placed_lint_warnings(const fs::path& file, std::string_view content) {
  std::vector<LintItem> out;
  SeenIds seen;
  for (const LintIssue& f :
       lint_question_source(path_text(file), content, seen, true, false).issues)
    if (f.rule == "V-ASSET-EXIST") out.push_back(to_lint_item(f));
  return out;
}

}  // namespace

std::string internal::write_failure_code(const std::error_code& ec) {
  if (ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted) {
    return "E-FILE-LOCKED";
  }
  if (ec == std::errc::no_space_on_device || ec.value() == EDQUOT) return "E-FILE-DISKFULL";
  return "E-FILE-WRITE";
}

bool is_backup_stamp(std::string_view s) {
  return s.size() == 20 &&
         std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<Utf8Fault> find_utf8_fault(std::string_view bytes) {
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const auto cont = [](unsigned char b) { return (b & 0xC0) == 0x80; };
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  while (i < n) {
    const unsigned char first = at(i);
    if (first < 0x80) {
      ++i;
      continue;
    }
    const std::size_t start = i;
    auto fault = [&](std::optional<std::size_t> len) { return Utf8Fault{start, len}; };
    std::size_t width = 0;
    if (first >= 0xC2 && first <= 0xDF)
      width = 2;
    else if (first >= 0xE0 && first <= 0xEF)
      width = 3;
    else if (first >= 0xF0 && first <= 0xF4)
      width = 4;
    if (width == 0) return fault(1);
    if (start + 1 >= n) return fault(std::nullopt);
    const unsigned char second = at(start + 1);
    bool second_ok = cont(second);
    if (width == 3) {
      second_ok = (first == 0xE0 && second >= 0xA0 && second <= 0xBF) ||
                  (first >= 0xE1 && first <= 0xEC && cont(second)) ||
                  (first == 0xED && second >= 0x80 && second <= 0x9F) ||
                  (first >= 0xEE && cont(second));
    } else if (width == 4) {
      second_ok = (first == 0xF0 && second >= 0x90 && second <= 0xBF) ||
                  (first >= 0xF1 && first <= 0xF3 && cont(second)) ||
                  (first == 0xF4 && second >= 0x80 && second <= 0x8F);
    }
    if (!second_ok) return fault(1);
    for (std::size_t k = 2; k < width; ++k) {
      if (start + k >= n) return fault(std::nullopt);
      if (!cont(at(start + k))) return fault(k);
    }
    i = start + width;
  }
  return std::nullopt;
}

std::string utf8_fault_text(const Utf8Fault& f) {
  if (f.error_len) {
    return fmt::format("invalid utf-8 sequence of {} bytes from index {}", *f.error_len,
                       f.valid_up_to);
  }
  return fmt::format("incomplete utf-8 byte sequence from index {}", f.valid_up_to);
}

PoisonMutex<QuestionWriteLockTag>& question_write_lock() {
  static PoisonMutex<QuestionWriteLockTag> lock;
  return lock;
}

std::expected<void, LibraryIoError> validate_question_id(std::string_view id) {
  const bool ok = !id.empty() && id.size() <= 64 && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
  if (!ok)
    return std::unexpected(
        invalid_input("非法题目 id（仅允许 [a-z0-9-]，长度 1..=64）：" + quoted(id)));
  return {};
}

std::expected<void, LibraryIoError> validate_backup_timestamp(std::string_view stamp) {
  if (!is_backup_stamp(stamp)) {
    return std::unexpected(invalid_input("非法备份时间戳（应为 20 位数字）：" + quoted(stamp)));
  }
  return {};
}

fs::path question_backup_dir(const fs::path& library, std::string_view id) {
  return library / ".index" / "backup" / std::string(id);
}

fs::path question_backup_file(const fs::path& library, std::string_view id,
                              std::string_view stamp) {
  return question_backup_dir(library, id) / (std::string(stamp) + ".kvq");
}

std::optional<fs::path> find_kvq_file_in_dir(fs::directory_iterator& it) {
  std::error_code ec;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path p = it->path();
    const std::string name = p.filename().string();
    if (!is_valid_utf8(name) || !name.ends_with(".kvq")) continue;
    if (!is_backup_stamp(std::string_view(name).substr(0, name.size() - 4))) continue;
    it.increment(ec);
    return p;
  }
  return std::nullopt;
}

namespace {

constexpr std::string_view kTopStamp = "99999999999999999999";
// How often a backup is named again when another writer took its name first.
constexpr int kNamingAttempts = 64;

// The stamp after `stamp` (20 digits, so that comparing the texts compares the numbers), or none
// after the last one.
std::optional<std::string> next_stamp(std::string stamp) {
  for (std::size_t i = stamp.size(); i-- > 0;) {
    if (stamp[i] != '9') {
      ++stamp[i];
      return stamp;
    }
    stamp[i] = '0';
  }
  return std::nullopt;
}

// The stamp before `stamp`, or none before the first one.
std::optional<std::string> previous_stamp(std::string stamp) {
  for (std::size_t i = stamp.size(); i-- > 0;) {
    if (stamp[i] != '0') {
      --stamp[i];
      return stamp;
    }
    stamp[i] = '9';
  }
  return std::nullopt;
}

// The stamps in use for question `id`: the names of its backups and of its quarantined files,
// which a quarantine move would replace. A folder that cannot be listed adds none (the exclusive
// rename still keeps the names apart).
std::set<std::string> stamps_in_use(const fs::path& library, std::string_view id) {
  std::set<std::string> used;
  for (const fs::path& dir :
       {question_backup_dir(library, id), library / ".index" / "corrupt" / std::string(id)}) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) continue;
    while (auto p = find_kvq_file_in_dir(it)) used.insert(p->stem().string());
  }
  return used;
}

// The greatest name not in use: the names above it are all in use up to the top of the range, a
// run that no later name can follow. None when every name is in use.
std::optional<std::string> top_run_floor(const std::set<std::string>& used) {
  std::optional<std::string> floor(kTopStamp);
  while (floor && used.contains(*floor)) floor = previous_stamp(std::move(*floor));
  return floor;
}

// The name of the next backup: the clock's second, or the one after the greatest name in use
// when that is at or after the clock, so that the newest backup sorts last however many saves
// come in a second and wherever the clock was set back to. The run of names at the top of the
// range is passed over: after it the names start from the clock again, past the names in use
// below it. A free name, or none when every name is in use.
std::optional<std::string> next_backup_stamp(const std::set<std::string>& used, std::int64_t now) {
  const std::optional<std::string> floor = top_run_floor(used);
  if (!floor) return std::nullopt;
  std::string stamp = fmt::format("{:020}", now > 0 ? now : 0);
  const auto run = used.upper_bound(*floor);
  const std::optional<std::string> greatest =
      run == used.begin() ? std::nullopt : std::optional<std::string>(*std::prev(run));
  // Every name between the greatest below the run and the run's floor is free.
  if (greatest && *greatest >= stamp) stamp = *next_stamp(*greatest);
  if (stamp > *floor) stamp = greatest ? *next_stamp(*greatest) : std::string(20, '0');
  return stamp;
}

void sort_oldest_first(const std::set<std::string>& used, std::vector<std::string>& stamps) {
  const std::optional<std::string> floor = top_run_floor(used);
  const auto at_top = [&](const std::string& s) { return !floor || s > *floor; };
  std::sort(stamps.begin(), stamps.end(), [&](const std::string& a, const std::string& b) {
    const bool a_top = at_top(a);
    const bool b_top = at_top(b);
    return a_top != b_top ? a_top : a < b;
  });
}

LibraryIoError backup_step_failed(std::string_view step, const fs::path& path, std::error_code ec) {
  return LibraryIoError{ec, fmt::format("{} {} 失败：{}", step, path_text(path), ec.message())};
}

}  // namespace

void sort_backups_oldest_first(const fs::path& library, std::string_view id,
                               std::vector<std::string>& stamps) {
  sort_oldest_first(stamps_in_use(library, id), stamps);
}

std::expected<void, LibraryIoError> prune_question_backups(const fs::path& library,
                                                           std::string_view id,
                                                           const fs::path& keep) {
  if (auto v = validate_question_id(id); !v) return std::unexpected(v.error());
  const fs::path dir = question_backup_dir(library, id);
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return {};
    return std::unexpected(io_error(ec));
  }
  std::vector<fs::path> backups;
  while (auto p = find_kvq_file_in_dir(it)) backups.push_back(std::move(*p));
  if (backups.size() <= kKeptBackups) return {};

  std::vector<std::string> kept;
  for (auto& p : backups) {
    auto bytes = read_file_bytes(p);
    // A backup that cannot be read may be held open elsewhere: it counts as sound.
    const BackupEntry entry{.sound = !bytes || is_valid_utf8(*bytes), .path = p};
    if (log_backup_quarantine_failure(library, id, entry)) kept.push_back(p.stem().string());
  }
  if (kept.size() > kKeptBackups) {
    sort_backups_oldest_first(library, id, kept);
    for (std::size_t i = 0; i < kept.size() - kKeptBackups; ++i) {
      const fs::path old = dir / (kept[i] + ".kvq");
      if (keep.empty() || old.filename() != keep.filename()) fs::remove(old, ec);
    }
  }
  return {};
}

std::expected<std::optional<fs::path>, LibraryIoError> keep_question_backup(const fs::path& library,
                                                                            std::string_view id,
                                                                            std::string_view text) {
  if (auto v = validate_question_id(id); !v) return std::unexpected(v.error());
  if (text.empty()) return std::optional<fs::path>();
  const fs::path dir = question_backup_dir(library, id);
  std::error_code ec;
  const bool made = fs::create_directories(dir, ec);
  if (ec) return std::unexpected(backup_step_failed("建备份文件夹", dir, ec));

  // Whole and flushed under a temporary name (which neither the list nor pruning counts, and
  // which the next write in the folder sweeps away once its writer is gone) before it takes its
  // name: a backup is there complete or not at all.
  auto temp = write_temp_beside(dir / "backup.kvq", text);
  if (!temp) return std::unexpected(backup_step_failed("写备份到", dir, temp.error()));
  fs::path file;
  for (int attempt = 0;; ++attempt) {
    const std::optional<std::string> stamp =
        next_backup_stamp(stamps_in_use(library, id), clock_now_unix_seconds());
    std::error_code failed = std::make_error_code(std::errc::file_exists);
    if (stamp) {
      file = dir / (*stamp + ".kvq");
      auto named = rename_no_replace(*temp, file);
      if (named) break;
      failed = named.error();
    }
    // Another writer took the name meanwhile: the next free one is looked for again.
    if (!stamp || failed != std::errc::file_exists || attempt == kNamingAttempts) {
      internal::remove_quietly(*temp);
      return std::unexpected(backup_step_failed("备份存为", stamp ? file : dir, failed));
    }
  }
  // The name is in place, and so is the folder when this call made it: a crash now loses
  // neither.
  (void)fsync_folder(dir);
  if (made) (void)fsync_folder(dir.parent_path());
  return std::optional<fs::path>(file);
}

std::expected<std::optional<fs::path>, LibraryIoError> backup_question_source(
    const fs::path& library, std::string_view id, std::string_view text) {
  auto kept = keep_question_backup(library, id, text);
  if (!kept || !*kept) return kept;
  if (auto pruned = prune_question_backups(library, id, **kept); !pruned)
    return std::unexpected(pruned.error());
  return kept;
}

std::expected<SaveQuestionResult, AppError> save_question_source(const fs::path& library,
                                                                 std::string_view id,
                                                                 std::string_view content,
                                                                 LibIndex& index) {
  auto held = save_lock().lock();
  if (!held)
    return std::unexpected(
        known_code_error("E-CMD-LOCK", "题库锁已被污染：" + std::string(kPoisonedLockText)));

  auto src = src_file_of_qid(index, id);
  if (!src)
    return std::unexpected(known_code_error("E-CMD-IO", "查询 id 失败：" + src.error().message));
  if (!*src)
    return std::unexpected(known_code_error("E-CMD-IO", fmt::format("题库中找不到 id {}", id)));
  const std::string src_file = **src;
  const fs::path file = library / src_file;
  // Held from the read of the current text to the re-index, so that the text this save backs up
  // is the one it replaces, whichever process wrote the file last.
  auto lock_failed = [&](const QuestionLockFailure& f) {
    return std::unexpected(internal::lock_refusal(f, src_file));
  };
  auto file_lock = lock_question_files(library, {src_file});
  if (!file_lock) return lock_failed(file_lock.error());

  // The text the save replaces, without its byte-order mark: the file must be UTF-8 and hold
  // the question's segment.
  auto judge_current = [&](std::expected<std::string, std::error_code> bytes)
      -> std::expected<std::string, AppError> {
    if (!bytes) {
      return std::unexpected(known_code_error(
          "E-CMD-IO", fmt::format("读 {} 失败：{}", src_file, bytes.error().message())));
    }
    const std::string_view current_view = strip_utf8_bom(*bytes);
    const bool had_bom = current_view.size() != bytes->size();
    if (auto fault = find_utf8_fault(current_view)) {
      return std::unexpected(known_code_error(
          "E-FILE-INVALID-UTF8", fmt::format("文件 {} 含非 UTF-8 字节（偏移 {}）：{}", src_file,
                                             fault->valid_up_to + (had_bom ? kUtf8Bom.size() : 0),
                                             utf8_fault_text(*fault))));
    }
    std::string current(current_view);
    if (meta_id_of(parse_meta_block(current)) != id) {
      return std::unexpected(
          known_code_error("E-CMD-IO", fmt::format("{} 中找不到 id {} 的段", src_file, id)));
    }
    return current;
  };
  auto read_current = [&] { return judge_current(read_file_bytes(file)); };
  auto read = read_current();
  if (!read) return std::unexpected(std::move(read.error()));
  std::string current = std::move(*read);

  const ParsedMeta new_meta = parse_meta_block(content);
  // A text without its first line has no META block at all: the marker that is missing is the
  // opening one, and it belongs on the first line.
  if (!new_meta.header_found) {
    return std::unexpected(known_code_error("E-FILE-MISSINGID",
                                            "新内容缺 META 块的首行 `%%KOVRIN-META v=0.1`（应在第 "
                                            "1 行），写盘后格式残缺；请补齐后重试"));
  }
  if (!new_meta.closed) {
    return std::unexpected(known_code_error("E-FILE-MISSINGID",
                                            "新内容 META 块缺 `%%END-META` "
                                            "闭合标记，写盘后格式残缺；请补齐后重试"));
  }
  const std::string new_id = meta_id_of(new_meta);
  if (trim(new_id).empty()) {
    return std::unexpected(
        known_code_error("E-FILE-MISSINGID", fmt::format("新内容缺 META id（`%% "
                                                         "id:`），无法保存为 id={}；请补 id 后重试",
                                                         id)));
  }
  if (new_id != id) {
    return std::unexpected(
        known_code_error("E-FILE-MISSINGID", fmt::format("新内容的 META id 是 `{}`，与目标 id "
                                                         "`{}` 不一致；改名应走「另存」流程",
                                                         new_id, id)));
  }
  if (has_multiple_questions(content)) {
    return std::unexpected(command_error("E-FILE-MULTI-Q", "errors.cmd.io",
                                         "新内容含 2 个及以上 \\begin{question} "
                                         "环境，疑似「一文件多题」残留格式；请拆分成多次单题保存"));
  }
  if (std::string joined = lint_gate_refusal(content, {.form = LintForm::findings});
      !joined.empty()) {
    return std::unexpected(known_code_error(
        "E-FILE-LINT", "保存的内容含有 lint error（" + joined + "），请修正后重试"));
  }

  // The new text is whole and flushed beside the file before the lock is confirmed, so that
  // only the rename follows the confirmation: a lock file removed or replaced while this save
  // writes and flushes is seen by the confirmation, not missed during a flush.
  auto write_failed = [&](const std::error_code& ec) {
    return std::unexpected(known_code_error(internal::write_failure_code(ec),
                                            fmt::format("写 {} 失败：{}", src_file, ec.message())));
  };
  auto temp = write_temp_beside(file, content);
  if (!temp) return write_failed(temp.error());
  struct DropTemp {
    fs::path path;
    ~DropTemp() { internal::remove_quietly(path); }
  } unrenamed{*temp};

  // The text the save replaces is whole in a backup before the new text takes the file's name,
  // so that a save killed anywhere on its way leaves it in the file or in a backup. A backup that
  // cannot be made does not stop the save: the reply says why. Should the save not go through,
  // its backup goes again (the file still holds that text).
  std::optional<std::string> backup_failure;
  struct DropBackup {
    fs::path path;
    ~DropBackup() { internal::remove_quietly(path); }
  } backup;
  auto keep = [&](const std::string& text) {
    internal::remove_quietly(backup.path);
    backup.path.clear();
    backup_failure.reset();
    auto kept = keep_question_backup(library, id, text);
    if (!kept) {
      backup_failure = std::move(kept.error().message);
    } else if (*kept) {
      backup.path = std::move(**kept);
    }
  };
  keep(current);

  if (internal::replace_window_probe())
    internal::replace_window_probe()(internal::ReplaceWindow::renaming, file);
  // Should the lock have been taken again (its file replaced meanwhile), another writer may have
  // saved in between: the backup keeps what this save replaces, read again under the new lock.
  // Once the lock is confirmed, the file is held for the rename and read again through its hold:
  // another writer that came between the confirmation and the hold (the lock file went
  // meanwhile) is seen there, and its text is what the backup keeps instead.
  QuestionFileHold file_held;
  for (;;) {
    auto sure = file_lock->confirm();
    if (!sure) return lock_failed(sure.error());
    std::expected<std::string, AppError> again;
    if (*sure == LockConfirmation::still_held) {
      if (internal::replace_window_probe())
        internal::replace_window_probe()(internal::ReplaceWindow::confirmed, file);
      auto holding = hold_question_file(file, src_file);
      if (!holding) return lock_failed(holding.error());
      again = judge_current(holding->read());
      if (again && *again == current) {
        file_held = std::move(*holding);
        break;
      }
    } else {
      again = read_current();
    }
    if (!again) return std::unexpected(std::move(again.error()));
    if (*again == current) continue;
    current = std::move(*again);
    keep(current);
  }
  if (internal::replace_window_probe())
    internal::replace_window_probe()(internal::ReplaceWindow::held, file);
  if (auto renamed = replace_file(*temp, file); !renamed) return write_failed(renamed.error());
  file_held = QuestionFileHold();
  unrenamed.path.clear();

  SaveQuestionResult result{.id = std::string(id), .file = src_file};
  result.lint_warnings = placed_lint_warnings(file, content);
  if (!backup.path.empty()) {
    result.backup_path = backup.path.string();
    // Pruning comes once the new text is in place, and never takes this save's backup.
    if (auto pruned = prune_question_backups(library, id, backup.path); !pruned) {
      log_warn(kLogTarget, "[prune_question_backups] 清理旧备份失败：" + pruned.error().message,
               {{"question_id", std::string(id)}});
    }
    backup.path.clear();
  }
  result.backup_failure = std::move(backup_failure);

  std::vector<std::string> texts;
  push_if_question_source(content, texts);
  auto reindexed = reindex_file(index, file, src_file, content, texts);
  if (!reindexed)
    return std::unexpected(
        known_code_error("E-CMD-IO", format_reindex_failure(src_file, reindexed.error().message)));
  result.reindexed = *reindexed;

  const std::string* hashed = nullptr;
  for (const auto& t : texts) {
    const ParsedMeta m = parse_meta_block(t);
    const std::string tid = meta_id_of(m);
    if (!m.header_found || trim(tid).empty()) ++result.skipped;
    if (!hashed && tid == id) hashed = &t;
  }
  const std::string hash =
      question_content_hash(hashed ? std::string_view(*hashed) : trim(content));
  auto same = find_same_content_hash(index, hash, id);
  if (same) {
    for (auto& m : *same) result.duplicate_of.push_back(std::move(m.qid));
  } else {
    log_warn(kLogTarget, "[dedup] 保存后查重检查失败：" + same.error().message,
             {{"question_id", std::string(id)}});
  }
  return result;
}

}  // namespace kovrin::app
