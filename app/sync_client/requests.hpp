// Every request of the synchronisation protocol under /api/sync/: library registration and the
// organisation list, the change feed, the reconciliation manifest (JSON lines), the question
// push, the bundle upload and the deletion, and the three media requests. Each is one blocking
// exchange through the request frame (frame.hpp); a library uuid is sent in its canonical form
// (the form that names its sync database), and a text that is no uuid fails with
// E-CMD-SYNC-NO-UUID before anything is sent.
//
//   auto pushed = push_sync_changes(client, meta.uuid, {device_id, questions});
//   if (!pushed) return std::unexpected(pushed.error());
//   for (const PushResultRow& row : pushed->results) ...
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/cloud_sync/sync_records.hpp"
#include "app/error/app_error.hpp"
#include "app/sync_client/frame.hpp"

namespace kovrin::app {

struct RegisterLibraryRequest {
  std::string library_id;
  std::optional<std::string> legacy_id;
  std::string name;
  std::optional<std::string> subject;
  std::optional<std::string> stage;
  std::string device_id;
  std::optional<std::string> organization_id;  // left out when absent
  std::optional<std::string> subject_id;       // left out when absent
};

struct RegisterLibraryResponse {
  std::string library_id;
  std::string name;
  std::int64_t rev = 0;
  std::optional<std::string> organization_id;
  std::optional<std::string> subject_id;
  friend bool operator==(const RegisterLibraryResponse&, const RegisterLibraryResponse&) = default;
};

// The body of a push and of a bundle upload.
struct PushRequest {
  std::string device_id;
  std::vector<SyncQuestionUpload> questions;
};

struct BundleResponse {
  std::int64_t rev = 0;
  std::uint64_t accepted = 0;
  friend bool operator==(const BundleResponse&, const BundleResponse&) = default;
};

struct DeleteQuestionsRequest {
  std::string device_id;
  std::vector<std::string> local_qids;
};

struct ManifestEntry {
  std::string local_qid;
  std::string source_hash;
  std::int64_t rev = 0;
  friend bool operator==(const ManifestEntry&, const ManifestEntry&) = default;
};

struct ManifestPage {
  std::vector<ManifestEntry> entries;
  std::optional<std::string> next_cursor;  // none on the last page
  friend bool operator==(const ManifestPage&, const ManifestPage&) = default;
};

struct MediaExistsResponse {
  std::vector<std::string> missing;
  std::string cos_key_template;
  friend bool operator==(const MediaExistsResponse&, const MediaExistsResponse&) = default;
};

struct MediaRefEntry {
  std::string question_id;
  std::string filename;
  std::string hash;
  std::string ext;
  std::uint64_t size = 0;
  std::string mime;
  MediaPlacement placement = MediaPlacement::shared;
};

struct MediaRefsRequest {
  std::optional<std::vector<std::string>> replace_question_ids;  // left out when absent
  std::vector<MediaRefEntry> refs;
};

struct MediaRefsResponse {
  std::uint64_t accepted = 0;
  std::uint64_t object_created = 0;
  std::uint64_t rejected = 0;
  std::uint64_t deferred = 0;
  std::vector<std::string> orphan_hashes;
  friend bool operator==(const MediaRefsResponse&, const MediaRefsResponse&) = default;
};

// "/api/sync/<canonical uuid><rest>": the path of a request about one library, or
// E-CMD-SYNC-NO-UUID for a text that is no uuid.
std::expected<std::string, AppError> sync_library_path(std::string_view uuid,
                                                       std::string_view rest);

// Request bodies, pretty JSON with two spaces and no final line break.
std::string register_library_body(const RegisterLibraryRequest& request);
std::string push_request_body(const PushRequest& request);
std::string delete_request_body(const DeleteQuestionsRequest& request);
std::string media_exists_body(const std::vector<std::string>& hashes);
std::string media_manifest_body(const std::vector<std::string>& question_ids);
std::string media_refs_body(const MediaRefsRequest& request);

// Reply readers of the records above (the `data` of each reply).
std::expected<RegisterLibraryResponse, json::Error> deserialize_register_library_response(
    std::string_view text);
std::expected<BundleResponse, json::Error> deserialize_bundle_response(std::string_view text);
std::expected<MediaExistsResponse, json::Error> deserialize_media_exists_response(
    std::string_view text);
std::expected<MediaRefsResponse, json::Error> deserialize_media_refs_response(
    std::string_view text);

// One manifest page: the body's JSON lines and the x-sync-next-cursor header (raw, percent-
// encoded; none when absent or empty). A failure names the line and what is wrong with it
// ("对账清单第 3 行解析失败：必须是 JSON 对象").
std::expected<ManifestPage, AppError> parse_manifest_page(std::string_view body,
                                                          const std::optional<std::string>& header);

// A reconciliation pass asks page after page; each cursor must sort strictly after the one
// before it (bytes compared), else E-CMD-IO "对账清单游标未前进（"<cursor>"），中止以避免死循环".
std::expected<void, AppError> manifest_cursor_advanced(const std::optional<std::string>& previous,
                                                       const std::string& next);

// The change feed likewise: a page that says more follow must name a position after the one
// it was asked from, the revision first and then the id (bytes compared; no id sorts before
// every id), else E-CMD-IO "增量变更游标未前进（<rev>，"<id>"），中止以避免死循环".
std::expected<void, AppError> changes_cursor_advanced(std::int64_t since_rev,
                                                      const std::optional<std::string>& since_id,
                                                      const NextCursor& next);

std::expected<RegisterLibraryResponse, AppError> register_sync_library(
    const SyncApiClient& client, RegisterLibraryRequest request);
std::expected<std::vector<MemberOrganization>, AppError> list_member_organizations(
    const SyncApiClient& client);
std::expected<ChangesPage, AppError> fetch_sync_changes(const SyncApiClient& client,
                                                        std::string_view library_uuid,
                                                        std::int64_t since_rev,
                                                        const std::optional<std::string>& since_id);

// The change feed from (`since_rev`, `since_id`) to its end, page by page through
// fetch_sync_changes: each page's changes go to `on_page` in order, and a page that says more
// follow must have moved on (changes_cursor_advanced). The first failure of a request, of the
// cursor or of `on_page` ends it. Gives the position after the last page that named one.
struct ChangeFeedPosition {
  std::int64_t since_rev = 0;
  std::optional<std::string> since_id;
  bool moved = false;  // whether any page named a next position
};
std::expected<ChangeFeedPosition, AppError> read_change_feed(
    const SyncApiClient& client, std::string_view library_uuid, std::int64_t since_rev,
    const std::function<std::expected<void, AppError>(const std::vector<ChangeEntry>&)>& on_page);
std::expected<ManifestPage, AppError> fetch_sync_manifest(const SyncApiClient& client,
                                                          std::string_view library_uuid,
                                                          const std::optional<std::string>& cursor);
std::expected<PushResponse, AppError> push_sync_changes(const SyncApiClient& client,
                                                        std::string_view library_uuid,
                                                        const PushRequest& request);
std::expected<BundleResponse, AppError> upload_library_bundle(const SyncApiClient& client,
                                                              std::string_view library_uuid,
                                                              const PushRequest& request);
std::expected<DeleteQuestionsResponse, AppError> delete_cloud_questions(
    const SyncApiClient& client, std::string_view library_uuid,
    const DeleteQuestionsRequest& request);
std::expected<MediaExistsResponse, AppError> query_media_exists(
    const SyncApiClient& client, std::string_view library_uuid,
    const std::vector<std::string>& hashes);
std::expected<std::vector<MediaManifestEntry>, AppError> fetch_media_manifest(
    const SyncApiClient& client, std::string_view library_uuid,
    const std::vector<std::string>& question_ids);
std::expected<MediaRefsResponse, AppError> register_media_refs(const SyncApiClient& client,
                                                               std::string_view library_uuid,
                                                               const MediaRefsRequest& request);

}  // namespace kovrin::app
