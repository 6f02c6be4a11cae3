#include "app/import_review/approval.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sqlite3.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <mutex>
#include <span>

#include "app/import_store/candidate_meta.hpp"
#include "app/import_store/candidate_store.hpp"
#include "app/index/queries.hpp"
#include "app/index/storage.hpp"
#include "app/media_store/media_db.hpp"
#include "app/media_store/media_ingest.hpp"
#include "app/sync/path_guard.hpp"
#include "base/atomic_file.hpp"
#include "base/log.hpp"
#include "base/os.hpp"
#include "base/text.hpp"
#include "src/ids.hpp"
#include "src/lint.hpp"
#include "src/meta_scalar.hpp"

namespace kovrin::app {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLogTarget = "kovrin_local_lib::import::approve";
constexpr std::string_view kLint = "E-CMD-IMPORT-LINT";
constexpr std::string_view kAsset = "E-CMD-IMPORT-ASSET";
// Codes the interface has only ever read inside the detail of an "E-CMD-IO" error.
constexpr std::string_view kOcrLint = "E-CMD-OCR-LINT";
constexpr std::string_view kOcrBatch = "E-CMD-OCR-BATCH";
constexpr std::string_view kStale = "E-CMD-IMPORT-STALE";
constexpr std::string_view kLocked = "E-FILE-LOCKED";
constexpr std::string_view kSourceName = "source.kvq";
constexpr int kMaxCollisionRetries = 3;
// In a candidate's staging folder: the ids whose question folders an approval of it began to
// write, one a line, so that what a killed approval left there can be found again.
constexpr std::string_view kTargetsFile = ".approving";
constexpr std::string_view kDeleted = "候选在处理期间已被其他操作删除，请刷新收件箱后重试";

// The lines of a text, each with its own line feed; a last piece without one is a line too.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t lf = text.find('\n', start);
    std::size_t end = lf == std::string_view::npos ? text.size() : lf + 1;
    out.push_back(text.substr(start, end - start));
    start = end;
  }
  return out;
}

bool line_begins(std::string_view line, std::string_view prefix) {
  return trim_start(line).starts_with(prefix);
}

std::string relative_source_path(std::string_view qid) {
  return fmt::format("items/{}.q/{}", qid, kSourceName);
}

std::string joined_lint_errors(std::string_view source) {
  std::string joined;
  for (const std::string& line : lint_error_lines(lint_question_snippet(source))) {
    if (!joined.empty()) joined += "；";
    joined += line;
  }
  return joined;
}

std::string system_text(const std::error_code& ec) { return ec.message(); }

// The refusals of the two writers: the normal one answers the import's lint code, review mode
// the OCR one.
AppError lint_error(std::string detail) { return known_code_error(kLint, std::move(detail)); }
AppError ocr_lint_error(std::string detail) { return detail_coded_error(kOcrLint, detail); }
AppError asset_error(std::string detail) { return known_code_error(kAsset, std::move(detail)); }
using Refusal = AppError (*)(std::string detail);

// The META editors' and the index's failures: texts that carry no code the interface looks for
// (the OCR lint code rides in the detail).
AppError store_error(std::string text) { return plain_io_error(std::move(text)); }

std::optional<std::string> meta_text(const ParsedMeta& meta, std::string_view key) {
  auto it = meta.fields.find(std::string(key));
  if (it == meta.fields.end()) return std::nullopt;
  return meta_scalar_text(it->second);
}

// The question's folder under `root`, after checking the id once more: ids come from outside
// text, and only an id of [a-z0-9-] may become a path component.
std::expected<fs::path, AppError> question_source_path(const fs::path& root, Refusal refuse,
                                                       std::string_view qid) {
  if (auto ok = validate_question_id(qid); !ok) return std::unexpected(refuse(ok.error().message));
  auto joined = join_relative_safely(root, relative_source_path(qid));
  if (!joined) return std::unexpected(refuse(std::move(joined.error())));
  return *joined;
}

std::expected<void, std::string> reindex_source(LibIndex& index, const fs::path& abs,
                                                std::string_view rel, std::string_view text) {
  std::vector<std::string> texts;
  push_if_question_source(text, texts);
  auto done = reindex_file(index, abs, rel, text, texts);
  if (!done) return std::unexpected(done.error());
  return {};
}

std::expected<void, std::error_code> fsync_folder(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  const int rc = ::fsync(fd);
  const int saved = errno;
  ::close(fd);
  if (rc != 0) return std::unexpected(std::error_code(saved, std::generic_category()));
  return {};
}

// A database that another connection (this program's or another's) kept locked past the busy
// wait: not a fault of the question, so not the writer's own refusal code.
bool is_lock_failure(std::string_view cause) {
  return cause.find(sqlite3_errstr(SQLITE_BUSY)) != std::string_view::npos ||
         cause.find(sqlite3_errstr(SQLITE_LOCKED)) != std::string_view::npos;
}

AppError index_failure(Refusal refuse, std::string_view rel, std::string_view cause) {
  std::string detail = fmt::format("索引 {} 失败：{}", rel, cause);
  if (is_lock_failure(cause)) return known_code_error(kLocked, std::move(detail));
  return refuse(std::move(detail));
}

fs::path targets_file(const fs::path& root, std::string_view item_id) {
  return pending_import_dir(root) / std::string(item_id) / kTargetsFile;
}

}  // namespace

namespace internal {

void note_approval_target(const fs::path& root, std::string_view item_id, std::string_view qid) {
  const fs::path notes = targets_file(root, item_id);
  const int fd =
      ::open(notes.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644);
  int err = fd < 0 ? errno : write_all(fd, std::string(qid) + "\n");
  if (fd >= 0) ::close(fd);
  if (err != 0) {
    log_warn(kLogTarget, "[import approve] 记录入库目标失败：" + errno_text(err),
             {{"qid", std::string(qid)}});
  }
}

}  // namespace internal

namespace {

// The process id in the name of a temporary file of an atomic write ("." + stem + ".tmp-" +
// pid + "-" + counter).
std::optional<pid_t> temp_owner(std::string_view name) {
  if (!name.starts_with('.')) return std::nullopt;
  const std::size_t tag = name.rfind(".tmp-");
  if (tag == std::string_view::npos || tag == 0) return std::nullopt;
  const std::string_view rest = name.substr(tag + 5);
  const std::size_t dash = rest.find('-');
  auto digits = [](std::string_view d) {
    return !d.empty() && d.size() <= 9 &&
           std::ranges::all_of(d, [](char c) { return c >= '0' && c <= '9'; });
  };
  if (dash == std::string_view::npos || !digits(rest.substr(0, dash)) ||
      !digits(rest.substr(dash + 1)))
    return std::nullopt;
  const int pid = std::stoi(std::string(rest.substr(0, dash)));
  if (pid <= 0) return std::nullopt;
  return static_cast<pid_t>(pid);
}

bool process_gone(pid_t pid) { return pid != ::getpid() && ::kill(pid, 0) != 0 && errno == ESRCH; }

// A question folder that holds temporary files of processes that are gone and nothing else: an
// approval was killed before its source was renamed into place. (An empty folder is left: it
// may be one that another approval has just made.)
bool is_leftover_folder(const fs::path& folder, std::vector<fs::path>& temps) {
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(folder, ec))) return false;
  for (fs::directory_iterator it(folder, ec), end; it != end; it.increment(ec)) {
    if (ec) return false;
    const auto owner = temp_owner(it->path().filename().native());
    std::error_code type_ec;
    if (!owner || !fs::is_regular_file(it->symlink_status(type_ec)) || !process_gone(*owner))
      return false;
    temps.push_back(it->path());
  }
  return !ec && !temps.empty();
}

}  // namespace

void clear_approval_leftovers(const fs::path& root, std::string_view item_id) {
  const fs::path notes = targets_file(root, item_id);
  auto text = read_file_bytes(notes);
  if (!text) return;
  for (std::string_view line : lines_of(*text)) {
    const std::string qid(trim(line));
    if (!validate_question_id(qid)) continue;
    auto folder = join_relative_safely(root, fmt::format("items/{}.q", qid));
    std::vector<fs::path> temps;
    if (!folder || !is_leftover_folder(*folder, temps)) continue;
    std::error_code ec;
    for (const fs::path& temp : temps) fs::remove(temp, ec);
    fs::remove(*folder, ec);  // only when nothing else came in meanwhile
    if (ec) {
      log_warn(kLogTarget, "[import approve] 清理中断入库的残留失败：" + ec.message(),
               {{"qid", qid}});
    } else {
      log_info(kLogTarget, "[import approve] 清理中断入库的残留题目目录", {{"qid", qid}});
    }
  }
  std::error_code ec;
  fs::remove(notes, ec);
}

namespace {

std::expected<CandidateClaim, AppError> claim_for_approval(const fs::path& root,
                                                           std::string_view item_id) {
  auto claim = claim_candidate(root, item_id);
  if (claim) return std::move(*claim);
  switch (claim.error().kind) {
    case CandidateClaimFailure::Kind::Gone:
      return std::unexpected(detail_coded_error(kStale, kDeleted));
    case CandidateClaimFailure::Kind::Busy:
      return std::unexpected(
          detail_coded_error(kStale, claim.error().text + "，请稍后刷新收件箱后重试"));
    case CandidateClaimFailure::Kind::Failed:
      break;
  }
  return std::unexpected(candidate_store_error(std::move(claim.error().text)));
}

}  // namespace

json::Value approved_question_value(const ApprovedQuestion& q) {
  return json::Object{{"qid", q.qid},
                      {"file", q.file},
                      {"dup_confirmed", q.dup_confirmed},
                      {"source_type", q.source_type}};
}

std::expected<std::vector<std::string>, AppError> check_candidate_assets(
    const fs::path& root, std::string_view item_id, const CandidateQuestion& candidate) {
  if (candidate.error && candidate.error->code == kAsset) {
    return std::unexpected(asset_error(candidate.error->message));
  }
  const ParsedMeta meta = parse_meta_block(candidate.tex);
  auto it = meta.fields.find("media");
  if (it == meta.fields.end()) return std::vector<std::string>{};
  if (!it->second.is_list()) {
    return std::unexpected(asset_error("META media 必须是列表"));
  }
  const auto& names = std::get<std::vector<std::string>>(it->second.value);
  auto staged = join_relative_safely(pending_import_dir(root), item_id);
  if (!staged) return std::unexpected(asset_error(std::move(staged.error())));
  for (const std::string& name : names) {
    if (auto valid = validate_media_filename(name); !valid) {
      return std::unexpected(asset_error(
          fmt::format("非法附件名 {}：{}", name, media_ingest_error_display(valid.error()))));
    }
    std::error_code ec;
    const fs::file_status st = fs::status(*staged / "assets" / name, ec);
    if (ec || !fs::is_regular_file(st)) {
      return std::unexpected(asset_error(
          fmt::format("声明的附件 {} 在候选暂存区不存在，原候选已保留，可补齐后重试", name)));
    }
  }
  return names;
}

std::expected<std::string, AppError> resolve_pending_meta_id(const CandidateQuestion& candidate,
                                                             std::string_view text) {
  const std::string_view type = candidate.source_type;
  if (type != "ocr" && type != "web-ai" && type != "text-ai" && type != "word-ai") {
    return std::string(text);
  }
  const ParsedMeta meta = parse_meta_block(text);
  if (meta_text(meta, "id") != std::optional<std::string>("pending")) return std::string(text);
  if (candidate.item_id == "pending") {
    return std::unexpected(ocr_lint_error(
        "旧生成候选的 item_id 也是保留值 `pending`，不能安全迁移；请重新拆分后再入库"));
  }
  if (auto valid = validate_candidate_id(candidate.item_id); !valid) {
    return std::unexpected(
        ocr_lint_error("旧生成候选 item_id 非法，不能安全迁移：" + valid.error()));
  }
  auto resolved = upsert_meta_field(text, "id", candidate.item_id);
  if (!resolved) return std::unexpected(store_error(std::move(resolved.error())));
  return std::move(*resolved);
}

std::expected<void, AppError> ingest_candidate_assets(const fs::path& root,
                                                      std::string_view item_id,
                                                      std::string_view qid,
                                                      const std::vector<std::string>& names) {
  auto staged = join_relative_safely(pending_import_dir(root), item_id);
  auto not_taken = [](std::string_view name, std::string_view why) {
    return asset_error(fmt::format("候选附件 {} 落库失败，候选与原附件已保留：{}", name, why));
  };
  for (const std::string& name : names) {
    if (!staged) return std::unexpected(not_taken(name, staged.error()));
    auto in = ingest_media_file(root, qid, *staged / "assets" / name, name);
    if (!in) return std::unexpected(not_taken(name, media_ingest_error_display(in.error())));
  }
  return {};
}

std::expected<PreparedCandidate, AppError> apply_after_parse_hook(const fs::path& root,
                                                                  std::string_view item_id,
                                                                  bool skip,
                                                                  const PluginTextHook& hook) {
  auto candidate = load_candidate(root, item_id);
  if (!candidate) return std::unexpected(std::move(candidate.error()));
  if (auto assets = check_candidate_assets(root, item_id, *candidate); !assets) {
    return std::unexpected(std::move(assets.error()));
  }
  PreparedCandidate prepared;
  prepared.dup_confirmed = candidate->dup_hint.has_value();
  if (!skip) {
    auto text = hook("import.afterParse", root, json::Object{{"tex", candidate->tex}}, "tex");
    if (!text) return std::unexpected(std::move(text.error()));
    prepared.text = std::move(*text);
  }
  prepared.candidate = std::move(*candidate);
  return prepared;
}

std::pair<std::string, std::string> ensure_meta_id(std::string_view source) {
  const ParsedMeta meta = parse_meta_block(source);
  if (meta.closed) {
    if (auto id = meta_text(meta, "id"); id && !trim(*id).empty()) {
      return {*id, std::string(source)};
    }
  }
  std::string id = new_question_id(false);
  std::string out;
  bool inserted = false;
  for (std::string_view line : lines_of(source)) {
    out += line;
    if (!inserted && line_begins(line, "%%KOVRIN-META")) {
      if (!line.ends_with('\n')) out += '\n';
      out += "%% id: " + id + "\n";
      inserted = true;
    }
  }
  return {std::move(id), std::move(out)};
}

std::string replace_meta_id(std::string_view source, std::string_view new_id) {
  std::string out;
  bool in_meta = false;
  bool replaced = false;
  for (std::string_view line : lines_of(source)) {
    if (!in_meta) {
      if (line_begins(line, "%%KOVRIN-META")) in_meta = true;
      out += line;
      continue;
    }
    if (line_begins(line, "%%END-META")) {
      in_meta = false;
      out += line;
      continue;
    }
    std::string_view t = trim_start(line);
    if (!replaced && t.starts_with("%%") && trim_start(t.substr(2)).starts_with("id:")) {
      out += "%% id: ";
      out += new_id;
      if (line.ends_with('\n')) out += '\n';
      replaced = true;
      continue;
    }
    out += line;
  }
  return out;
}

std::optional<AppError> reject_placeholder_id(std::string_view id) {
  if (id != "pending") return std::nullopt;
  return lint_error("id `pending` 是导入系统保留占位，不能直接入库；请为原题指定正式 id 后重试");
}

std::expected<void, std::error_code> create_file_no_replace(const fs::path& path,
                                                            std::string_view bytes) {
  auto temp = write_temp_beside(path, bytes);
  if (!temp) return std::unexpected(temp.error());
  if (::renameat2(AT_FDCWD, temp->c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0) {
    const std::error_code ec(errno, std::generic_category());
    std::error_code ignored;
    fs::remove(*temp, ignored);
    return std::unexpected(ec);
  }
  // The name is in place; a crash now must not lose it.
  return fsync_folder(path.parent_path());
}

void rollback_question_files(std::string_view qid, const fs::path& source_path,
                             bool created_folder) {
  std::error_code ec;
  if (created_folder) {
    fs::remove_all(source_path.parent_path(), ec);
    if (ec) {
      log_warn(kLogTarget, "[import approve] 索引前题目目录补偿失败：" + ec.message(),
               {{"qid", std::string(qid)}});
    }
    return;
  }
  fs::remove(source_path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    log_warn(kLogTarget, "[import approve] 索引前 source 补偿失败：" + ec.message(),
             {{"qid", std::string(qid)}});
  }
}

void rollback_new_question(std::string_view qid, const fs::path& source_path, bool created_folder,
                           const fs::path& root, const std::vector<std::string>& names) {
  if (!created_folder) {
    rollback_question_files(qid, source_path, false);
    return;
  }
  const fs::path assets = source_path.parent_path() / "assets";
  std::vector<std::string> shared;
  std::optional<std::string> failure;  // the detail of the asset error logged
  for (const std::string& name : names) {
    std::error_code ec;
    if (fs::exists(assets / (name + ".mediaref"), ec)) shared.push_back(name);
    if (fs::exists(assets / name, ec)) {
      fs::remove(assets / name, ec);
      if (ec) {
        failure = fmt::format("回收实体附件 {} 失败：{}", name, ec.message());
        break;
      }
    }
  }
  if (!failure && !shared.empty()) {
    std::lock_guard hold(media_db_lock());
    for (const std::string& name : shared) {
      std::error_code ec;
      fs::remove(assets / (name + ".mediaref"), ec);
      if (ec && ec != std::errc::no_such_file_or_directory) {
        failure = fmt::format("回收共享附件指针 {} 失败：{}", name, ec.message());
        break;
      }
    }
    if (!failure) {
      auto db = open_media_db(root);
      if (!db) {
        failure = "打开媒体索引以回收引用失败：" + db.error().message;
      } else {
        for (const std::string& name : shared) {
          if (auto removed = remove_media_ref(*db, qid, name); !removed) {
            failure = fmt::format("回收共享附件引用 {} 失败：{}", name, removed.error().message);
            break;
          }
        }
      }
    }
  }
  if (failure) {
    log_warn(kLogTarget,
             "[import approve] 索引前资产补偿失败，继续回收新建题目目录：" +
                 coded_error_text(asset_error(std::move(*failure))),
             {{"qid", std::string(qid)}});
  }
  rollback_question_files(qid, source_path, true);
}

namespace internal {

std::expected<WrittenQuestion, AppError> write_question(
    const fs::path& root, std::string_view given, LibIndex& index, bool reassign,
    const std::optional<std::pair<std::string, std::vector<std::string>>>& assets,
    const FreshIdSource& fresh_id) {
  auto [qid, source] = ensure_meta_id(given);
  if (auto refused = reject_placeholder_id(qid)) return std::unexpected(std::move(*refused));
  // The lint gate (its id rule among the checks) runs before the id reaches any path.
  if (std::string errors = joined_lint_errors(source); !errors.empty()) {
    return std::unexpected(lint_error("入库前校验未通过：" + errors));
  }
  auto taken = src_file_of_qid(index, qid);
  if (!taken) return std::unexpected(lint_error("查询 id 冲突失败：" + taken.error()));
  if (*taken) {
    if (!reassign) {
      return std::unexpected(lint_error(
          fmt::format("id `{}` 已存在于题库，可选择重新分配（reassign_id）后再入库", qid)));
    }
    qid = fresh_id();
    source = replace_meta_id(source, qid);
  }

  fs::path abs;
  bool created_folder = false;
  for (int attempt = 0;; ++attempt) {
    auto path = question_source_path(root, lint_error, qid);
    if (!path) return std::unexpected(std::move(path.error()));
    abs = std::move(*path);
    const fs::path folder = abs.parent_path();
    if (assets) internal::note_approval_target(root, assets->first, qid);
    std::error_code ec;
    fs::create_directories(folder.parent_path(), ec);
    if (ec) return std::unexpected(lint_error("建入库目录失败：" + ec.message()));
    created_folder = fs::create_directory(folder, ec);
    if (ec) return std::unexpected(lint_error("建入库目录失败：" + ec.message()));
    auto written = create_file_no_replace(abs, source);
    if (written) break;
    if (written.error() == std::errc::file_exists) {
      if (reassign && attempt < kMaxCollisionRetries) {
        qid = fresh_id();
        source = replace_meta_id(source, qid);
        continue;
      }
      return std::unexpected(lint_error(fmt::format(
          "id `{}` 已存在于题库（并发写入撞车），可选择重新分配（reassign_id）后再入库", qid)));
    }
    if (created_folder) fs::remove(folder, ec);  // only when still empty
    return std::unexpected(lint_error(
        fmt::format("写 {} 失败：{}", relative_source_path(qid), system_text(written.error()))));
  }
  const std::string rel = relative_source_path(qid);

  if (assets) {
    if (auto in = ingest_candidate_assets(root, assets->first, qid, assets->second); !in) {
      rollback_new_question(qid, abs, created_folder, root, assets->second);
      return std::unexpected(std::move(in.error()));
    }
  }
  if (auto indexed = reindex_source(index, abs, rel, source); !indexed) {
    if (assets) {
      rollback_new_question(qid, abs, created_folder, root, assets->second);
    } else {
      rollback_question_files(qid, abs, created_folder);
    }
    return std::unexpected(index_failure(lint_error, rel, indexed.error()));
  }
  return WrittenQuestion{std::move(qid), rel};
}

}  // namespace internal

std::expected<WrittenQuestion, AppError> write_new_question(const fs::path& root,
                                                            std::string_view source,
                                                            LibIndex& index, bool reassign) {
  return internal::write_question(root, source, index, reassign, std::nullopt,
                                  [] { return new_question_id(true); });
}

std::expected<WrittenQuestion, AppError> write_approved_question(
    const fs::path& root, std::string_view source, LibIndex& index, bool reassign,
    std::string_view item_id, const std::vector<std::string>& names) {
  return internal::write_question(root, source, index, reassign,
                                  std::make_pair(std::string(item_id), names),
                                  [] { return new_question_id(true); });
}

namespace {

std::expected<ApprovedQuestion, AppError> approve_normal(const fs::path& root,
                                                         std::string_view item_id, bool reassign,
                                                         PreparedCandidate prepared,
                                                         LibIndex& index) {
  auto current = load_candidate(root, item_id);
  if (!current) {
    return std::unexpected(
        detail_coded_error(kStale, "候选在处理期间已被其他操作删除，请刷新收件箱后重试"));
  }
  if (current->tex != prepared.candidate.tex) {
    return std::unexpected(detail_coded_error(
        kStale, "候选内容在处理期间已被其他操作修改（如拆分/重新解析），请刷新收件箱后重试"));
  }
  auto names = check_candidate_assets(root, item_id, prepared.candidate);
  if (!names) return std::unexpected(std::move(names.error()));
  auto text = resolve_pending_meta_id(prepared.candidate, prepared.text);
  if (!text) return std::unexpected(std::move(text.error()));
  auto written = write_approved_question(root, *text, index, reassign, item_id, *names);
  if (!written) return std::unexpected(std::move(written.error()));
  if (auto deleted = delete_candidate(root, item_id); !deleted) {
    return std::unexpected(std::move(deleted.error()));
  }
  return ApprovedQuestion{std::move(written->qid), std::move(written->file), prepared.dup_confirmed,
                          prepared.candidate.source_type};
}

std::expected<ApprovedQuestion, AppError> approve_review(const fs::path& root,
                                                         std::string_view item_id,
                                                         const CandidateQuestion& candidate,
                                                         LibIndex& index) {
  auto held = question_write_lock().lock();
  if (!held) {
    return std::unexpected(
        known_code_error("E-CMD-LOCK", "题库锁已被污染：" + std::string(kPoisonedLockText)));
  }
  const double confidence = candidate.confidence;
  if (candidate.source_type != "ocr" || !std::isfinite(confidence) || confidence < 0.7 ||
      confidence > 1.0) {
    return std::unexpected(
        detail_coded_error(kOcrBatch, "仅置信度不低于 0.7 的 OCR 候选可批量入库"));
  }
  auto names = check_candidate_assets(root, item_id, candidate);
  if (!names) return std::unexpected(std::move(names.error()));
  const std::string key = candidate_import_key(candidate);
  auto text = resolve_pending_meta_id(candidate, candidate.tex);
  if (!text) return std::unexpected(std::move(text.error()));
  auto tagged = add_needs_review_tag(*text);
  if (!tagged) return std::unexpected(store_error(std::move(tagged.error())));
  auto keyed = upsert_meta_field(*tagged, "ocr_import_key", key);
  if (!keyed) return std::unexpected(store_error(std::move(keyed.error())));
  // A replay must arrive at the same id: a source without one takes the item id (when it is a
  // valid question id) instead of a fresh id each run, which would write the question twice.
  if (const ParsedMeta m = parse_meta_block(*keyed);
      !meta_text(m, "id") && validate_question_id(item_id)) {
    keyed = upsert_meta_field(*keyed, "id", item_id);
    if (!keyed) return std::unexpected(store_error(std::move(keyed.error())));
  }
  auto [qid, source] = ensure_meta_id(*keyed);
  if (auto refused = reject_placeholder_id(qid)) return std::unexpected(std::move(*refused));
  const bool dup_confirmed = candidate.dup_hint.has_value();

  auto indexed_path = src_file_of_qid(index, qid);
  if (!indexed_path) return std::unexpected(store_error(std::move(indexed_path.error())));
  if (*indexed_path) {
    // Approved before (a replay) or another import's question: the index's path is read back
    // through the safe join, since it is whatever the index holds.
    std::optional<std::string> existing_key;
    if (auto path = join_relative_safely(root, **indexed_path)) {
      if (auto bytes = read_file_bytes(*path)) existing_key = meta_ocr_import_key(*bytes);
    }
    if (existing_key != key) {
      return std::unexpected(ocr_lint_error(
          fmt::format("id `{}` 已存在于题库且 ocr_import_key 不一致，无法校对入库", qid)));
    }
    if (auto in = ingest_candidate_assets(root, item_id, qid, *names); !in) {
      return std::unexpected(std::move(in.error()));
    }
    (void)delete_candidate(root, item_id);
    return ApprovedQuestion{qid, **indexed_path, dup_confirmed, candidate.source_type};
  }

  if (std::string errors = joined_lint_errors(source); !errors.empty()) {
    return std::unexpected(ocr_lint_error("入库前校验未通过：" + errors));
  }
  auto path = question_source_path(root, ocr_lint_error, qid);
  if (!path) return std::unexpected(std::move(path.error()));
  const fs::path abs = std::move(*path);
  const std::string rel = relative_source_path(qid);
  std::error_code ec;
  const bool existed_before = fs::exists(fs::symlink_status(abs, ec));
  if (existed_before) {
    auto bytes = read_file_bytes(abs);
    if (!bytes || meta_ocr_import_key(*bytes) != key) {
      return std::unexpected(ocr_lint_error(
          fmt::format("id `{}` 对应路径已存在且 ocr_import_key 不一致，拒绝覆盖", qid)));
    }
  }
  const bool folder_existed = fs::exists(fs::symlink_status(abs.parent_path(), ec));
  internal::note_approval_target(root, item_id, qid);
  fs::create_directories(abs.parent_path(), ec);
  if (ec) return std::unexpected(ocr_lint_error("建入库目录失败：" + ec.message()));
  // A file left by an interrupted run of this import is replaced; anything else was refused above.
  if (auto w = write_file_atomic(abs, source); !w) {
    return std::unexpected(ocr_lint_error(fmt::format("写 {} 失败：{}", rel, w.error().message())));
  }
  if (auto in = ingest_candidate_assets(root, item_id, qid, *names); !in) {
    fs::remove(abs, ec);
    return std::unexpected(std::move(in.error()));
  }
  if (auto indexed = reindex_source(index, abs, rel, source); !indexed) {
    if (!existed_before) rollback_new_question(qid, abs, !folder_existed, root, *names);
    return std::unexpected(index_failure(ocr_lint_error, rel, indexed.error()));
  }
  if (auto deleted = delete_candidate(root, item_id); !deleted) {
    return std::unexpected(
        ocr_lint_error("入库成功但清理暂存候选失败（下次重放会自动对账，不会产生重复题）：" +
                       coded_error_text(deleted.error())));
  }
  return ApprovedQuestion{qid, rel, dup_confirmed, candidate.source_type};
}

}  // namespace

std::expected<ApprovedQuestion, AppError> approve_candidate(const fs::path& root,
                                                            std::string_view item_id, bool reassign,
                                                            bool review, PreparedCandidate prepared,
                                                            LibIndex& index) {
  // Another program on the same library may be approving this very candidate: whoever claims
  // it first writes it, the other then finds it gone instead of writing it a second time.
  auto claim = claim_for_approval(root, item_id);
  if (!claim) return std::unexpected(std::move(claim.error()));
  clear_approval_leftovers(root, item_id);
  if (review) return approve_review(root, item_id, prepared.candidate, index);
  return approve_normal(root, item_id, reassign, std::move(prepared), index);
}

std::expected<void, AppError> discard_candidate(const fs::path& root, std::string_view item_id) {
  auto claim = claim_candidate(root, item_id);
  if (!claim && claim.error().kind == CandidateClaimFailure::Kind::Busy) {
    return std::unexpected(candidate_store_error(std::move(claim.error().text)));
  }
  if (claim) clear_approval_leftovers(root, item_id);
  // A folder that is not there counts as deleted; the id rule answers the store's text.
  return delete_candidate(root, item_id);
}

void discard_candidates_by_import_key(const fs::path& root, std::string_view key) {
  auto listed = list_inbox_candidates(root);
  if (!listed) return;
  for (const CandidateQuestion& c : *listed) {
    if (candidate_import_key(c) == key) (void)discard_candidate(root, c.item_id);
  }
}

}  // namespace kovrin::app
