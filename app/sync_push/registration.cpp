/*
 * Registers libraries with the synchronisation service and keeps in sync.db what later calls
 * compare against. There are two ways in: register_cloud_library reads the descriptor from disk
 * and opens the database itself, while ensure_library_registered works on the caller's metadata
 * and connection and sends a request when the stored signature differs. Both build the body with
 * registration_request. Both write the service's answer or the new signature after the request
 * succeeds, so a refused request leaves those values as they were.
 */
#include "app/sync_push/registration.hpp"

#include <utility>

#include "app/cloud_sync/sync_state_store.hpp"
#include "app/library/descriptor.hpp"
#include "app/sync_push/local_snapshot.hpp"
#include "base/text.hpp"

namespace kovrin::app {
namespace {

AppError io_error(std::string detail) {
  return command_error("E-CMD-IO", kSyncCommandKey, std::move(detail));
}

// "  数学 " gives "数学", and a string of blanks gives nullopt, so the service receives no empty
// subject or stage.
std::optional<std::string> trimmed_or_absent(std::string_view s) {
  const std::string_view t = trim(s);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

}  // namespace

AppError no_sync_uuid_error() {
  return command_error("E-CMD-SYNC-NO-UUID", kSyncCommandKey, std::string(kNoSyncUuidText));
}

// Subject and stage are trimmed as in the request body, so a change of outer blanks causes no new
// registration; the name counts as it stands. Changing this format would make stored signatures
// differ and register those libraries once more.
std::string library_meta_signature(const LibraryMeta& meta) {
  return sync_text_hash(meta.name + "|" + std::string(trim(meta.subject)) + "|" +
                        std::string(trim(meta.stage)));
}

RegisterLibraryRequest registration_request(const LibraryMeta& meta, std::string device_id,
                                            std::optional<std::string> organization_id,
                                            std::optional<std::string> subject_id) {
  RegisterLibraryRequest r;
  // Both callers in this file refuse a library without a uuid first, so the empty fallback is not
  // sent by them.
  r.library_id = meta.uuid.value_or("");
  r.legacy_id = meta.legacy_id;
  r.name = meta.name;
  r.subject = trimmed_or_absent(meta.subject);
  r.stage = trimmed_or_absent(meta.stage);
  r.device_id = std::move(device_id);
  r.organization_id = std::move(organization_id);
  r.subject_id = std::move(subject_id);
  return r;
}

std::expected<json::Value, AppError> list_organizations_reply(const SyncApiClient& client) {
  auto orgs = list_member_organizations(client);
  if (!orgs) return std::unexpected(std::move(orgs.error()));
  json::Array list;
  for (const MemberOrganization& o : *orgs) {
    // An organisation without subjects still gets an empty array.
    json::Array subjects;
    for (const OrganizationSubject& s : o.subjects)
      subjects.emplace_back(
          json::Object{{"subjectId", s.subject_id}, {"title", s.title}, {"code", s.code}});
    list.emplace_back(json::Object{{"organizationId", o.organization_id},
                                   {"name", o.name},
                                   {"isPersonal", o.is_personal},
                                   {"role", o.role},
                                   {"subjects", std::move(subjects)}});
  }
  return json::Value(json::Object{{"organizations", std::move(list)}});
}

std::expected<std::string, AppError> register_cloud_library(
    const SyncApiClient& client, const SyncDbHost& host, const std::filesystem::path& library_path,
    const std::optional<std::string>& organization_id,
    const std::optional<std::string>& subject_id) {
  // Checked before any reading or sending, because a binding needs both ids; giving neither is
  // allowed.
  if (organization_id.has_value() != subject_id.has_value())
    return std::unexpected(command_error("E-CMD-SYNC-INVALID-INPUT", kSyncCommandKey,
                                         "organizationId 与 subjectId 必须同时提交"));
  auto meta = library::read_library(library_path);
  if (!meta) return std::unexpected(io_error(meta.error().message));
  if (!meta->uuid) return std::unexpected(no_sync_uuid_error());
  auto device = host.device_id();
  if (!device) return std::unexpected(std::move(device.error()));
  auto reply = register_sync_library(
      client, registration_request(*meta, *device, organization_id, subject_id));
  if (!reply) return std::unexpected(std::move(reply.error()));
  // Opened after the service accepted: a library refused as another account's leaves no database
  // file behind.
  auto db = open_sync_db(host, *meta->uuid);
  if (!db) return std::unexpected(std::move(db.error()));
  if (auto w = sync_meta_set(*db, kLibraryUuidKey, reply->library_id); !w)
    return std::unexpected(io_error(std::move(w.error())));
  // Ids in the reply win over the caller's, so a caller who passes none still gets a binding if
  // the service names both.
  const std::optional<std::string> org =
      reply->organization_id ? reply->organization_id : organization_id;
  const std::optional<std::string> subject = reply->subject_id ? reply->subject_id : subject_id;
  if (org && subject) {
    // A database already bound to another organisation or subject refuses here and keeps its
    // binding. The library id written above stays recorded.
    if (auto b = bind_knowledge_graph(*db, *org, *subject); !b)
      return std::unexpected(
          command_error("E-CMD-SYNC-SCOPE-CONFLICT", kSyncCommandKey, std::move(b.error())));
  }
  return reply->library_id;
}

std::expected<void, AppError> ensure_library_registered(const SyncApiClient& client,
                                                        const LibraryMeta& meta, Connection& db) {
  const std::string sig = library_meta_signature(meta);
  auto stored = sync_meta_get(db, kLibMetaSigKey);
  if (!stored) return std::unexpected(io_error(std::move(stored.error())));
  // An unchanged library ends here without a request. No stored signature counts as a difference,
  // so the first push registers.
  if (*stored && **stored == sig) return {};
  if (!meta.uuid) return std::unexpected(no_sync_uuid_error());
  auto binding = graph_binding_get(db);
  if (!binding) return std::unexpected(io_error(std::move(binding.error())));
  auto device = sync_meta_get(db, "device_id");
  if (!device) return std::unexpected(io_error(std::move(device.error())));
  std::optional<std::string> org;
  std::optional<std::string> subject;
  // The stored binding is sent along; without one both ids stay absent.
  if (*binding) {
    org = (*binding)->organization_id;
    subject = (*binding)->subject_id;
  }
  auto reply = register_sync_library(
      client, registration_request(meta, device->value_or(""), std::move(org), std::move(subject)));
  if (!reply) return std::unexpected(std::move(reply.error()));
  // Stored last, so that after a failed request the next push finds the difference again and
  // retries.
  if (auto w = sync_meta_set(db, kLibMetaSigKey, sig); !w)
    return std::unexpected(io_error(std::move(w.error())));
  return {};
}

}  // namespace kovrin::app
