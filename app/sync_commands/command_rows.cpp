/*
 * Describes the sync commands to the command registry: each row joins a name, the arguments, where
 * the command runs, its handler, the shape of the reply and the error codes it may fail with. The
 * shapes are constant tables built from the inside out, a field list and then the type made of it,
 * which larger shapes point to. The handlers decide nothing themselves; they pass their arguments
 * to the sync modules together with the database host, the API client or a run context.
 */
#include "app/sync_commands/command_rows.hpp"

#include <optional>
#include <string>
#include <vector>

#include "app/cloud_sync/sync_db.hpp"
#include "app/sync_commands/sync_runs.hpp"
#include "app/sync_commands/sync_status.hpp"
#include "app/sync_media/media_push.hpp"
#include "app/sync_pull/pull.hpp"
#include "app/sync_pull/pull_report.hpp"
#include "app/sync_push/registration.hpp"
#include "base/json/reader.hpp"
#include "base/json/writer.hpp"

namespace kovrin::app {
namespace {

using S = std::string;
using OptS = std::optional<std::string>;
using U64 = std::uint64_t;

constexpr json::FieldDesc kQidReasonFields[] = {
    shape_field("localQid", contract_type<S>),
    shape_field("reason", contract_type<S>),
};
// Shared by the status, confirmation, pull and push shapes. Its address is a template argument of
// kListOf, which requires an object with static storage, so it has to stay a constant at namespace
// scope.
constexpr json::TypeDesc kQidReason = shape("QidReason", kQidReasonFields);

// `pendingDeletions` lists plain strings, while `unreadable` pairs each id with a reason.
// `lastSyncedAt` is the one value here that may be absent.
constexpr json::FieldDesc kStatusFields[] = {
    shape_field("libraryUuid", contract_type<S>),
    shape_field("registered", contract_type<bool>),
    shape_field("syncedCount", contract_type<U64>),
    shape_field("pendingCount", contract_type<U64>),
    shape_field("pendingDeletions", contract_type<std::vector<S>>),
    shape_field("lastSyncedAt", contract_type<std::optional<std::int64_t>>),
    shape_field("unreadable", &kListOf<&kQidReason>),
};
constexpr json::TypeDesc kCloudSyncStatus = shape("CloudSyncStatus", kStatusFields);

// The innermost of three levels: subjects lie in an organization, organizations in the reply. Each
// level must be defined before the one that points to it.
constexpr json::FieldDesc kSubjectFields[] = {
    shape_field("subjectId", contract_type<S>),
    shape_field("title", contract_type<S>),
    shape_field("code", contract_type<S>),
};
constexpr json::TypeDesc kSubject = shape("OrganizationSubject", kSubjectFields);
constexpr json::FieldDesc kOrganizationFields[] = {
    shape_field("organizationId", contract_type<S>), shape_field("name", contract_type<S>),
    shape_field("isPersonal", contract_type<bool>),  shape_field("role", contract_type<S>),
    shape_field("subjects", &kListOf<&kSubject>),
};
constexpr json::TypeDesc kOrganization = shape("MemberOrganization", kOrganizationFields);
// The list is wrapped in an object with a single field, so the reply itself is an object and not a
// bare array.
constexpr json::FieldDesc kOrganizationsFields[] = {
    shape_field("organizations", &kListOf<&kOrganization>),
};
constexpr json::TypeDesc kOrganizations = shape("MemberOrganizations", kOrganizationsFields);

// A refusal is part of a normal reply, as a flag and a count, beside the failures listed one by
// one; the command's row declares no error code for it.
constexpr json::FieldDesc kConfirmFields[] = {
    shape_field("confirmed", contract_type<U64>),
    shape_field("failed", &kListOf<&kQidReason>),
    shape_field("refused", contract_type<bool>),
    shape_field("refusedCount", contract_type<U64>),
};
constexpr json::TypeDesc kConfirmDeletionsReport = shape("ConfirmDeletionsReport", kConfirmFields);

// The sync benchmark looks up `pulledNew`, `pulledUpdated` and `unreadable` by these names in the
// reply of the pull run, so a name changed here has to change there too.
constexpr json::FieldDesc kPullReportFields[] = {
    shape_field("pulledNew", contract_type<U64>),
    shape_field("pulledUpdated", contract_type<U64>),
    shape_field("mediaHydrated", contract_type<U64>),
    shape_field("mediaFailed", contract_type<U64>),
    shape_field("deletedLocal", contract_type<U64>),
    shape_field("mergedWritten", contract_type<U64>),
    shape_field("conflictsWritten", contract_type<U64>),
    shape_field("skippedConflict", contract_type<U64>),
    shape_field("renamed", contract_type<U64>),
    shape_field("unreadable", &kListOf<&kQidReason>),
};
constexpr json::TypeDesc kSyncPullReport = shape("SyncPullReport", kPullReportFields);

// `rev` is signed, unlike the counters around it.
constexpr json::FieldDesc kPushReportFields[] = {
    shape_field("pushed", contract_type<U64>),
    shape_field("created", contract_type<U64>),
    shape_field("updated", contract_type<U64>),
    shape_field("skipped", contract_type<U64>),
    shape_field("skippedWriteback", contract_type<U64>),
    shape_field("rebuiltFromManifest", contract_type<U64>),
    shape_field("unreadable", &kListOf<&kQidReason>),
    shape_field("hashMismatch", contract_type<U64>),
    shape_field("deletedPushed", contract_type<U64>),
    shape_field("rev", contract_type<std::int64_t>),
    shape_field("bundled", contract_type<U64>),
    shape_field("partialRejected", contract_type<U64>),
};
constexpr json::TypeDesc kPushReport = shape("PushReport", kPushReportFields);
constexpr json::FieldDesc kMediaIssueFields[] = {
    shape_field("hash", contract_type<S>),
    shape_field("filename", contract_type<S>),
    shape_field("reason", contract_type<S>),
};
constexpr json::TypeDesc kMediaIssue = shape("MediaIntegrityIssue", kMediaIssueFields);
// `error` is optional text inside the report, so trouble with the media can be told in a reply
// that still carries the figures of the push.
constexpr json::FieldDesc kMediaReportFields[] = {
    shape_field("uploaded", contract_type<U64>),
    shape_field("deduped", contract_type<U64>),
    shape_field("refsRegistered", contract_type<U64>),
    shape_field("failed", &kListOf<&kMediaIssue>),
    shape_field("error", contract_type<OptS>),
};
constexpr json::TypeDesc kMediaPushReport = shape("MediaPushReport", kMediaReportFields);
constexpr json::FieldDesc kSyncPushReportFields[] = {
    shape_field("push", &kPushReport),
    shape_field("media", &kMediaPushReport),
};
constexpr json::TypeDesc kSyncPushReport = shape("SyncPushReport", kSyncPushReportFields);

// A macro because it expands to bare literals separated by commas, which can stand in the middle
// of a Fails{...} list. Four rows use it, so a code added here is declared for registration,
// organization list, pull and push at once.
#define KOVRIN_SYNC_SERVICE_CODES                                                     \
  "E-EXT-SYNC-UNAUTHORIZED", "E-EXT-SYNC-LIBRARY-TAKEN", "E-EXT-SYNC-CLIENT-TOO-OLD", \
      "E-EXT-SYNC-RESOURCE-UNREGISTERED", "E-EXT-SYNC-HTTP"

// Built anew for each command. The client is handed over as a callable, so it is made when the run
// asks for it and not when the context is built; the benchmark fills the same structure with a
// client for its fake cloud.
SyncRunContext run_context() {
  return {system_sync_db_host(), [] { return sync_api_client(); }, &pull_report_work,
          &media_push_report_work};
}

}  // namespace

// The only row here that runs on the main thread. Its handler gets no API client, and accordingly
// none of the service codes are declared.
void register_sync_status_command(CommandRegistry& r) {
  r.add(command<Arg<"libraryPath", S>>(
      "cloud_sync_status", Runs::main_thread,
      [](S library_path) { return cloud_sync_status(system_sync_db_host(), library_path); },
      Returns{&kCloudSyncStatus},
      Fails{"E-CMD-SYNC-NO-UUID", "E-CMD-DEVICE-UNSUPPORTED", "E-CMD-IO"}));
}

void register_sync_run_commands(CommandRegistry& r) {
  // The handler's parameters follow the order of the argument list, and the two Opt arguments
  // arrive as std::optional.
  r.add(command<Arg<"libraryPath", S>, Opt<"organizationId", S>, Opt<"subjectId", S>>(
      "cloud_sync_register_library", Runs::async_task,
      [](S library_path, OptS organization_id, OptS subject_id) {
        // Both optionals are passed on as they came, so a call that gives only one of them is left
        // to the called function to judge. The reply is a plain string, with no shape of its own.
        return register_cloud_library(sync_api_client(), system_sync_db_host(), library_path,
                                      organization_id, subject_id);
      },
      Returns{contract_type<S>},
      Fails{"E-CMD-SYNC-INVALID-INPUT", "E-CMD-SYNC-SCOPE-CONFLICT", "E-CMD-SYNC-NO-UUID",
            "E-CMD-DEVICE-UNSUPPORTED", KOVRIN_SYNC_SERVICE_CODES, "E-CMD-IO"}));
  // Takes no library, so only service codes are declared and none of the E-CMD ones.
  r.add(command<>(
      "cloud_sync_list_organizations", Runs::async_task,
      [] { return list_organizations_reply(sync_api_client()); }, Returns{&kOrganizations},
      Fails{KOVRIN_SYNC_SERVICE_CODES}));
  // Declares two codes more than the push, E-CMD-SYNC-PATH-EXISTS and E-CMD-SYNC-INVALID-ID.
  // E-CMD-SYNC-IN-PROGRESS is common to the three commands that go through run_context().
  r.add(command<Arg<"libraryPath", S>>(
      "cloud_sync_pull", Runs::async_task,
      [](S library_path) { return run_cloud_sync_pull(run_context(), library_path); },
      Returns{&kSyncPullReport},
      Fails{"E-CMD-SYNC-IN-PROGRESS", "E-CMD-SYNC-NO-UUID", "E-CMD-SYNC-PATH-EXISTS",
            "E-CMD-SYNC-INVALID-ID", "E-CMD-SYNC-DUPLICATE-ID", "E-CMD-SYNC-INVALID-INPUT",
            KOVRIN_SYNC_SERVICE_CODES, "E-CMD-IO"}));
  r.add(command<Arg<"libraryPath", S>>(
      "cloud_sync_push", Runs::async_task,
      [](S library_path) { return run_cloud_sync_push(run_context(), library_path); },
      Returns{&kSyncPushReport},
      Fails{"E-CMD-SYNC-IN-PROGRESS", "E-CMD-SYNC-NO-UUID", "E-CMD-SYNC-DUPLICATE-ID",
            "E-CMD-SYNC-INVALID-INPUT", KOVRIN_SYNC_SERVICE_CODES, "E-CMD-IO"}));
  // Uses the same run context as pull and push, but declares no service codes: its failures are a
  // run in progress, a missing uuid or I/O.
  r.add(command<Arg<"libraryPath", S>, Arg<"localQids", std::vector<S>>>(
      "cloud_sync_confirm_deletions", Runs::async_task,
      [](S library_path, std::vector<S> local_qids) {
        return run_cloud_sync_confirm_deletions(run_context(), library_path, local_qids);
      },
      Returns{&kConfirmDeletionsReport},
      Fails{"E-CMD-SYNC-IN-PROGRESS", "E-CMD-SYNC-NO-UUID", "E-CMD-IO"}));
}

}  // namespace kovrin::app
