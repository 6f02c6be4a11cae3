/*
 * Binds the records exchanged in synchronisation to their JSON form. Constant descriptor tables
 * pair struct members with camelCase keys and are built from the inside outwards: rows, then lists
 * of rows, then the reply objects around them. The functions at the end keep no state; they hand a
 * descriptor to json::from_text, which returns the value or a json::Error, or to json::write,
 * which appends to the caller's writer. What a record accepts or emits is therefore changed in its
 * table, not in a function.
 */
#include "app/cloud_sync/sync_records.hpp"

#include "base/json/codec.hpp"
#include "base/json/writer.hpp"

namespace kovrin::app {
namespace {

using json::field;

// For a member that keeps whatever JSON it is given, without a fixed shape.
constexpr auto kOptionalValue = json::optional_of(json::kValue);
// The reply records that hold the lists are objects, as the envelope around them is; the records
// inside the lists are also read from the array of their field values.
constexpr json::RecordOptions kServiceReply{.objects_only = true};

// The order of the entries is part of the format, since a row given as an array is matched by
// position. Here questionId comes before localQid, while the push and delete rows start with
// localQid; swapping two text members would still parse and silently exchange the ids.
constexpr json::FieldDesc kChangeEntryFields[] = {
    field<&ChangeEntry::question_id>("questionId"),
    field<&ChangeEntry::local_qid>("localQid"),
    field<&ChangeEntry::deleted>("deleted"),
    field<&ChangeEntry::source_tex>("sourceTex"),
    field<&ChangeEntry::meta>("meta", kOptionalValue),
    field<&ChangeEntry::source_hash>("sourceHash"),
    field<&ChangeEntry::rev>("rev"),
};
constexpr auto kChangeEntry = json::record<ChangeEntry>("ChangeEntry", kChangeEntryFields);
constexpr auto kChangeEntries = json::list_of(kChangeEntry);

constexpr json::FieldDesc kNextCursorFields[] = {
    field<&NextCursor::since_rev>("sinceRev"),
    field<&NextCursor::since_id>("sinceId"),
};
// Without the objects-only option, so the cursor too can be read from an array, sinceRev first and
// sinceId second.
constexpr auto kNextCursor = json::record<NextCursor>("NextCursor", kNextCursorFields);
constexpr auto kOptionalNextCursor = json::optional_of(kNextCursor);

// As an array, `["q1","c1",3,"h"]` gives local_qid q1, question_id c1, rev 3 and source_hash h.
constexpr json::FieldDesc kPushResultRowFields[] = {
    field<&PushResultRow::local_qid>("localQid"),
    field<&PushResultRow::question_id>("questionId"),
    field<&PushResultRow::rev>("rev"),
    field<&PushResultRow::source_hash>("sourceHash"),
};
constexpr auto kPushResultRow = json::record<PushResultRow>("PushResultRow", kPushResultRowFields);
constexpr auto kPushResultRows = json::list_of(kPushResultRow);

// The first three members of PushResultRow in the same order but without the hash, so an array row
// has three elements here.
constexpr json::FieldDesc kDeleteResultRowFields[] = {
    field<&DeleteResultRow::local_qid>("localQid"),
    field<&DeleteResultRow::question_id>("questionId"),
    field<&DeleteResultRow::rev>("rev"),
};
constexpr auto kDeleteResultRow =
    json::record<DeleteResultRow>("DeleteResultRow", kDeleteResultRowFields);
constexpr auto kDeleteResultRows = json::list_of(kDeleteResultRow);

// The variants carry only names, so their order has to follow the enumerators of MediaPlacement; a
// swap would read each name as the other placement.
constexpr json::VariantDesc kPlacementNames[] = {json::unit_variant("shared"),
                                                 json::unit_variant("entity")};
constexpr auto kPlacement = json::enumeration<MediaPlacement>("MediaPlacement", kPlacementNames);

constexpr json::FieldDesc kMediaManifestEntryFields[] = {
    field<&MediaManifestEntry::question_id>("questionId"),
    field<&MediaManifestEntry::filename>("filename"),
    field<&MediaManifestEntry::hash>("hash"),
    field<&MediaManifestEntry::placement>("placement", kPlacement),
    field<&MediaManifestEntry::ext>("ext"),
    field<&MediaManifestEntry::size>("size"),
    field<&MediaManifestEntry::mime>("mime"),
    field<&MediaManifestEntry::url>("url"),
};
constexpr auto kMediaManifestEntry =
    json::record<MediaManifestEntry>("MediaManifestEntry", kMediaManifestEntryFields);
constexpr auto kMediaManifestEntries = json::list_of(kMediaManifestEntry);

constexpr json::FieldDesc kOrganizationSubjectFields[] = {
    field<&OrganizationSubject::subject_id>("subjectId"),
    field<&OrganizationSubject::title>("title"),
    field<&OrganizationSubject::code>("code"),
};
constexpr auto kOrganizationSubject =
    json::record<OrganizationSubject>("OrganizationSubject", kOrganizationSubjectFields);
constexpr auto kOrganizationSubjects = json::list_of(kOrganizationSubject);

// Serves both directions: the organisations reply is read through it and
// serialize_member_organization writes through it, so a changed key alters what is accepted and
// what is emitted.
constexpr json::FieldDesc kMemberOrganizationFields[] = {
    field<&MemberOrganization::organization_id>("organizationId"),
    field<&MemberOrganization::name>("name"),
    field<&MemberOrganization::is_personal>("isPersonal"),
    field<&MemberOrganization::role>("role"),
    field<&MemberOrganization::subjects>("subjects", kOrganizationSubjects),
};
constexpr auto kMemberOrganization =
    json::record<MemberOrganization>("MemberOrganization", kMemberOrganizationFields);
constexpr auto kMemberOrganizations = json::list_of(kMemberOrganization);

// kServiceReply below applies to the page alone: an array in its place is refused, while the rows
// in `changes` and the cursor keep their array form.
constexpr json::FieldDesc kChangesPageFields[] = {
    field<&ChangesPage::library_rev>("libraryRev"),
    field<&ChangesPage::changes>("changes", kChangeEntries),
    field<&ChangesPage::next_cursor>("nextCursor", kOptionalNextCursor),
    field<&ChangesPage::has_more>("hasMore"),
};
constexpr auto kChangesPage =
    json::record<ChangesPage>("ChangesPage", kChangesPageFields, kServiceReply);

constexpr json::FieldDesc kPushResponseFields[] = {
    field<&PushResponse::rev>("rev"),
    field<&PushResponse::results>("results", kPushResultRows),
};
constexpr auto kPushResponse =
    json::record<PushResponse>("PushResponse", kPushResponseFields, kServiceReply);

constexpr json::FieldDesc kDeleteQuestionsResponseFields[] = {
    field<&DeleteQuestionsResponse::rev>("rev"),
    field<&DeleteQuestionsResponse::results>("results", kDeleteResultRows),
};
constexpr auto kDeleteQuestionsResponse = json::record<DeleteQuestionsResponse>(
    "DeleteQuestionsResponse", kDeleteQuestionsResponseFields, kServiceReply);

constexpr json::FieldDesc kMediaManifestResponseFields[] = {
    field<&MediaManifestResponse::refs>("refs", kMediaManifestEntries),
};
constexpr auto kMediaManifestResponse = json::record<MediaManifestResponse>(
    "MediaManifestResponse", kMediaManifestResponseFields, kServiceReply);

constexpr json::FieldDesc kMemberOrganizationsResponseFields[] = {
    field<&MemberOrganizationsResponse::organizations>("organizations", kMemberOrganizations),
};
constexpr auto kMemberOrganizationsResponse = json::record<MemberOrganizationsResponse>(
    "MemberOrganizationsResponse", kMemberOrganizationsResponseFields, kServiceReply);

// Unlike in ChangeEntry, `meta` names no descriptor here, so its JSON form follows from the type
// of the struct member.
constexpr json::FieldDesc kSyncQuestionUploadFields[] = {
    field<&SyncQuestionUpload::local_qid>("localQid"),
    field<&SyncQuestionUpload::source_tex>("sourceTex"),
    field<&SyncQuestionUpload::meta>("meta"),
};
constexpr auto kSyncQuestionUpload =
    json::record<SyncQuestionUpload>("SyncQuestionUpload", kSyncQuestionUploadFields);

constexpr json::FieldDesc kQidReasonFields[] = {
    field<&QidReason::local_qid>("localQid"),
    field<&QidReason::reason>("reason"),
};
constexpr auto kQidReason = json::record<QidReason>("QidReason", kQidReasonFields);

constexpr json::FieldDesc kMediaIntegrityIssueFields[] = {
    field<&MediaIntegrityIssue::hash>("hash"),
    field<&MediaIntegrityIssue::filename>("filename"),
    field<&MediaIntegrityIssue::reason>("reason"),
};
constexpr auto kMediaIntegrityIssue =
    json::record<MediaIntegrityIssue>("MediaIntegrityIssue", kMediaIntegrityIssueFields);

}  // namespace

// Takes the bare list without the page around it. A row that does not fit fails the whole call, so
// no partial list comes back.
std::expected<std::vector<ChangeEntry>, json::Error> deserialize_change_entries(
    std::string_view text) {
  return json::from_text(text, kChangeEntries);
}

std::expected<std::vector<PushResultRow>, json::Error> deserialize_push_result_rows(
    std::string_view text) {
  return json::from_text(text, kPushResultRows);
}

std::expected<std::vector<DeleteResultRow>, json::Error> deserialize_delete_result_rows(
    std::string_view text) {
  return json::from_text(text, kDeleteResultRows);
}

std::expected<std::vector<MediaManifestEntry>, json::Error> deserialize_media_manifest_entries(
    std::string_view text) {
  return json::from_text(text, kMediaManifestEntries);
}

std::expected<std::vector<MemberOrganization>, json::Error> deserialize_member_organizations(
    std::string_view text) {
  return json::from_text(text, kMemberOrganizations);
}

std::expected<std::vector<OrganizationSubject>, json::Error> deserialize_organization_subjects(
    std::string_view text) {
  return json::from_text(text, kOrganizationSubjects);
}

// Two layers to check: the outer expected tells of a failed parse, the inner optional of a cursor
// that is not there.
std::expected<std::optional<NextCursor>, json::Error> deserialize_next_cursor(
    std::string_view text) {
  return json::from_text(text, kOptionalNextCursor);
}

// The input is JSON text, so the name comes with its quotation marks, `"shared"` and not the bare
// word.
std::expected<MediaPlacement, json::Error> deserialize_media_placement(std::string_view text) {
  return json::from_text(text, kPlacement);
}

// Needs the whole reply object; the bare list that deserialize_change_entries takes is an error
// here.
std::expected<ChangesPage, json::Error> deserialize_changes_page(std::string_view text) {
  return json::from_text(text, kChangesPage);
}

std::expected<PushResponse, json::Error> deserialize_push_response(std::string_view text) {
  return json::from_text(text, kPushResponse);
}

std::expected<DeleteQuestionsResponse, json::Error> deserialize_delete_questions_response(
    std::string_view text) {
  return json::from_text(text, kDeleteQuestionsResponse);
}

std::expected<MediaManifestResponse, json::Error> deserialize_media_manifest_response(
    std::string_view text) {
  return json::from_text(text, kMediaManifestResponse);
}

std::expected<MemberOrganizationsResponse, json::Error> deserialize_member_organizations_response(
    std::string_view text) {
  return json::from_text(text, kMemberOrganizationsResponse);
}

// Emits one complete value, so the writer must stand where a value may come, such as after a key
// or inside an array.
void serialize_sync_question_upload(json::Writer& w, const SyncQuestionUpload& question) {
  json::write(w, kSyncQuestionUpload, question);
}

// Writes a key and its array but no braces around them, so the caller must have an object open and
// close it afterwards. Two questions give `"questions":[{...},{...}]`, and an empty span still
// gives `"questions":[]` instead of leaving the field out.
void serialize_sync_question_uploads(json::Writer& w,
                                     std::span<const SyncQuestionUpload> questions) {
  w.key("questions");
  w.begin_array();
  for (const SyncQuestionUpload& q : questions) json::write(w, kSyncQuestionUpload, q);
  w.end_array();
}

void serialize_qid_reason(json::Writer& w, const QidReason& item) {
  json::write(w, kQidReason, item);
}

// Needs an open object just like serialize_sync_question_uploads, and also writes its key when
// there are no items. Elements go through serialize_qid_reason, so a listed item looks the same as
// a single one.
void serialize_unreadable_field(json::Writer& w, std::span<const QidReason> items) {
  w.key("unreadable");
  w.begin_array();
  for (const QidReason& item : items) serialize_qid_reason(w, item);
  w.end_array();
}

// The nested `subjects` list is written along, because the shared descriptor names it.
void serialize_member_organization(json::Writer& w, const MemberOrganization& organization) {
  json::write(w, kMemberOrganization, organization);
}

void serialize_media_integrity_issue(json::Writer& w, const MediaIntegrityIssue& issue) {
  json::write(w, kMediaIntegrityIssue, issue);
}

}  // namespace kovrin::app
