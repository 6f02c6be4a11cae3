// The records exchanged with the synchronisation service: the lists inside its replies
// (changes, push and delete results, the media manifest, organisations), the reply records
// that hold them, the questions that pushes and bundle uploads send, and the lists of
// questions left aside that the pull and push reports carry.
//
//   auto page = kovrin::app::deserialize_changes_page(R"({"libraryRev":3,"changes":[],
//                                                        "hasMore":false})");
//   // page->next_cursor == std::nullopt
//
// Readers take the JSON text of one value (only white space may follow it) and give the whole
// record or list, or the JSON reader's error; nothing of a failed read is returned. Keys are
// camelCase, may come in any order and are matched byte for byte; unknown keys are skipped
// with their values; a declared key given twice fails. The records inside the lists (changes,
// the cursor, result rows, media entries, organisations and their subjects) are also read from
// an array of exactly one value per field, in declaration order (null for an optional field
// without a value): a shorter array fails with "invalid length N, expected struct ChangeEntry
// with 7 elements", a longer one with "trailing characters". The reply records that hold the
// lists are objects only, as the envelope around them is. Writers append to a writer that the
// caller owns and fail only through it (see `SyncQuestionUpload::meta`).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/error.hpp"
#include "base/json/value.hpp"

namespace kovrin::json {
class Writer;
}

namespace kovrin::app {

// One question change of a changes page.
struct ChangeEntry {
  std::string question_id;  // `questionId`: the question's identifier in the cloud
  std::string local_qid;    // `localQid`: its question id in the library
  bool deleted = false;
  std::optional<std::string> source_tex;   // `sourceTex`; an empty text is present
  std::optional<json::Value> meta;         // any JSON value but null, kept unchanged
  std::optional<std::string> source_hash;  // `sourceHash`
  std::int64_t rev = 0;
  friend bool operator==(const ChangeEntry&, const ChangeEntry&) = default;
};

// Where the next page of changes starts.
struct NextCursor {
  std::int64_t since_rev = 0;  // `sinceRev`
  std::string since_id;        // `sinceId`, passed back unchanged
  friend bool operator==(const NextCursor&, const NextCursor&) = default;
};

// The service's answer for one pushed question.
struct PushResultRow {
  std::string local_qid;    // `localQid`
  std::string question_id;  // `questionId`
  std::int64_t rev = 0;
  std::string source_hash;  // `sourceHash`
  friend bool operator==(const PushResultRow&, const PushResultRow&) = default;
};

// The service's answer for one deleted question.
struct DeleteResultRow {
  std::string local_qid;    // `localQid`
  std::string question_id;  // `questionId`
  std::int64_t rev = 0;
  friend bool operator==(const DeleteResultRow&, const DeleteResultRow&) = default;
};

// Where a media file lives: the library's shared content-addressed store, or among the
// question's own assets. Spelled "shared" and "entity", case-sensitively.
enum class MediaPlacement { shared, entity };

// One media file referenced by a question in the cloud. `hash` and `ext` take any text here;
// their checks belong to the download.
struct MediaManifestEntry {
  std::string question_id;  // `questionId`
  std::string filename;
  std::string hash;
  MediaPlacement placement = MediaPlacement::shared;
  std::string ext;
  std::uint64_t size = 0;
  std::string mime;
  std::string url;
  friend bool operator==(const MediaManifestEntry&, const MediaManifestEntry&) = default;
};

struct OrganizationSubject {
  std::string subject_id;  // `subjectId`
  std::string title;
  std::string code;
  friend bool operator==(const OrganizationSubject&, const OrganizationSubject&) = default;
};

// One organisation that the signed-in user belongs to.
struct MemberOrganization {
  std::string organization_id;  // `organizationId`
  std::string name;
  bool is_personal = false;  // `isPersonal`
  std::string role;          // free text, passed on unchanged
  std::vector<OrganizationSubject> subjects;
  friend bool operator==(const MemberOrganization&, const MemberOrganization&) = default;
};

// The reply records that hold the lists above (the `data` of each reply body). The key of
// every list is required; only `nextCursor` may be absent or null.
struct ChangesPage {
  std::int64_t library_rev = 0;  // `libraryRev`
  std::vector<ChangeEntry> changes;
  std::optional<NextCursor> next_cursor;  // `nextCursor`
  bool has_more = false;                  // `hasMore`
  friend bool operator==(const ChangesPage&, const ChangesPage&) = default;
};
struct PushResponse {
  std::int64_t rev = 0;
  std::vector<PushResultRow> results;
  friend bool operator==(const PushResponse&, const PushResponse&) = default;
};
struct DeleteQuestionsResponse {
  std::int64_t rev = 0;
  std::vector<DeleteResultRow> results;
  friend bool operator==(const DeleteQuestionsResponse&, const DeleteQuestionsResponse&) = default;
};
struct MediaManifestResponse {
  std::vector<MediaManifestEntry> refs;
  friend bool operator==(const MediaManifestResponse&, const MediaManifestResponse&) = default;
};
struct MemberOrganizationsResponse {
  std::vector<MemberOrganization> organizations;
  friend bool operator==(const MemberOrganizationsResponse&,
                         const MemberOrganizationsResponse&) = default;
};

// One question sent by a push or a whole-library bundle upload.
struct SyncQuestionUpload {
  std::string local_qid;   // `localQid`
  std::string source_tex;  // `sourceTex`
  // The question's META fields as one object, written unchanged (null stays null). It must
  // hold no number that is not finite: such a number has no JSON form and makes the writer
  // fail, so the producer writes null in its place.
  json::Value meta;
  friend bool operator==(const SyncQuestionUpload&, const SyncQuestionUpload&) = default;
};

// One question that a sync pass left aside, with the reason.
struct QidReason {
  std::string local_qid;  // `localQid`
  std::string reason;
  friend bool operator==(const QidReason&, const QidReason&) = default;
};

// One media file that a push did not take (an item of `failed` in the push reply's `media`).
struct MediaIntegrityIssue {
  std::string hash;
  std::string filename;
  std::string reason;
  friend bool operator==(const MediaIntegrityIssue&, const MediaIntegrityIssue&) = default;
};

// Readers of the lists, each given the JSON text of the list's value. A value that is not an
// array fails with the wrong-type error expecting "a sequence"; a bad element fails the list.
std::expected<std::vector<ChangeEntry>, json::Error> deserialize_change_entries(
    std::string_view text);
std::expected<std::vector<PushResultRow>, json::Error> deserialize_push_result_rows(
    std::string_view text);
std::expected<std::vector<DeleteResultRow>, json::Error> deserialize_delete_result_rows(
    std::string_view text);
std::expected<std::vector<MediaManifestEntry>, json::Error> deserialize_media_manifest_entries(
    std::string_view text);
std::expected<std::vector<MemberOrganization>, json::Error> deserialize_member_organizations(
    std::string_view text);
std::expected<std::vector<OrganizationSubject>, json::Error> deserialize_organization_subjects(
    std::string_view text);

// The value of `nextCursor`: null gives none.
std::expected<std::optional<NextCursor>, json::Error> deserialize_next_cursor(
    std::string_view text);

// "shared" or "entity", also as an object with that single key and null; any other string
// fails with "unknown variant `x`, expected `shared` or `entity`".
std::expected<MediaPlacement, json::Error> deserialize_media_placement(std::string_view text);

// Readers of the reply records (the value of `data` of a reply body).
std::expected<ChangesPage, json::Error> deserialize_changes_page(std::string_view text);
std::expected<PushResponse, json::Error> deserialize_push_response(std::string_view text);
std::expected<DeleteQuestionsResponse, json::Error> deserialize_delete_questions_response(
    std::string_view text);
std::expected<MediaManifestResponse, json::Error> deserialize_media_manifest_response(
    std::string_view text);
std::expected<MemberOrganizationsResponse, json::Error> deserialize_member_organizations_response(
    std::string_view text);

// Writes one question as an object with `localQid`, `sourceTex`, `meta` in that order, in the
// writer's layout (compact for measuring a question's size).
void serialize_sync_question_upload(json::Writer& w, const SyncQuestionUpload& question);

// Writes the member `questions` of a request body that the caller has opened, with the list as
// its value (an empty list as []). The request bodies are pretty; `meta` nests at its level.
void serialize_sync_question_uploads(json::Writer& w,
                                     std::span<const SyncQuestionUpload> questions);

// Writes one `QidReason` as an object with `localQid` and `reason`.
void serialize_qid_reason(json::Writer& w, const QidReason& item);

// Writes the member `unreadable` of a report object that the caller has opened, the list as an
// array of `serialize_qid_reason` objects; always written, an empty list as []. The report
// puts it last.
void serialize_unreadable_field(json::Writer& w, std::span<const QidReason> items);

// Writes one organisation for the user interface: `organizationId`, `name`, `isPersonal`,
// `role`, `subjects` (each `subjectId`, `title`, `code`), in the writer's layout.
void serialize_member_organization(json::Writer& w, const MemberOrganization& organization);

// Writes one `MediaIntegrityIssue` as an object with `hash`, `filename`, `reason`.
void serialize_media_integrity_issue(json::Writer& w, const MediaIntegrityIssue& issue);

}  // namespace kovrin::app
