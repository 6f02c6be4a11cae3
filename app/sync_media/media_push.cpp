/*
 * Pushes a library's media to the cloud in two stages: first the objects the cloud lacks, then the
 * references from questions to them. Each question's present media is turned into a snapshot text
 * and compared with the one stored in sync_db, which decides whether it is skipped, replaced as a
 * whole or registered additively. A reference is sent only once its object is known to be in the
 * cloud, so uploads come first. Trouble with single items is gathered in the report, while a
 * failed read or request ends the push with an error.
 */
#include "app/sync_media/media_push.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "app/cloud_sync/sync_state_store.hpp"
#include "app/media_store/media_db.hpp"
#include "app/sync_client/requests.hpp"
#include "app/sync_media/cos_upload.hpp"
#include "app/sync_media/entity_walk.hpp"

namespace kovrin::app {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kExistsChunk = 500;
// Limits both the references and the questions in one registration request. A single question may
// exceed it, up to kMaxQuestionRefs, because a replacement has to carry the question's whole list
// in one request.
constexpr std::size_t kRefsBatch = 200;
constexpr std::size_t kMaxQuestionRefs = 1000;

std::int64_t unix_now() {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
  return s < 0 ? 0 : static_cast<std::int64_t>(s);
}

// Sums over all registration requests. Either one above zero sets the error text in the report,
// though the call itself still succeeds.
struct Totals {
  std::uint64_t rejected = 0;
  std::uint64_t deferred = 0;
};

}  // namespace

std::expected<MediaPushReport, AppError> push_library_media(const SyncApiClient& client,
                                                            std::string_view library_uuid,
                                                            const fs::path& library_root,
                                                            Connection& sync_db) {
  MediaPushReport report;
  auto store = read_media_db_rows(library_root);
  if (!store) return std::unexpected(std::move(store.error()));
  std::vector<MediaObject>& objects = store->objects;
  std::vector<MediaRef>& rows = store->refs;

  // Only rows that can name a store object become sources; the path is built from them.
  LocalSourceTable table;
  for (const MediaObject& o : objects) {
    if (!is_shared_object_hash(o.hash) || !is_shared_object_ext(o.ext)) continue;
    // A negative size from the database becomes 0, as the cast to unsigned would turn it into a
    // huge number.
    table.emplace(o.hash, LocalMediaSource{o.hash, o.ext, o.mime,
                                           o.size < 0 ? 0 : static_cast<std::uint64_t>(o.size),
                                           shared_media_object_path(library_root, o.hash, o.ext)});
  }

  std::vector<MediaRefEntry> shared;
  std::unordered_set<std::string> dangling;
  for (const MediaRef& r : rows) {
    auto src = table.find(r.hash);
    if (src == table.end()) {
      report.failed.push_back({r.hash, r.filename, std::string(kDanglingRefReason)});
      // A question with such a row is kept out of replacement, since its list would be incomplete.
      // Its other references are still registered additively.
      dangling.insert(r.question_id);
      continue;
    }
    shared.push_back({r.question_id, r.filename, r.hash, src->second.ext, src->second.size,
                      src->second.mime, MediaPlacement::shared});
  }

  auto walk = walk_entity_media(library_root, table);
  if (!walk) return std::unexpected(std::move(walk.error()));
  const std::vector<MediaRefEntry>& entity = walk->refs;

  // These maps point into shared and walk->refs, so neither vector may change from here on.
  std::unordered_map<std::string, std::vector<const MediaRefEntry*>> shared_of, entity_of;
  for (const MediaRefEntry& r : shared) shared_of[r.question_id].push_back(&r);
  for (const MediaRefEntry& r : entity) entity_of[r.question_id].push_back(&r);
  // The return type is deduced as a value, so callers get a copy of the pointer list, empty for an
  // unknown id.
  auto refs_of = [](const auto& map, const std::string& id) {
    static const std::vector<const MediaRefEntry*> kNone;
    auto it = map.find(id);
    return it == map.end() ? kNone : it->second;
  };

  std::unordered_map<std::string, std::string> snapshot_of;
  for (const std::string& id : walk->question_ids) {
    std::vector<MediaSnapshotEntry> entries;
    for (const MediaRefEntry* r : refs_of(shared_of, id))
      entries.push_back({r->filename, r->hash, r->ext, "shared"});
    for (const MediaRefEntry* r : refs_of(entity_of, id))
      entries.push_back({r->filename, r->hash, r->ext, "entity"});
    snapshot_of.emplace(id, media_snapshot_text(std::move(entries)));
  }

  std::unordered_set<std::string> skipped, changed_set;
  std::vector<std::string> changed;
  for (const std::string& id : walk->question_ids) {
    if (dangling.contains(id)) continue;
    auto blocked = is_media_sync_blocked(sync_db, id);
    if (!blocked) return std::unexpected(sync_command_error(blocked.error()));
    if (*blocked) {
      report.failed.push_back({"", id, std::string(kBlockedReason)});
      skipped.insert(id);
      continue;
    }
    auto stored = sync_meta_get(sync_db, std::string(kMediaSnapshotPrefix) + id);
    if (!stored) return std::unexpected(sync_command_error(stored.error()));
    // Without a stored snapshot there is nothing to compare with, so the question is neither
    // skipped nor replaced and its references go the additive way.
    if (!*stored) continue;
    const std::string& text = snapshot_of.at(id);
    // The stored value may be the full text or just its fingerprint; a match with either means
    // nothing changed.
    if (**stored == text || media_snapshot_fingerprint(text) == **stored) {
      skipped.insert(id);
      continue;
    }
    changed.push_back(id);
    changed_set.insert(id);
  }

  std::vector<const MediaRefEntry*> pushable;
  for (const MediaRefEntry& r : shared)
    if (!skipped.contains(r.question_id)) pushable.push_back(&r);
  for (const MediaRefEntry& r : entity)
    if (!skipped.contains(r.question_id)) pushable.push_back(&r);
  // changed is tested too: a question that lost its last file has no references left to push but
  // still needs an empty replacement.
  if (pushable.empty() && changed.empty()) return report;

  // A hash used by several questions is asked about once. 1200 distinct hashes go out as 500, 500
  // and 200.
  std::set<std::string> distinct;
  for (const MediaRefEntry* r : pushable) distinct.insert(r->hash);
  const std::vector<std::string> hashes(distinct.begin(), distinct.end());
  std::set<std::string> missing;
  std::string key_template;
  for (std::size_t at = 0; at < hashes.size(); at += kExistsChunk) {
    const std::vector<std::string> chunk(
        hashes.begin() + static_cast<std::ptrdiff_t>(at),
        hashes.begin() + static_cast<std::ptrdiff_t>(std::min(hashes.size(), at + kExistsChunk)));
    auto reply = query_media_exists(client, library_uuid, chunk);
    if (!reply) return std::unexpected(std::move(reply.error()));
    missing.insert(reply->missing.begin(), reply->missing.end());
    key_template = std::move(reply->cos_key_template);
  }
  // Guards the unsigned subtraction against a reply that names more hashes than were asked for.
  report.deduped = hashes.size() > missing.size() ? hashes.size() - missing.size() : 0;

  std::unordered_set<std::string> uploaded;
  if (!missing.empty()) {
    auto creds = fetch_media_sts_credentials(client, library_uuid);
    if (!creds) return std::unexpected(std::move(creds.error()));
    std::unordered_map<std::string, std::string> name_of;
    for (const MediaRefEntry* r : pushable) name_of[r->hash] = r->filename;
    auto name_for = [&name_of](const std::string& h) {
      auto it = name_of.find(h);
      return it == name_of.end() ? std::string() : it->second;
    };
    for (auto it = missing.begin(); it != missing.end(); ++it) {
      // Checked before each upload, as a long run can outlive the credentials. The remaining
      // objects are reported as failed, and those already uploaded still get their references
      // registered.
      if (unix_now() >= creds->expired_time) {
        for (auto rest = it; rest != missing.end(); ++rest)
          if (table.contains(*rest))
            report.failed.push_back({*rest, name_for(*rest), std::string(kExpiredReason)});
        break;
      }
      auto src = table.find(*it);
      // A hash in the reply that has no local source is passed over.
      if (src == table.end()) continue;
      const LocalMediaSource& s = src->second;
      // The template serves as a prefix: hash abcdef012345 with ext png appends abcdef012345.png,
      // and an empty ext adds no dot.
      const std::string key = key_template + s.hash + (s.ext.empty() ? "" : "." + s.ext);
      auto put = upload_media_object(*creds, key, s.path, s.mime, library_root);
      if (put) {
        ++report.uploaded;
        uploaded.insert(*it);
      } else {
        report.failed.push_back({*it, name_for(*it), fmt_app_error(put.error())});
      }
    }
  }
  // True when the cloud already had the object or this run uploaded it.
  auto ready = [&](const MediaRefEntry* r) {
    return !missing.contains(r->hash) || uploaded.contains(r->hash);
  };

  Totals totals;
  auto send = [&](MediaRefsRequest request) -> std::expected<MediaRefsResponse, AppError> {
    auto reply = register_media_refs(client, library_uuid, request);
    if (!reply) return std::unexpected(std::move(reply.error()));
    report.refs_registered += reply->accepted;
    totals.rejected += reply->rejected;
    totals.deferred += reply->deferred;
    return reply;
  };

  // Additive registration for questions neither changed nor skipped.
  {
    std::vector<MediaRefEntry> additive;
    auto additive_question = [&](const std::string& q) {
      return !changed_set.contains(q) && !skipped.contains(q);
    };
    for (const MediaRefEntry& r : shared)
      if (additive_question(r.question_id) && ready(&r)) additive.push_back(r);
    for (const MediaRefEntry& r : entity)
      if (additive_question(r.question_id) && ready(&r)) additive.push_back(r);
    for (std::size_t at = 0; at < additive.size(); at += kRefsBatch) {
      MediaRefsRequest request;
      request.refs.assign(additive.begin() + static_cast<std::ptrdiff_t>(at),
                          additive.begin() + static_cast<std::ptrdiff_t>(
                                                 std::min(additive.size(), at + kRefsBatch)));
      if (auto r = send(std::move(request)); !r) return std::unexpected(std::move(r.error()));
    }
  }

  // Replacement of every changed question whose objects the cloud now holds.
  std::vector<std::string> batch_ids;
  std::vector<MediaRefEntry> batch_refs;
  auto flush = [&]() -> std::expected<void, AppError> {
    MediaRefsRequest request;
    request.replace_question_ids = batch_ids;
    request.refs = batch_refs;
    auto reply = send(std::move(request));
    if (!reply) return std::unexpected(std::move(reply.error()));
    // The counts cover the whole request and do not say which question they concern. So one
    // rejected or deferred reference leaves every question of the batch with its old snapshot, and
    // the next push sees them as changed again.
    if (reply->rejected == 0 && reply->deferred == 0) {
      for (const std::string& id : batch_ids)
        if (auto ok = set_media_snapshot_meta(sync_db, id, snapshot_of.at(id)); !ok)
          return std::unexpected(sync_command_error(ok.error()));
    }
    batch_ids.clear();
    batch_refs.clear();
    return {};
  };
  for (const std::string& id : changed) {
    const auto& own_entity = refs_of(entity_of, id);
    const auto& own_shared = refs_of(shared_of, id);
    // Replacing with part of the list would lose the references left out, so the question waits as
    // a whole. Its snapshot stays as it was and it is tried again on the next push.
    if (!std::all_of(own_entity.begin(), own_entity.end(), ready) ||
        !std::all_of(own_shared.begin(), own_shared.end(), ready))
      continue;
    const std::size_t n = own_entity.size() + own_shared.size();
    if (n > kMaxQuestionRefs)
      return std::unexpected(
          sync_command_error(fmt::format("题目 {} 的媒体引用超过 1000 条，请拆分题目资源", id)));
    // With 150 references in the batch, a question with 60 starts a new one, since 210 exceeds
    // 200. A question with 300 is accepted into an empty batch, and one with none joins until
    // there are 200 questions.
    if (!batch_ids.empty() &&
        (batch_ids.size() >= kRefsBatch || (n != 0 && batch_refs.size() + n > kRefsBatch))) {
      if (auto ok = flush(); !ok) return std::unexpected(std::move(ok.error()));
    }
    batch_ids.push_back(id);
    for (const MediaRefEntry* r : own_entity) batch_refs.push_back(*r);
    for (const MediaRefEntry* r : own_shared) batch_refs.push_back(*r);
  }
  // Sends the last batch, which the loop leaves unsent.
  if (!batch_ids.empty())
    if (auto ok = flush(); !ok) return std::unexpected(std::move(ok.error()));

  if (totals.rejected > 0 || totals.deferred > 0) {
    std::string lead;
    if (totals.rejected > 0 && totals.deferred > 0)
      lead = fmt::format("服务端拒绝 {} 条、wallclock 预算内未处理完延后 {} 条", totals.rejected,
                         totals.deferred);
    else if (totals.rejected > 0)
      lead = fmt::format("服务端拒绝 {} 条", totals.rejected);
    else
      lead = fmt::format("服务端 wallclock 预算内未处理完延后 {} 条", totals.deferred);
    report.error = lead + "媒体引用，媒体未完整登记，请重试同步";
  }
  return report;
}

}  // namespace kovrin::app
