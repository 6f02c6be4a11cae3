/*
 * Sends a library's changed questions and pending deletions to the service and records locally
 * what it took. The push takes a snapshot, rebuilds an empty sync state from the service's
 * manifest, picks the changed questions, and sends them either as one row-by-row request or as a
 * series of bundles. Before a sync state row is written for a sent question, its file is read
 * again, so an edit made during the upload is not marked as synchronised. Tombstones follow once
 * the questions are through. One report is filled in along the way and returned only when every
 * stage succeeds.
 */
#include "app/sync_push/push.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>
#include <utility>

#include "app/cloud_sync/sync_db.hpp"
#include "app/cloud_sync/sync_state_store.hpp"
#include "app/sync_client/requests.hpp"
#include "base/json/writer.hpp"
#include "base/log.hpp"

namespace kovrin::app {
namespace {

constexpr std::string_view kPushLogTarget = "kovrin_local_lib::cloud_sync::push";

// Gives local database failures one error code; errors from the service client are passed on as
// they came.
AppError io_error(std::string detail) {
  return command_error("E-CMD-IO", kSyncCommandKey, std::move(detail));
}

// Runs one statement with its texts bound to ?1, ?2 and so on in list order. The prefix goes
// before the text of whichever step fails, so the user sees which write it was.
std::expected<void, AppError> run_one(Connection& db, std::string_view prefix, std::string_view sql,
                                      std::initializer_list<std::string_view> texts) {
  auto st = db.prepare_cached(sql);
  if (!st) return std::unexpected(io_error(std::string(prefix) + st.error().message));
  int i = 1;
  for (std::string_view t : texts) {
    if (auto b = st->bind_text(i++, t); !b)
      return std::unexpected(io_error(std::string(prefix) + b.error().message));
  }
  if (auto r = st->execute(); !r)
    return std::unexpected(io_error(std::string(prefix) + r.error().message));
  return {};
}

// Deletes by local id, whatever cloud_uuid the row carries, so a question that moves from a
// "pending:" key to its real one does not keep the old row. If the second delete fails, the state
// row is already gone and the next push finds the question changed.
std::expected<void, AppError> forget_local_qid(Connection& db, std::string_view local_qid) {
  if (auto r = run_one(db, "删 sync_state 失败：", "DELETE FROM sync_state WHERE local_qid = ?1",
                       {local_qid});
      !r)
    return r;
  return run_one(db, "删 sync_tombstone 失败：", "DELETE FROM sync_tombstone WHERE local_qid = ?1",
                 {local_qid});
}

std::expected<void, AppError> upsert(Connection& db, const SyncStateRow& row) {
  if (auto w = sync_state_upsert(db, row); !w) return std::unexpected(io_error(w.error()));
  return {};
}

std::int64_t now_seconds() { return unix_now_seconds(); }

// The META object is parsed from the very text being sent, so the two cannot disagree.
SyncQuestionUpload upload_of(const LocalQuestion& q) {
  return SyncQuestionUpload{q.local_qid, q.text, meta_to_json(q.text)};
}

// A file that still holds the text that was sent.
bool unchanged_since_snapshot(const LocalQuestion& q) {
  // A file that has been deleted or become unreadable counts as changed. The hash ignores
  // line-ending styles, so a mere CRLF conversion still counts as the same text.
  auto text = read_question_text(q.abs_path);
  return text && sync_text_hash(*text) == q.hash;
}

// Pages through the whole manifest, each cursor after the one before it.
template <class OnEntry>
std::expected<void, AppError> walk_manifest(const SyncApiClient& client,
                                            std::string_view library_uuid, OnEntry&& on_entry) {
  // Empty for the first page; later requests carry the cursor the previous page returned.
  std::optional<std::string> cursor;
  while (true) {
    auto page = fetch_sync_manifest(client, library_uuid, cursor);
    if (!page) return std::unexpected(std::move(page.error()));
    for (const ManifestEntry& e : page->entries)
      if (auto r = on_entry(e); !r) return r;
    if (!page->next_cursor) return {};
    // Without this check, a service that kept returning the same cursor would hold the loop here
    // for ever.
    if (auto ok = manifest_cursor_advanced(cursor, *page->next_cursor); !ok)
      return std::unexpected(std::move(ok.error()));
    cursor = *page->next_cursor;
  }
}

}  // namespace

json::Value push_report_json(const PushReport& r) {
  using U = unsigned long long;
  json::Array unreadable;
  for (const QidReason& q : r.unreadable)
    unreadable.emplace_back(json::Object{{"localQid", q.local_qid}, {"reason", q.reason}});
  return json::Object{{"pushed", static_cast<U>(r.pushed)},
                      {"created", static_cast<U>(r.created)},
                      {"updated", static_cast<U>(r.updated)},
                      {"skipped", static_cast<U>(r.skipped)},
                      {"skippedWriteback", static_cast<U>(r.skipped_writeback)},
                      {"rebuiltFromManifest", static_cast<U>(r.rebuilt_from_manifest)},
                      {"unreadable", std::move(unreadable)},
                      {"hashMismatch", static_cast<U>(r.hash_mismatch)},
                      {"deletedPushed", static_cast<U>(r.deleted_pushed)},
                      {"rev", static_cast<long long>(r.rev)},
                      {"bundled", static_cast<U>(r.bundled)},
                      {"partialRejected", static_cast<U>(r.partial_rejected)}};
}

void note_short_reply(PushReport& report, std::string_view channel, std::uint64_t requested,
                      std::uint64_t returned) {
  if (requested == returned) return;
  // The values are unsigned, so a surplus must not be subtracted: 5 sent and 3 answered gives 2
  // missing, while 3 sent and 5 answered gives 0 instead of wrapping round to a huge count.
  const std::uint64_t missing = requested > returned ? requested - returned : 0;
  log_warn(kPushLogTarget, "云同步批次响应条数不完整",
           {{"sync_channel", std::string(channel)},
            {"requested", requested},
            {"returned", returned},
            {"missing", missing}});
  report.partial_rejected += missing;
}

std::expected<void, std::string> prune_pushed_tombstones(Connection& db, const UnixClock& now) {
  // The comparison is strict: with the clock at 10,000,000 the limit is 7,408,000, so a sent
  // tombstone from 7,408,000 stays and one from 7,407,999 goes. Unsent ones stay whatever their
  // age.
  const std::int64_t limit = now() - kPushedTombstoneKeepSeconds;
  auto st = db.prepare("DELETE FROM sync_tombstone WHERE pushed = 1 AND deleted_at < ?1");
  if (!st) return std::unexpected("清理 sync_tombstone 失败：" + st.error().message);
  if (auto b = st->bind_int(1, limit); !b)
    return std::unexpected("清理 sync_tombstone 失败：" + b.error().message);
  if (auto r = st->execute(); !r)
    return std::unexpected("清理 sync_tombstone 失败：" + r.error().message);
  return {};
}

std::string oversized_question_reason(std::uint64_t size) {
  return fmt::format(
      "题目过大（同步时 {} 字节，上限 {} 字节）——云端每页增量变更最多 100 题、不超过 8 MiB，"
      "更大的题目推送后其它设备将无法拉取，本次不推送；请拆分题目或精简内容后再同步",
      size, kMaxPushedQuestionBytes);
}

// Serialises the question in full to measure it, so JSON escapes and the META object count too and
// the result is larger than the file's text.
std::uint64_t upload_size(const SyncQuestionUpload& question) {
  std::string out;
  json::Writer w(out);
  serialize_sync_question_upload(w, question);
  return out.size();
}

// Greedy and in input order, with half-open ranges. Sizes 2,000,000, 1,000,000 and 600,000 give
// (0,2) and (2,3), because the third would bring the running sum to 3,600,000. No sizes give no
// chunks.
std::vector<std::pair<std::size_t, std::size_t>> bundle_chunks(
    const std::vector<std::uint64_t>& sizes) {
  std::vector<std::pair<std::size_t, std::size_t>> chunks;
  std::size_t start = 0;
  std::uint64_t running = 0;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    const std::size_t held = i - start;
    // A chunk is closed only when it holds something. That prevents empty ranges and lets a
    // question over the byte limit form a chunk of its own.
    if (held > 0 && (held >= kBundleMaxQuestions || running + sizes[i] > kBundleMaxBytes)) {
      chunks.emplace_back(start, i);
      start = i;
      running = 0;
    }
    running += sizes[i];
  }
  if (start < sizes.size()) chunks.emplace_back(start, sizes.size());
  return chunks;
}

// A bundle's reply is used only for its revision and a count, so the rows for single questions
// have to come from the manifest. The walk goes through all its pages and picks out the questions
// named in bundle_set.
std::expected<void, AppError> reconcile_with_manifest(
    const SyncApiClient& client, std::string_view library_uuid,
    const std::vector<ChangedQuestion>& changed, const std::unordered_set<std::string>& bundle_set,
    Connection& db, PushReport& report) {
  // Keys and pointers refer into `changed`, which must stay unaltered while the walk runs.
  std::unordered_map<std::string_view, const ChangedQuestion*> by_id;
  for (const ChangedQuestion& q : changed) by_id.emplace(q.local_qid, &q);
  return walk_manifest(
      client, library_uuid, [&](const ManifestEntry& e) -> std::expected<void, AppError> {
        // After a failed upload, `changed` also holds questions that were never sent; bundle_set
        // keeps those from being recorded as held by the service.
        if (!bundle_set.contains(e.local_qid)) return {};
        auto it = by_id.find(e.local_qid);
        if (it == by_id.end()) return {};
        const ChangedQuestion& q = *it->second;
        // The file was edited during the upload. The old row, if there is one, stays, so the next
        // push compares the new text with the old hash.
        if (!unchanged_since_snapshot(q)) {
          ++report.skipped_writeback;
          return {};
        }
        auto row = sync_state_by_local_qid(db, e.local_qid);
        if (!row) return std::unexpected(io_error(std::move(row.error())));
        // A manifest revision no newer than the recorded one tells nothing new about this
        // question: with base_rev 7, an entry at 7 leaves the row alone and one at 8 rewrites it.
        if (*row && e.rev <= (*row)->base_rev) return {};
        if (!e.source_hash.empty() && e.source_hash != q.hash) ++report.hash_mismatch;
        // A real cloud id already known is kept. Without one, the local id serves for now: a row
        // keyed "cq-a" stays "cq-a", while a question "b" without a row gets "pending:b".
        const bool keep_key = *row && !(*row)->cloud_uuid.starts_with("pending:");
        const std::string key = keep_key ? (*row)->cloud_uuid : "pending:" + e.local_qid;
        if (auto f = forget_local_qid(db, e.local_qid); !f) return f;
        return upsert(db, {key, e.local_qid, q.rel_path, q.hash, e.rev, now_seconds()});
      });
}

std::expected<PushReport, AppError> build_push_bundle(const SyncApiClient& client,
                                                      std::string_view library_uuid,
                                                      std::string_view device_id,
                                                      const std::filesystem::path& root,
                                                      Connection& db) {
  auto snap = collect_local_questions(root);
  if (!snap) return std::unexpected(std::move(snap.error()));
  PushReport report;
  report.unreadable = std::move(snap->unreadable);

  auto rows = sync_state_list_all(db);
  if (!rows) return std::unexpected(io_error(std::move(rows.error())));
  // Runs only when the state table is entirely empty and there are local questions to match. It
  // has to come before the change test, which would otherwise find every question changed and send
  // it.
  if (rows->empty() && !snap->questions.empty()) {
    // A device without sync state takes over what the service already holds unchanged.
    std::unordered_map<std::string_view, const LocalQuestion*> by_id;
    for (const LocalQuestion& q : snap->questions) by_id.emplace(q.local_qid, &q);
    auto rebuilt = walk_manifest(
        client, library_uuid, [&](const ManifestEntry& e) -> std::expected<void, AppError> {
          auto it = by_id.find(e.local_qid);
          // Only identical text is taken over. A question whose hash differs gets no row here and
          // is therefore sent below as a new one.
          if (it == by_id.end() || it->second->hash != e.source_hash) return {};
          if (auto w = upsert(db, {"pending:" + e.local_qid, e.local_qid, it->second->rel_path,
                                   e.source_hash, e.rev, now_seconds()});
              !w)
            return w;
          // The question exists on both sides, so a leftover tombstone for it must be gone before
          // the deletions are sent at the end.
          if (auto d = run_one(db, "删 sync_tombstone 失败：",
                               "DELETE FROM sync_tombstone WHERE local_qid = ?1", {e.local_qid});
              !d)
            return d;
          ++report.rebuilt_from_manifest;
          return {};
        });
    if (!rebuilt) return std::unexpected(std::move(rebuilt.error()));
  }

  auto changed = collect_changed_questions(snap->questions, db);
  if (!changed) return std::unexpected(io_error(std::move(changed.error())));
  // Counted before the oversized questions are taken out, so those appear under unreadable and not
  // also as skipped.
  report.skipped = snap->questions.size() - changed->size();
  // A question no page of the change feed could carry stays here, named in the report.
  std::erase_if(*changed, [&](const ChangedQuestion& q) {
    // The limit itself still passes: 81,920 bytes are sent, 81,921 are not. No state is written
    // for a refused question, so it is reported again by the next push until it shrinks.
    const std::uint64_t size = upload_size(upload_of(q));
    if (size <= kMaxPushedQuestionBytes) return false;
    report.unreadable.push_back({q.local_qid, oversized_question_reason(size)});
    return true;
  });

  // 200 questions still go out as one request with an answer for each row; from 201 on, bundles
  // are used.
  if (!changed->empty() && changed->size() <= kPushBatchSize) {
    for (std::size_t start = 0; start < changed->size(); start += kPushBatchSize) {
      const std::size_t end = std::min(changed->size(), start + kPushBatchSize);
      PushRequest request{std::string(device_id), {}};
      std::unordered_map<std::string_view, const ChangedQuestion*> slice;
      for (std::size_t i = start; i < end; ++i) {
        request.questions.push_back(upload_of((*changed)[i]));
        // The key is a view into `changed`, whose elements stay in place until the replies have
        // been handled.
        slice.emplace((*changed)[i].local_qid, &(*changed)[i]);
      }
      auto reply = push_sync_changes(client, library_uuid, request);
      if (!reply) return std::unexpected(std::move(reply.error()));
      report.rev = reply->rev;
      note_short_reply(report, "push", end - start, reply->results.size());
      for (const PushResultRow& r : reply->results) {
        auto it = slice.find(r.local_qid);
        // A result row for a question that was not in this request is ignored and not counted.
        if (it == slice.end()) continue;
        const ChangedQuestion& q = *it->second;
        ++report.pushed;
        // Goes by whether a state row existed at the change test, not by anything the service
        // says.
        ++(q.has_state ? report.updated : report.created);
        if (!r.source_hash.empty() && r.source_hash != q.hash) ++report.hash_mismatch;
        // The question has reached the service and stays counted as pushed; only the local record
        // is left out, so the newer text is still found as a change.
        if (!unchanged_since_snapshot(q)) {
          ++report.skipped_writeback;
          continue;
        }
        // The row may have stood under a "pending:" key until now; the service's question id
        // replaces it.
        if (auto f = forget_local_qid(db, r.local_qid); !f) return std::unexpected(f.error());
        if (auto w =
                upsert(db, {r.question_id, r.local_qid, q.rel_path, q.hash, r.rev, now_seconds()});
            !w)
          return std::unexpected(w.error());
        // Keeps the text that was sent, under the service's id for the question; a later push of
        // the same id overwrites it.
        if (auto b = run_one(db, "写 sync_base 失败：",
                             "INSERT INTO sync_base (cloud_uuid, tex) VALUES (?1, ?2) "
                             "ON CONFLICT(cloud_uuid) DO UPDATE SET tex = excluded.tex",
                             {r.question_id, q.text});
            !b)
          return std::unexpected(b.error());
      }
    }
  } else if (!changed->empty()) {
    std::vector<SyncQuestionUpload> uploads;
    std::vector<std::uint64_t> sizes;
    uploads.reserve(changed->size());
    for (const ChangedQuestion& q : *changed) {
      // Uploads and sizes are filled in the order of `changed`, so one index range from
      // bundle_chunks fits all three. The size is taken now because the uploads are moved out
      // below.
      uploads.push_back(upload_of(q));
      sizes.push_back(upload_size(uploads.back()));
    }
    std::unordered_set<std::string> bundle_set;
    for (const auto& [start, end] : bundle_chunks(sizes)) {
      PushRequest request{std::string(device_id), {}};
      // The ranges do not overlap, so each upload is moved out just once.
      request.questions.assign(std::make_move_iterator(uploads.begin() + start),
                               std::make_move_iterator(uploads.begin() + end));
      auto reply = upload_library_bundle(client, library_uuid, request);
      if (!reply) {
        // Bundles sent before this one are already with the service, so their state is recorded
        // first. An error from that attempt is dropped in favour of the upload's own. When the
        // first bundle fails there is nothing to record.
        if (!bundle_set.empty())
          (void)reconcile_with_manifest(client, library_uuid, *changed, bundle_set, db, report);
        return std::unexpected(std::move(reply.error()));
      }
      const std::uint64_t sent = end - start;
      report.rev = reply->rev;
      note_short_reply(report, "bundle", sent, reply->accepted);
      // Capped at what was sent: 12 accepted out of 10 counts as 10.
      report.bundled += std::min(reply->accepted, sent);
      // The reply gives a count and no names, so the whole chunk is noted and the manifest decides
      // which questions get a row.
      for (std::size_t i = start; i < end; ++i) bundle_set.insert((*changed)[i].local_qid);
    }
    if (auto r = reconcile_with_manifest(client, library_uuid, *changed, bundle_set, db, report);
        !r)
      return std::unexpected(std::move(r.error()));
  }

  auto tombstones = push_tombstones(client, library_uuid, device_id, db);
  if (!tombstones) return std::unexpected(std::move(tombstones.error()));
  const std::uint64_t failed = tombstones->failed.size();
  // Guards the unsigned subtraction: 5 attempted with 2 failed gives 3, and more failures than
  // attempts gives 0.
  report.deleted_pushed = tombstones->attempted > failed ? tombstones->attempted - failed : 0;
  // Deletions that failed share the unreadable list with the questions that were left out, each
  // with its own reason.
  for (QidReason& f : tombstones->failed) report.unreadable.push_back(std::move(f));
  // Comes last, after this push's own deletions. A failure here is returned as an error although
  // everything has been sent by then.
  if (auto p = prune_pushed_tombstones(db); !p) return std::unexpected(io_error(p.error()));
  return report;
}

}  // namespace kovrin::app
