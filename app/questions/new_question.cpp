#include "app/questions/new_question.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "app/index/queries.hpp"
#include "app/index/storage.hpp"
#include "app/media_store/media_db.hpp"
#include "app/questions/lint_gate.hpp"
#include "app/questions/question_lock.hpp"
#include "app/questions/questions_internal.hpp"
#include "app/questions/save_source.hpp"
#include "app/safe_fs/path_guard.hpp"
#include "base/atomic_file.hpp"
#include "base/in_parallel.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "src/ids.hpp"
#include "src/meta_scalar.hpp"
#include "src/question_files.hpp"

namespace kovrin::app {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLogTarget = "kovrin_local_lib::import::approve";
constexpr std::string_view kLint = "E-CMD-IMPORT-LINT";
constexpr std::string_view kAsset = "E-CMD-IMPORT-ASSET";
constexpr std::string_view kLocked = "E-FILE-LOCKED";
constexpr int kMaxCollisionRetries = 3;
// How many questions a batch holds before it is flushed: what one index transaction takes in.
constexpr std::size_t kMaxBatch = 2048;
// How many bytes of question text a batch holds before it is flushed. Its flush makes the index
// rows of every question at once, a few times the text (the text with its comments blanked, its
// words cut, its hashes' inputs): a count alone would let a batch of large questions hold
// gigabytes. A question larger than this is a batch of its own.
constexpr std::size_t kMaxBatchTextBytes = std::size_t{8} << 20;
// How many of a batch's files stay open from their write to their flush.
constexpr std::size_t kOpenWhileStaged = 16;
// From how many questions on a batch without attachments writes its index rows while its files
// are flushed: below that, a thread of its own is not worth its start.
constexpr std::size_t kIndexWhileFlushingFrom = 32;

std::string system_text(const std::error_code& ec) { return ec.message(); }

AppError lint_error(std::string detail) { return known_code_error(kLint, std::move(detail)); }
AppError asset_error(std::string detail) { return known_code_error(kAsset, std::move(detail)); }

// The META `ocr_import_key` of a text, as the import records it.
std::optional<std::string> import_key_of(std::string_view text) {
  const ParsedMeta meta = parse_meta_block(text);
  auto it = meta.fields.find("ocr_import_key");
  if (it == meta.fields.end()) return std::nullopt;
  return meta_scalar_text(it->second);
}

}  // namespace

std::string relative_source_path(std::string_view qid) { return question_source_rel(qid); }

std::expected<fs::path, AppError> question_source_path(const fs::path& root, Refusal refuse,
                                                       std::string_view qid) {
  if (auto ok = validate_question_id(qid); !ok) return std::unexpected(refuse(ok.error().message));
  auto joined = join_relative_safely(root, relative_source_path(qid));
  if (!joined) return std::unexpected(refuse(std::move(joined.error())));
  return *joined;
}

std::expected<void, IndexError> reindex_source(LibIndex& index, const fs::path& abs,
                                               std::string_view rel, std::string_view text) {
  std::vector<std::string> texts;
  push_if_question_source(text, texts);
  auto done = reindex_file(index, abs, rel, text, texts);
  if (!done) return std::unexpected(std::move(done.error()));
  return {};
}

// A failed index update is no fault of the question (a database another connection kept locked
// past the busy wait, an index a rebuild has just emptied): never the writer's own refusal code,
// which says the question is not fit to be written.
namespace {

// `detail` under the code of the index's failure `cause`.
AppError index_error(std::string detail, const IndexError& cause) {
  if (cause.locked) return known_code_error(kLocked, std::move(detail));
  return index_app_error(IndexError(std::move(detail)));
}

// The id could not be looked up: the index's failure too, not the question's.
AppError id_lookup_failure(const IndexError& cause) {
  return index_error("查询 id 冲突失败：" + cause.message, cause);
}

}  // namespace

AppError index_failure(std::string_view rel, const IndexError& cause) {
  return index_error(fmt::format("索引 {} 失败：{}", rel, cause.message), cause);
}

std::vector<std::string> lint_error_lines(const std::vector<LintIssue>& findings) {
  std::vector<std::string> out;
  for (const LintIssue& f : findings) {
    if (f.severity != Severity::Error) continue;
    out.push_back(fmt::format("{}（第 {} 行）：{}", f.rule, f.line.value_or(0), f.message));
  }
  return out;
}

std::string joined_lint_errors(std::string_view source) { return lint_gate_refusal(source); }

std::string ensure_meta_id(MetaEditor& meta) {
  if (meta.meta().closed) {
    if (auto id = meta.field_text("id"); id && !trim(*id).empty()) return *id;
  }
  std::string id = new_question_id(false);
  meta.insert_after_header("id", id);
  return id;
}

std::pair<std::string, std::string> ensure_meta_id(std::string_view source) {
  MetaEditor meta(source);
  std::string id = ensure_meta_id(meta);
  return {std::move(id), meta.text()};
}

std::string replace_meta_id(std::string_view source, std::string_view new_id) {
  MetaEditor meta(source);
  meta.replace_field_line("id", new_id);
  return meta.text();
}

std::optional<AppError> reject_placeholder_id(std::string_view id) {
  if (id != "pending") return std::nullopt;
  return lint_error("id `pending` 是导入系统保留占位，不能直接入库；请为原题指定正式 id 后重试");
}

std::optional<std::expected<WrittenQuestion, AppError>> resume_written_question(
    const fs::path& root, MetaEditor source, std::string_view qid, LibIndex& index,
    const StagedAttachments* attachments, Refusal refuse) {
  if (!refuse) refuse = lint_error;
  if (!validate_question_id(qid)) return std::nullopt;
  if (ensure_meta_id(source) != qid && !source.replace_field_line("id", qid)) return std::nullopt;
  if (source.field_text("id") != std::optional<std::string>(std::string(qid))) return std::nullopt;
  const std::string text = source.text();
  auto path = question_source_path(root, refuse, qid);
  if (!path) return std::nullopt;
  auto bytes = read_file_bytes(*path);
  if (!bytes || *bytes != text) return std::nullopt;
  const std::string rel = relative_source_path(qid);
  auto taken = src_file_of_qid(index, qid);
  if (!taken) return std::unexpected(id_lookup_failure(taken.error()));
  if (*taken && **taken != rel) return std::nullopt;
  if (attachments && attachments->ingest) {
    if (auto in = attachments->ingest(qid); !in) return std::unexpected(std::move(in.error()));
  }
  if (auto indexed = reindex_source(index, *path, rel, text); !indexed)
    return std::unexpected(index_failure(rel, indexed.error()));
  return WrittenQuestion{std::string(qid), rel};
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
  const fs::path assets = source_path.parent_path() / kQuestionAssetsFolder;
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

// A question of a batch between its add and the flush that gives its outcome.
struct NewQuestionBatch::Staged {
  std::string qid;
  std::string source;
  std::optional<StagedAttachments> assets{};
  fs::path abs{};
  bool created_folder = false;
  bool replaces_leftover = false;  // a file of an interrupted run of the same import is there
  bool write_pending = false;      // its file is written at the flush
  int attempt = 0;
  UnflushedTemp temp{};
  std::optional<AppError> failure{};
};

NewQuestionBatch::NewQuestionBatch(const fs::path& root, LibIndex& index, bool reassign)
    : NewQuestionBatch(root, index, reassign, [] { return new_question_id(true); }) {}

NewQuestionBatch::NewQuestionBatch(const fs::path& root, LibIndex& index, bool reassign,
                                   internal::FreshIdSource fresh_id)
    : root_(root),
      index_(index),
      reassign_(reassign),
      fresh_id_(std::move(fresh_id)),
      refuse_(lint_error) {}

NewQuestionBatch::NewQuestionBatch(const fs::path& root, LibIndex& index, bool reassign,
                                   NewQuestionOptions options)
    : NewQuestionBatch(root, index, reassign, [] { return new_question_id(true); }) {
  if (options.refuse) refuse_ = options.refuse;
  replace_leftovers_ = options.replace_leftover_of_same_import;
  write_at_flush_ = options.write_at_flush && !replace_leftovers_;
}

NewQuestionBatch::~NewQuestionBatch() {
  for (Staged& m : staged_) {
    m.temp.fd.reset();
    std::error_code ec;
    if (!m.temp.path.empty()) fs::remove(m.temp.path, ec);
    if (m.created_folder) fs::remove(m.abs.parent_path(), ec);  // only when still empty
  }
}

bool NewQuestionBatch::holds(std::string_view id) const { return held_.contains(std::string(id)); }

std::size_t NewQuestionBatch::size() const { return staged_.size(); }

// The question's folder made and its file written unflushed beside its name.
std::expected<void, AppError> NewQuestionBatch::write_attempt(Staged& m, bool keep_open) {
  auto path = question_source_path(root_, refuse_, m.qid);
  if (!path) return std::unexpected(std::move(path.error()));
  m.abs = std::move(*path);
  m.replaces_leftover = false;
  std::error_code exists_ec;
  if (replace_leftovers_ && fs::exists(fs::symlink_status(m.abs, exists_ec))) {
    auto bytes = read_file_bytes(m.abs);
    if (!bytes || import_key_of(*bytes) != import_key_of(m.source)) {
      return std::unexpected(
          refuse_(fmt::format("id `{}` 对应路径已存在且 ocr_import_key 不一致，拒绝覆盖", m.qid)));
    }
    m.replaces_leftover = true;
  }
  const fs::path folder = m.abs.parent_path();
  if (m.assets && m.assets->before_folder) m.assets->before_folder(m.qid);
  std::error_code ec;
  fs::create_directories(folder.parent_path(), ec);
  if (ec) return std::unexpected(refuse_("建入库目录失败：" + ec.message()));
  m.created_folder = fs::create_directory(folder, ec);
  if (ec) return std::unexpected(refuse_("建入库目录失败：" + ec.message()));
  auto temp = write_unflushed_temp_beside(m.abs, m.source, m.created_folder);
  if (!temp) {
    if (m.created_folder) fs::remove(folder, ec);  // only when still empty
    m.created_folder = false;
    return std::unexpected(refuse_(
        fmt::format("写 {} 失败：{}", relative_source_path(m.qid), system_text(temp.error()))));
  }
  m.temp = std::move(*temp);
  // A batch may hold more files than it may keep open: the flush opens the others again.
  if (!keep_open) m.temp.fd.reset();
  return {};
}

// The flushed file (`flushed` the flush's error) takes its name without replacing anything; a
// name taken meanwhile gets a fresh id, at most three times.
std::expected<void, AppError> NewQuestionBatch::name(Staged& m, int flushed) {
  for (;;) {
    std::error_code cause(flushed, std::generic_category());
    if (flushed == 0) {
      // The name is taken under the file's write lock, as every write of a question file is;
      // a leftover of the same import is replaced only while it is still that leftover.
      const std::string rel = relative_source_path(m.qid);
      // Another writer's hold, or a lock file that cannot be opened, is no fault of the question:
      // the lock's own code, not the writer's refusal.
      auto held = lock_question_files(root_, {rel});
      std::optional<AppError> refused;
      auto other_key = [&](const std::expected<std::string, std::error_code>& bytes) {
        if (bytes && import_key_of(*bytes) != import_key_of(m.source))
          refused = refuse_(
              fmt::format("id `{}` 对应路径已存在且 ocr_import_key 不一致，拒绝覆盖", m.qid));
        return refused.has_value();
      };
      // The leftover's own hold, from its last compare to the rename; a leftover gone meanwhile
      // leaves nothing to replace, and the name is then taken only while nothing is there.
      QuestionFileHold leftover;
      bool leftover_there = m.replaces_leftover;
      if (!held) {
        refused = internal::lock_refusal(held.error(), rel);
      } else if (m.replaces_leftover) {
        // Compared again when the lock had to be taken again before the rename.
        for (bool sure = false; !sure && !refused;) {
          if (other_key(read_file_bytes(m.abs))) break;
          auto confirmed = held->confirm();
          if (!confirmed) refused = internal::lock_refusal(confirmed.error(), rel);
          sure = !confirmed || *confirmed == LockConfirmation::still_held;
        }
        if (!refused) {
          if (internal::replace_window_probe())
            internal::replace_window_probe()(internal::ReplaceWindow::confirmed, m.abs);
          // And again under the file's own hold: what it holds then is what the rename replaces.
          auto file_held = hold_question_file(m.abs, rel);
          if (!file_held) {
            refused = internal::lock_refusal(file_held.error(), rel);
          } else {
            const auto bytes = file_held->read();
            leftover_there = bytes || bytes.error() != std::errc::no_such_file_or_directory;
            if (!other_key(bytes)) leftover = std::move(*file_held);
          }
        }
      }
      if (refused) {
        std::error_code ec;
        fs::remove(m.temp.path, ec);
        m.temp.path.clear();
        if (m.created_folder) fs::remove(m.abs.parent_path(), ec);  // only when still empty
        m.created_folder = false;
        return std::unexpected(std::move(*refused));
      }
      std::expected<void, std::error_code> named;
      if (leftover_there) {
        if (internal::replace_window_probe())
          internal::replace_window_probe()(internal::ReplaceWindow::held, m.abs);
        if (::rename(m.temp.path.c_str(), m.abs.c_str()) != 0) {
          named = std::unexpected(std::error_code(errno, std::generic_category()));
        }
      } else {
        named = rename_no_replace(m.temp.path, m.abs);
      }
      if (named) {
        m.temp.path.clear();
        return {};
      }
      cause = named.error();
    }
    std::error_code ec;
    fs::remove(m.temp.path, ec);
    m.temp.path.clear();
    if (cause == std::errc::file_exists) {
      if (reassign_ && m.attempt < kMaxCollisionRetries) {
        ++m.attempt;
        m.qid = fresh_id_();
        m.source = replace_meta_id(m.source, m.qid);
        if (auto again = write_attempt(m, /*keep_open=*/true); !again) return again;
        flushed = flush_and_close(m.temp);
        continue;
      }
      return std::unexpected(refuse_(fmt::format(
          "id `{}` 已存在于题库（并发写入撞车），可选择重新分配（reassign_id）后再入库", m.qid)));
    }
    if (m.created_folder) fs::remove(m.abs.parent_path(), ec);  // only when still empty
    m.created_folder = false;
    return std::unexpected(
        refuse_(fmt::format("写 {} 失败：{}", relative_source_path(m.qid), system_text(cause))));
  }
}

std::expected<bool, AppError> NewQuestionBatch::add(std::string_view source) {
  return add(MetaEditor(source));
}

std::expected<bool, AppError> NewQuestionBatch::add(MetaEditor meta,
                                                    const StagedAttachments* attachments) {
  std::string qid = ensure_meta_id(meta);
  std::string source = meta.text();
  if (auto refused = reject_placeholder_id(qid)) return std::unexpected(std::move(*refused));
  // The lint gate (its id rule among the checks) runs before the id reaches any path.
  if (std::string errors = joined_lint_errors(source); !errors.empty()) {
    return std::unexpected(refuse_("入库前校验未通过：" + errors));
  }
  if (holds(qid) || staged_.size() >= kMaxBatch ||
      (!staged_.empty() && staged_bytes_ + source.size() > kMaxBatchTextBytes))
    return false;
  auto taken = src_file_of_qid(index_, qid);
  if (!taken) return std::unexpected(id_lookup_failure(taken.error()));
  if (*taken) {
    if (!reassign_) {
      return std::unexpected(
          refuse_(fmt::format("id `{}` 已存在于题库，可选择重新分配（reassign_id）后再入库", qid)));
    }
    qid = fresh_id_();
    meta.replace_field_line("id", qid);
    source = meta.text();
  }
  Staged m{.qid = std::move(qid),
           .source = std::move(source),
           .assets = attachments ? std::optional(*attachments) : std::nullopt};
  if (write_at_flush_ && !m.assets) {
    m.write_pending = true;
  } else if (auto written = write_attempt(m, staged_.size() < kOpenWhileStaged); !written) {
    return std::unexpected(std::move(written.error()));
  }
  held_.insert(m.qid);
  staged_bytes_ += m.source.size();
  staged_.push_back(std::move(m));
  return true;
}

std::vector<std::expected<WrittenQuestion, AppError>> NewQuestionBatch::flush() {
  std::vector<Staged> batch = std::move(staged_);
  staged_.clear();
  held_.clear();
  staged_bytes_ = 0;
  // Files left to the flush are written now, each question's on one of a few threads (each has
  // a folder of its own); a failed write is the question's refusal.
  if (std::ranges::any_of(batch, [](const Staged& m) { return m.write_pending; }))
    in_parallel(batch.size(), [&](std::size_t i) {
      Staged& m = batch[i];
      if (!m.write_pending) return;
      m.write_pending = false;
      if (auto written = write_attempt(m, batch.size() <= kOpenWhileStaged); !written)
        m.failure = std::move(written.error());
    });
  // The index rows of a batch are made on a few threads, as a scan makes them; only the writes
  // wait for each other. A question sent to a fresh id gets them made again.
  std::vector<std::vector<std::string>> texts(batch.size());
  std::vector<PreparedQuestions> rows(batch.size());
  std::vector<int> rows_of_attempt(batch.size(), -1);
  auto make_rows = [&](std::size_t i) {
    texts[i].clear();
    push_if_question_source(batch[i].source, texts[i]);
    rows[i] = prepare_questions(texts[i]);
    rows_of_attempt[i] = batch[i].attempt;
  };
  if (batch.size() > 1) in_parallel(batch.size(), make_rows);
  auto index_one = [&](std::size_t i, const FileTimeSize* stat) {
    if (rows_of_attempt[i] != batch[i].attempt) make_rows(i);
    const Staged& m = batch[i];
    return reindex_file(index_, m.abs, relative_source_path(m.qid), m.source, texts[i], rows[i],
                        stat)
        .has_value();
  };

  // A large batch without attachments writes its index rows while its files are flushed: they
  // need of a file only its time and size, which its temporary file has already and keeps
  // when it takes its name. The transaction is committed only once every question is named and
  // its name durable; anything else rolls it back, and the batch is indexed after naming as
  // below. A transaction the caller holds open already is never rolled back here.
  bool early = batch.size() >= kIndexWhileFlushingFrom &&
               std::ranges::none_of(batch, [](const Staged& m) { return m.assets.has_value(); }) &&
               begin_index_writes(index_).has_value();
  auto give_up_early = [&] {
    if (early) rollback_index_writes(index_);
    early = false;
  };
  // The bytes of every file reach the disk before any of them takes its name.
  std::vector<int> flushed(batch.size());
  {
    auto flush_all = [&] {
      in_parallel(batch.size(), [&](std::size_t i) {
        if (!batch[i].failure) flushed[i] = flush_and_close(batch[i].temp);
      });
    };
    std::jthread flushing;
    if (early) {
      try {
        flushing = std::jthread(flush_all);
      } catch (const std::system_error&) {
        flush_all();  // no thread to be had: first the flush
      }
    } else {
      flush_all();
    }
    if (std::ranges::any_of(batch, [](const Staged& m) { return m.failure.has_value(); }))
      give_up_early();
    for (std::size_t i = 0; early && i < batch.size(); ++i) {
      auto stat = file_time_size(batch[i].temp.path);
      if (!stat || !index_one(i, &*stat)) give_up_early();
    }
  }
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (batch[i].failure) continue;  // its file could not be written
    if (auto named = name(batch[i], flushed[i]); !named)
      batch[i].failure = std::move(named.error());
  }
  if (std::ranges::any_of(batch, [](const Staged& m) { return m.failure || m.attempt > 0; }))
    give_up_early();
  // What a failed later step takes back: everything of a new question; of a replaced leftover
  // of the same import its file after a failed asset step (an index failure leaves it for the
  // next run, which indexes or replaces it).
  auto undo = [&](Staged& m, bool index_failed = false) {
    if (m.replaces_leftover) {
      if (!index_failed) rollback_question_files(m.qid, m.abs, false);
      return;
    }
    if (m.assets) {
      rollback_new_question(m.qid, m.abs, m.created_folder, root_, m.assets->names);
    } else {
      rollback_question_files(m.qid, m.abs, m.created_folder);
    }
  };
  // The new names are made durable, each question folder once, then the items folder.
  std::vector<fs::path> folders;
  for (const Staged& m : batch)
    if (!m.failure) folders.push_back(m.abs.parent_path());
  std::ranges::sort(folders);
  folders.erase(std::ranges::unique(folders).begin(), folders.end());
  std::vector<std::expected<void, std::error_code>> folder_synced(folders.size());
  in_parallel(folders.size(), [&](std::size_t i) { folder_synced[i] = fsync_folder(folders[i]); });
  if (!std::ranges::all_of(folder_synced, [](const auto& synced) { return synced.has_value(); }))
    give_up_early();
  for (std::size_t f = 0; f < folders.size(); ++f) {
    const fs::path& folder = folders[f];
    const auto& synced = folder_synced[f];
    if (synced) continue;
    for (Staged& m : batch) {
      if (m.failure || m.abs.parent_path() != folder) continue;
      rollback_question_files(m.qid, m.abs, m.created_folder);
      m.failure = refuse_(
          fmt::format("写 {} 失败：{}", relative_source_path(m.qid), system_text(synced.error())));
    }
  }
  if (!folders.empty()) (void)fsync_folder(questions_dir(root_));

  for (Staged& m : batch) {
    if (m.failure || !m.assets || !m.assets->ingest) continue;
    if (auto in = m.assets->ingest(m.qid); !in) {
      undo(m);
      m.failure = std::move(in.error());
    }
  }

  std::vector<std::size_t> written;  // where in the batch
  for (std::size_t i = 0; i < batch.size(); ++i)
    if (!batch[i].failure) written.push_back(i);
  // One transaction for the batch; when any of it fails, each question is indexed on its own as
  // a single write does.
  bool together = false;
  if (early) {
    together = commit_index_writes(index_).has_value();
    if (!together) rollback_index_writes(index_);
  }
  if (!together && written.size() > 1 && begin_index_writes(index_)) {
    together = std::ranges::all_of(written, [&](std::size_t i) { return index_one(i, nullptr); });
    if (together) together = commit_index_writes(index_).has_value();
    if (!together) rollback_index_writes(index_);
  }
  if (!together) {
    for (std::size_t i : written) {
      Staged& m = batch[i];
      const std::string rel = relative_source_path(m.qid);
      if (auto indexed = reindex_source(index_, m.abs, rel, m.source); !indexed) {
        undo(m, true);
        m.failure = index_failure(rel, indexed.error());
      }
    }
  }

  std::vector<std::expected<WrittenQuestion, AppError>> out;
  out.reserve(batch.size());
  for (Staged& m : batch) {
    if (m.failure) {
      out.emplace_back(std::unexpected(std::move(*m.failure)));
    } else {
      out.emplace_back(WrittenQuestion{m.qid, relative_source_path(m.qid)});
    }
    m.created_folder = false;
  }
  return out;
}

namespace internal {

// A single write is a batch of one: the same steps, the same outcome.
std::expected<WrittenQuestion, AppError> write_question(
    const fs::path& root, MetaEditor meta, LibIndex& index, bool reassign,
    const std::optional<StagedAttachments>& assets, const FreshIdSource& fresh_id) {
  NewQuestionBatch batch(root, index, reassign, fresh_id);
  auto added = batch.add(std::move(meta), assets ? &*assets : nullptr);
  if (!added) return std::unexpected(std::move(added.error()));
  return std::move(batch.flush().front());
}

std::expected<WrittenQuestion, AppError> write_question(
    const fs::path& root, std::string_view source, LibIndex& index, bool reassign,
    const std::optional<StagedAttachments>& assets, const FreshIdSource& fresh_id) {
  return write_question(root, MetaEditor(source), index, reassign, assets, fresh_id);
}

}  // namespace internal

std::expected<WrittenQuestion, AppError> write_new_question(const fs::path& root,
                                                            std::string_view source,
                                                            LibIndex& index, bool reassign) {
  return internal::write_question(root, source, index, reassign, std::nullopt,
                                  [] { return new_question_id(true); });
}

std::expected<WrittenQuestion, AppError> write_approved_question(
    const fs::path& root, MetaEditor source, LibIndex& index, bool reassign,
    const StagedAttachments& attachments) {
  return internal::write_question(root, std::move(source), index, reassign, attachments,
                                  [] { return new_question_id(true); });
}

}  // namespace kovrin::app
