/*
 * Turns missing question files that the user has confirmed into cloud deletions, with a limit on
 * how many one window accepts. queue_deletions_with_breaker drives the work: it detects the
 * missing files anew, narrows them to the chosen ids, checks the breaker state kept in sync_meta,
 * writes tombstones, drops the sync_state rows and then calls push_tombstones. The database
 * carries progress between runs, since a tombstone with pushed = 0 is picked up by a later push.
 * The breaker count is stored before the first tombstone, so a stop in between can use up
 * allowance but not add any.
 */
#include "app/sync_push/tombstones.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <limits>
#include <unordered_set>
#include <utility>

#include "app/cloud_sync/sync_state_rows.hpp"
#include "app/cloud_sync/sync_state_store.hpp"
#include "app/sync_client/requests.hpp"
#include "app/sync_push/local_snapshot.hpp"
#include "base/json/reader.hpp"
#include "base/json/writer.hpp"

namespace kovrin::app {
namespace {

AppError io_error(std::string detail) {
  return command_error("E-CMD-IO", kSyncCommandKey, std::move(detail));
}

// The parser has two integer kinds, and both are accepted as long as the value fits. An unsigned
// value above the signed maximum gives none instead of wrapping to a negative number; strings and
// fractions give none too.
std::optional<std::int64_t> signed_of(const json::Value& v) {
  if (v.kind() == json::ValueKind::integer) return v.as_int();
  if (v.kind() == json::ValueKind::unsigned_integer &&
      v.as_uint() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return static_cast<std::int64_t>(v.as_uint());
  return std::nullopt;
}

// The counterpart for counts: 0 and up pass in either integer kind, while -1 gives none and so
// makes the whole stored state unreadable.
std::optional<std::uint64_t> unsigned_of(const json::Value& v) {
  if (v.kind() == json::ValueKind::unsigned_integer) return v.as_uint();
  if (v.kind() == json::ValueKind::integer && v.as_int() >= 0)
    return static_cast<std::uint64_t>(v.as_int());
  return std::nullopt;
}

// The window start comes from stored text and may be any signed 64-bit value, so a plain
// subtraction could overflow, which is undefined for signed integers.
std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t r = 0;
  // Only a negative b can push the result over the top and only a positive b under the bottom, so
  // the sign of b picks the limit: 10 minus the smallest value gives the largest.
  if (__builtin_sub_overflow(a, b, &r))
    return b < 0 ? std::numeric_limits<std::int64_t>::max()
                 : std::numeric_limits<std::int64_t>::min();
  return r;
}

}  // namespace

std::int64_t unix_now_seconds() {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
  // A system clock set before 1970 reads as 0.
  return s < 0 ? 0 : static_cast<std::int64_t>(s);
}

std::optional<DeletionBreakerState> parse_deletion_breaker_state(std::string_view text) {
  auto v = json::parse(text, json::RepeatedKey::refuse);
  if (!v) return std::nullopt;
  DeletionBreakerState s;
  // The array form goes by position: window start, baseline, confirmed count. [1700000000,100,4]
  // reads the same as the object with those three values.
  if (v->kind() == json::ValueKind::array) {
    const json::Array& a = v->as_array();
    if (a.size() != 3) return std::nullopt;
    auto w = signed_of(a[0]);
    auto b = unsigned_of(a[1]);
    auto c = unsigned_of(a[2]);
    if (!w || !b || !c) return std::nullopt;
    return DeletionBreakerState{*w, *b, *c};
  }
  if (v->kind() != json::ValueKind::object) return std::nullopt;
  const json::Value* w = v->find("window_started_at");
  const json::Value* b = v->find("baseline_total");
  const json::Value* c = v->find("confirmed_count");
  if (w == nullptr || b == nullptr || c == nullptr) return std::nullopt;
  // The start may be negative, the two counts may not. One bad field rejects the whole state, so a
  // half-read one with default zeros cannot reach the breaker.
  auto ws = signed_of(*w);
  auto bs = unsigned_of(*b);
  auto cs = unsigned_of(*c);
  if (!ws || !bs || !cs) return std::nullopt;
  return DeletionBreakerState{*ws, *bs, *cs};
}

std::string deletion_breaker_state_text(const DeletionBreakerState& state) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("window_started_at");
  w.integer(state.window_started_at);
  w.key("baseline_total");
  w.unsigned_integer(state.baseline_total);
  w.key("confirmed_count");
  w.unsigned_integer(state.confirmed_count);
  w.end_object();
  return out;
}

// Five of 100 compares 500 with 500 and passes, six compares 600 with 500 and trips. Two deletions
// need a baseline of 40 (200 against 200); at 39 it is 200 against 195. A total of 1 passes even
// with baseline 0, so a small library can still delete one question per window.
bool deletion_breaker_trips(std::uint64_t total, std::uint64_t baseline) {
  // Whole numbers only, no rounding of the 5 % limit; a product too wide for 64 bits is
  // compared exactly (total * 100 > baseline * 5 holds when total * 20 > baseline).
  if (total <= 1) return false;
  std::uint64_t lhs = 0;
  std::uint64_t rhs = 0;
  // Both products are checked, because a wrapped one would look small and could turn a refusal
  // into a pass or the reverse.
  const bool lhs_over = __builtin_mul_overflow(total, std::uint64_t{100}, &lhs);
  const bool rhs_over = __builtin_mul_overflow(baseline, std::uint64_t{5}, &rhs);
  if (!lhs_over && !rhs_over) return lhs > rhs;
  // Divided by 5 both sides stay exact: total * 20 against baseline.
  std::uint64_t twenty = 0;
  // If total * 20 does not fit in 64 bits it is larger than any baseline can be, so the answer is
  // known without the product.
  if (__builtin_mul_overflow(total, std::uint64_t{20}, &twenty)) return true;
  return twenty > baseline;
}

json::Value confirm_deletions_report_json(const ConfirmDeletionsReport& report) {
  json::Array failed;
  for (const QidReason& f : report.failed)
    failed.emplace_back(json::Object{{"localQid", f.local_qid}, {"reason", f.reason}});
  return json::Object{{"confirmed", static_cast<unsigned long long>(report.confirmed)},
                      {"failed", std::move(failed)},
                      {"refused", report.refused},
                      {"refusedCount", static_cast<unsigned long long>(report.refused_count)}};
}

FilePresence probe_file_presence(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return FilePresence::present;
  // Refused access or a busy file says nothing about deletion, so it counts as present; reading it
  // as missing would offer the question for deletion. Other errors, such as ENOTDIR, become
  // unknown, which detect_local_deletions skips as well.
  switch (errno) {
    case EACCES:
    case EPERM:
    case EBUSY:
    case ETXTBSY:
      return FilePresence::present;
    case ENOENT:
      return FilePresence::missing;
    default:
      return FilePresence::unknown;
  }
}

std::expected<std::vector<LocalDeletion>, std::string> detect_local_deletions(
    Connection& db, const std::filesystem::path& root) {
  auto rows = sync_state_list_all(db);
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<LocalDeletion> out;
  for (const SyncStateRow& row : *rows) {
    const std::filesystem::path file = root / std::filesystem::path(row.rel_path);
    if (probe_file_presence(file) != FilePresence::missing) continue;
    // A tombstone, sent or not, means the deletion is already queued. A row can still have one
    // when a run stopped after writing the tombstone and before removing the sync_state row.
    auto st = db.prepare_cached("SELECT 1 FROM sync_tombstone WHERE cloud_uuid = ?1");
    if (!st) return std::unexpected("读 sync_tombstone 失败：" + st.error().message);
    if (auto b = st->bind_text(1, row.cloud_uuid); !b)
      return std::unexpected("读 sync_tombstone 失败：" + b.error().message);
    auto has = st->step();
    if (!has) return std::unexpected("读 sync_tombstone 失败：" + has.error().message);
    if (*has) continue;
    // For source.kvq the placeholder is .source.kvq.icloud in the same folder. It has to be a
    // regular file; a directory of that name does not hold the deletion back.
    if (file.has_parent_path() && file.has_filename()) {
      const std::filesystem::path placeholder =
          file.parent_path() / ("." + file.filename().string() + ".icloud");
      struct stat ph {};
      if (::stat(placeholder.c_str(), &ph) == 0 && S_ISREG(ph.st_mode)) continue;
    }
    out.push_back({row.cloud_uuid, row.local_qid, row.rel_path});
  }
  return out;
}

std::expected<void, AppError> write_deletion_breaker_state(Connection& db,
                                                           const DeletionBreakerState& state) {
  const std::string text = deletion_breaker_state_text(state);
  // The state lives in one row under its key: the first write inserts it, later ones overwrite it.
  // The ON CONFLICT clause relies on k being unique.
  auto st = db.prepare(
      "INSERT INTO sync_meta (k, v) VALUES (?1, ?2) ON CONFLICT(k) DO UPDATE SET v = excluded.v");
  if (!st) return std::unexpected(io_error("写 sync_meta 失败：" + st.error().message));
  if (auto b = st->bind_text(1, kDeletionBreakerKey); !b)
    return std::unexpected(io_error("写 sync_meta 失败：" + b.error().message));
  if (auto b = st->bind_text(2, text); !b)
    return std::unexpected(io_error("写 sync_meta 失败：" + b.error().message));
  if (auto r = st->execute(); !r)
    return std::unexpected(io_error("写 sync_meta 失败：" + r.error().message));
  return {};
}

std::expected<TombstonePushReport, AppError> push_tombstones(const SyncApiClient& client,
                                                             std::string_view library_uuid,
                                                             std::string_view device_id,
                                                             Connection& db) {
  // All unsent rows are collected before the first request, so the updates further down do not
  // change the table under a running select. Database errors end the call, while failed requests
  // only go into the report.
  auto st = db.prepare(
      "SELECT cloud_uuid, local_qid, deleted_at, device_id, pushed FROM sync_tombstone "
      "WHERE pushed = 0 ORDER BY deleted_at ASC");
  if (!st) return std::unexpected(io_error("准备 sync_tombstone 查询失败：" + st.error().message));
  std::vector<SyncTombstoneRow> rows;
  while (true) {
    auto more = st->step();
    if (!more)
      return std::unexpected(io_error("查询 sync_tombstone 失败：" + more.error().message));
    if (!*more) break;
    SyncTombstoneRow r;
    auto a = st->read_text(0);
    auto b = st->read_text(1);
    auto c = st->read_int(2);
    auto d = st->read_text(3);
    auto e = st->read_int(4);
    // The columns were read without checking, so the first error in column order is returned here,
    // before any of the five values is dereferenced.
    for (const DbError* err :
         {a ? nullptr : &a.error(), b ? nullptr : &b.error(), c ? nullptr : &c.error(),
          d ? nullptr : &d.error(), e ? nullptr : &e.error()})
      if (err != nullptr)
        return std::unexpected(io_error("读 sync_tombstone 行失败：" + err->message));
    rows.push_back({*a, *b, *c, *d, *e != 0});
  }
  TombstonePushReport report;
  report.attempted = rows.size();
  // With 450 rows the chunks start at 0, 200 and 400, and min() cuts the last one to 50. No rows
  // means no request.
  for (std::size_t start = 0; start < rows.size(); start += kTombstoneChunk) {
    const std::size_t end = std::min(rows.size(), start + kTombstoneChunk);
    // The request names the device that sends now, not the device_id stored in the tombstones,
    // which may differ.
    DeleteQuestionsRequest request{std::string(device_id), {}};
    for (std::size_t i = start; i < end; ++i) request.local_qids.push_back(rows[i].local_qid);
    auto sent = delete_cloud_questions(client, library_uuid, request);
    // A request succeeds or fails as a whole, so all its ids get the same reason. The loop goes
    // on, and later chunks still have their chance.
    if (!sent) {
      const std::string reason = debug_app_error(sent.error());
      for (std::size_t i = start; i < end; ++i) {
        report.failed_cloud_uuids.insert(rows[i].cloud_uuid);
        report.failed.push_back({rows[i].local_qid, reason});
      }
      continue;
    }
    // Rows are marked only after the cloud has accepted the chunk. If the run stops or an update
    // fails here, the rest stay at pushed = 0 and are sent a second time later; marking first
    // could lose a deletion.
    for (std::size_t i = start; i < end; ++i) {
      auto up = db.prepare_cached("UPDATE sync_tombstone SET pushed = 1 WHERE cloud_uuid = ?1");
      if (!up)
        return std::unexpected(io_error("标记 sync_tombstone 已推送失败：" + up.error().message));
      if (auto bnd = up->bind_text(1, rows[i].cloud_uuid); !bnd)
        return std::unexpected(io_error("标记 sync_tombstone 已推送失败：" + bnd.error().message));
      if (auto r = up->execute(); !r)
        return std::unexpected(io_error("标记 sync_tombstone 已推送失败：" + r.error().message));
    }
  }
  return report;
}

std::expected<ConfirmDeletionsReport, AppError> queue_deletions_with_breaker(
    const SyncApiClient& client, std::string_view library_uuid, std::string_view device_id,
    Connection& db, const std::filesystem::path& root, const std::vector<std::string>& local_qids,
    const UnixClock& now) {
  // The given ids only select from what is missing now. An id whose file has come back, or that is
  // already queued, drops out without an error.
  auto detected = detect_local_deletions(db, root);
  if (!detected) return std::unexpected(io_error(std::move(detected.error())));
  const std::unordered_set<std::string> chosen(local_qids.begin(), local_qids.end());
  std::vector<LocalDeletion> kept;
  for (LocalDeletion& d : *detected)
    if (chosen.contains(d.local_qid)) kept.push_back(std::move(d));
  ConfirmDeletionsReport report;
  // Leaving here means an empty selection neither opens a window nor sends older tombstones.
  if (kept.empty()) return report;

  const std::int64_t t = now();
  auto stored = sync_meta_get(db, kDeletionBreakerKey);
  if (!stored) return std::unexpected(io_error(std::move(stored.error())));
  std::optional<DeletionBreakerState> state;
  // Unreadable text leaves the state empty and is handled like a missing one: a new window starts.
  if (*stored) state = parse_deletion_breaker_state(**stored);
  bool new_window = false;
  // A window started at 1800000000 still holds at 1800604799 and is replaced at 1800604800. A
  // start in the future gives a negative difference, so that window is kept.
  if (!state || saturating_sub(t, state->window_started_at) >= kDeletionWindowSeconds) {
    // The baseline counts the synchronised rows now, including those about to be deleted, and
    // stays fixed for the window even as rows disappear.
    auto all = sync_state_list_all(db);
    if (!all) return std::unexpected(io_error(std::move(all.error())));
    state = DeletionBreakerState{t, all->size(), 0};
    new_window = true;
  }
  const std::uint64_t count = kept.size();
  std::uint64_t total = 0;
  // A wrapped sum would look small and pass the limit; the largest value always trips it.
  if (__builtin_add_overflow(state->confirmed_count, count, &total))
    total = std::numeric_limits<std::uint64_t>::max();
  // The batch is judged as a whole: if it exceeds the limit, none of it is queued, even where a
  // part would still fit.
  if (deletion_breaker_trips(total, state->baseline_total)) {
    // A refusal still saves a new window, so its start and baseline count from this attempt. An
    // existing window has not changed and needs no write.
    if (new_window) {
      if (auto w = write_deletion_breaker_state(db, *state); !w)
        return std::unexpected(std::move(w.error()));
    }
    report.refused = true;
    report.refused_count = count;
    return report;
  }
  // The count covers what is queued, not what the cloud accepts, so a batch whose request fails
  // still uses up its allowance.
  state->confirmed_count = total;
  if (auto w = write_deletion_breaker_state(db, *state); !w)
    return std::unexpected(std::move(w.error()));
  // The tombstone goes in before the sync_state row goes out. A stop in between leaves both, and
  // detection skips the row because of its tombstone; the other order could lose the row with
  // nothing left to send.
  for (const LocalDeletion& d : kept) {
    auto ins = db.prepare_cached(
        "INSERT INTO sync_tombstone (cloud_uuid, local_qid, deleted_at, device_id, pushed) "
        "VALUES (?1, ?2, ?3, ?4, 0) ON CONFLICT(cloud_uuid) DO UPDATE SET "
        "local_qid = excluded.local_qid, deleted_at = excluded.deleted_at, "
        "device_id = excluded.device_id");
    if (!ins) return std::unexpected(io_error("写 sync_tombstone 失败：" + ins.error().message));
    // The binds form a chain: after the first failure the rest are skipped and b keeps that error.
    std::expected<void, DbError> b = ins->bind_text(1, d.cloud_uuid);
    if (b) b = ins->bind_text(2, d.local_qid);
    if (b) b = ins->bind_int(3, now());
    if (b) b = ins->bind_text(4, device_id);
    if (!b) return std::unexpected(io_error("写 sync_tombstone 失败：" + b.error().message));
    if (auto r = ins->execute(); !r)
      return std::unexpected(io_error("写 sync_tombstone 失败：" + r.error().message));
    if (auto del = delete_sync_state_row(db, d.cloud_uuid); !del)
      return std::unexpected(io_error(std::move(del.error())));
  }
  auto pushed = push_tombstones(client, library_uuid, device_id, db);
  if (!pushed) return std::unexpected(std::move(pushed.error()));
  // This counts only deletions from this call. The push also sends older tombstones, so
  // report.failed may name ids that were not in local_qids.
  for (const LocalDeletion& d : kept)
    if (!pushed->failed_cloud_uuids.contains(d.cloud_uuid)) ++report.confirmed;
  report.failed = std::move(pushed->failed);
  return report;
}

}  // namespace kovrin::app
