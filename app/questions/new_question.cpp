#include "app/questions/new_question.hpp"

#include <fmt/format.h>

#include <mutex>

#include "app/index/queries.hpp"
#include "app/index/storage.hpp"
#include "app/media_store/media_db.hpp"
#include "app/questions/save_source.hpp"
#include "app/safe_fs/path_guard.hpp"
#include "base/atomic_file.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "src/ids.hpp"
#include "src/meta_scalar.hpp"

namespace kovrin::app {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLogTarget = "kovrin_local_lib::import::approve";
constexpr std::string_view kLint = "E-CMD-IMPORT-LINT";
constexpr std::string_view kAsset = "E-CMD-IMPORT-ASSET";
constexpr std::string_view kLocked = "E-FILE-LOCKED";
constexpr std::string_view kSourceName = "source.kvq";
constexpr int kMaxCollisionRetries = 3;

std::string system_text(const std::error_code& ec) { return ec.message(); }

AppError lint_error(std::string detail) { return known_code_error(kLint, std::move(detail)); }
AppError asset_error(std::string detail) { return known_code_error(kAsset, std::move(detail)); }

}  // namespace

std::string relative_source_path(std::string_view qid) {
  return fmt::format("items/{}.q/{}", qid, kSourceName);
}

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

// A database that another connection (this program's or another's) kept locked past the busy
// wait: not a fault of the question, so not the writer's own refusal code.
AppError index_failure(Refusal refuse, std::string_view rel, const IndexError& cause) {
  std::string detail = fmt::format("索引 {} 失败：{}", rel, cause.message);
  if (cause.locked) return known_code_error(kLocked, std::move(detail));
  return refuse(std::move(detail));
}

std::vector<std::string> lint_error_lines(const std::vector<LintIssue>& findings) {
  std::vector<std::string> out;
  for (const LintIssue& f : findings) {
    if (f.severity != Severity::Error) continue;
    out.push_back(fmt::format("{}（第 {} 行）：{}", f.rule, f.line.value_or(0), f.message));
  }
  return out;
}

std::string joined_lint_errors(std::string_view source) {
  std::string joined;
  for (const std::string& line : lint_error_lines(lint_question_snippet(source))) {
    if (!joined.empty()) joined += "；";
    joined += line;
  }
  return joined;
}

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
    const fs::path& root, MetaEditor meta, LibIndex& index, bool reassign,
    const std::optional<StagedAttachments>& assets, const FreshIdSource& fresh_id) {
  std::string qid = ensure_meta_id(meta);
  std::string source = meta.text();
  if (auto refused = reject_placeholder_id(qid)) return std::unexpected(std::move(*refused));
  // The lint gate (its id rule among the checks) runs before the id reaches any path.
  if (std::string errors = joined_lint_errors(source); !errors.empty()) {
    return std::unexpected(lint_error("入库前校验未通过：" + errors));
  }
  auto taken = src_file_of_qid(index, qid);
  if (!taken) return std::unexpected(lint_error("查询 id 冲突失败：" + taken.error().message));
  if (*taken) {
    if (!reassign) {
      return std::unexpected(lint_error(
          fmt::format("id `{}` 已存在于题库，可选择重新分配（reassign_id）后再入库", qid)));
    }
    qid = fresh_id();
    meta.replace_field_line("id", qid);
    source = meta.text();
  }

  fs::path abs;
  bool created_folder = false;
  for (int attempt = 0;; ++attempt) {
    auto path = question_source_path(root, lint_error, qid);
    if (!path) return std::unexpected(std::move(path.error()));
    abs = std::move(*path);
    const fs::path folder = abs.parent_path();
    if (assets && assets->before_folder) assets->before_folder(qid);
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
        meta.replace_field_line("id", qid);
        source = meta.text();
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

  if (assets && assets->ingest) {
    if (auto in = assets->ingest(qid); !in) {
      rollback_new_question(qid, abs, created_folder, root, assets->names);
      return std::unexpected(std::move(in.error()));
    }
  }
  if (auto indexed = reindex_source(index, abs, rel, source); !indexed) {
    if (assets) {
      rollback_new_question(qid, abs, created_folder, root, assets->names);
    } else {
      rollback_question_files(qid, abs, created_folder);
    }
    return std::unexpected(index_failure(lint_error, rel, indexed.error()));
  }
  return WrittenQuestion{std::move(qid), rel};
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
