#include <algorithm>
#include <utility>

#include "app/index/build_internal.hpp"

namespace kovrin::app::build_internal {
namespace {

std::expected<bool, IndexError> reindex(Connection& conn, const PendingFile& f,
                                        DeferredRowDeletes* deferred = nullptr) {
  return reindex_file(conn, f.path, f.rel, f.bytes, f.sources, f.prepared, deferred,
                      f.stat ? &*f.stat : nullptr);
}

}  // namespace

WriteBatch::WriteBatch(Connection& conn, std::vector<SourceCount>& counts,
                       const IndexBuildOptions& options)
    : conn_(conn),
      counts_(counts),
      batch_files_(std::max<std::size_t>(options.batch_files, 1)),
      batch_bytes_(options.batch_bytes),
      batch_time_(options.batch_time) {}

void WriteBatch::add(PendingFile file) {
  if (stopped_) return;
  if (file.unchanged) {
    counts_.push_back({file.rel, file.sources.size()});
    return;
  }
  if (pending_.empty()) begin();
  if (!open_) {
    one_by_one(file);
    return;
  }
  if (!reindex(conn_, file, &deferred_)) {
    pending_.push_back(std::move(file));
    roll_back_and_redo();
    return;
  }
  // Written: a redo of the batch makes the rows again.
  file.prepared = {};
  pending_bytes_ += file.held_bytes();
  pending_.push_back(std::move(file));
  if (pending_.size() >= batch_files_ || pending_bytes_ >= batch_bytes_ ||
      std::chrono::steady_clock::now() - started_ >= batch_time_)
    finish();
}

void WriteBatch::finish() {
  if (pending_.empty()) return;
  if (!delete_deferred_rows(conn_, deferred_) || !conn_.execute_batch("COMMIT")) {
    roll_back_and_redo();
    return;
  }
  for (const PendingFile& f : pending_) counts_.push_back({f.rel, f.sources.size()});
  pending_.clear();
  pending_bytes_ = 0;
  open_ = false;
  ++commits_;
}

void WriteBatch::begin() {
  started_ = std::chrono::steady_clock::now();
  if (!batching_) return;
  // The write lock is taken at once: a deferred batch that began reading before another
  // writer committed could not write afterwards. When it cannot be had, every file commits
  // on its own for the rest of the build, as each then waits for the lock by itself.
  open_ = conn_.execute_batch("BEGIN IMMEDIATE").has_value();
  batching_ = open_;
}

void WriteBatch::one_by_one(const PendingFile& file) {
  if (stopped_) return;
  watch_.clear();
  if (auto r = reindex(conn_, file); r) {
    counts_.push_back({file.rel, file.sources.size()});
  } else if (watch_.failure()) {
    stopped_ = "写入索引失败：" + watch_.failure()->message;
  } else {
    warn("[scan_library] 索引失败：", r.error().message);
  }
}

void WriteBatch::roll_back_and_redo() {
  // A failure may already have ended the transaction; then ROLLBACK fails harmlessly.
  (void)conn_.execute_batch("ROLLBACK");
  open_ = false;
  deferred_.rows.clear();
  for (const PendingFile& f : pending_) one_by_one(f);
  pending_.clear();
  pending_bytes_ = 0;
}

}  // namespace kovrin::app::build_internal
