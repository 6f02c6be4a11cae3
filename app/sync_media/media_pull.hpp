// The media pull: after the question texts of a pull are written, brings the media of the
// synchronised questions into the library (entity files into the question's assets folder;
// shared objects into the store with their pointer and media.db rows) and takes away the
// local media that the service no longer lists, where that is safe, then stores each
// question's new media snapshot.
//
//   auto out = kovrin::app::pull_shared_media(client, uuid, library, ids, previous, sync_db);
//   if (!out) return std::unexpected(out.error());   // media list or sync.db failure
//   media_hydrated += out->hydrated;                 // files written
//   for (auto& [qid, text] : out->failures) unreadable.push_back({qid, text});
//
// A removed-in-the-cloud file goes only when it still holds the hash of the last sync: a
// pointer edited locally blocks the question (its media are then held back from the push),
// an entity file changed locally stays. Work is committed chunk by chunk (1000 question ids per
// media list request): a later failure leaves earlier chunks' files, rows, snapshots and marks.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "app/db/sqlite.hpp"
#include "app/error/app_error.hpp"
#include "app/sync_client/frame.hpp"

namespace kovrin::app {

inline constexpr std::size_t kMediaPullChunk = 1000;

struct MediaPullOutcome {
  std::vector<std::pair<std::string, std::string>> failures;   // (question id, text)
  std::vector<std::pair<std::string, std::string>> snapshots;  // (question id, stored text)
  std::unordered_set<std::string> blocked;                     // marked blocked by this pull
  std::uint64_t hydrated = 0;                                  // files written to disk
};

// `previous`: question id -> the snapshot text before this pull (a question may be absent).
std::expected<MediaPullOutcome, AppError> pull_shared_media(
    const SyncApiClient& client, std::string_view library_uuid,
    const std::filesystem::path& library_root, const std::vector<std::string>& question_ids,
    const std::map<std::string, std::string>& previous, Connection& sync_db);

}  // namespace kovrin::app
