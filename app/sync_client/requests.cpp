#include "app/sync_client/requests.hpp"

#include <fmt/format.h>

#include <limits>

#include "app/cloud_sync/sync_db.hpp"
#include "base/json/codec.hpp"
#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "base/text.hpp"

namespace kovrin::app {
namespace {

using json::field;

// The service's replies are objects, whatever the record codec would also read.
constexpr json::RecordOptions kServiceReply{.objects_only = true};

constexpr json::FieldDesc kRegisterFields[] = {
    field<&RegisterLibraryResponse::library_id>("libraryId"),
    field<&RegisterLibraryResponse::name>("name"),
    field<&RegisterLibraryResponse::rev>("rev"),
    field<&RegisterLibraryResponse::organization_id>("organizationId"),
    field<&RegisterLibraryResponse::subject_id>("subjectId"),
};
constexpr auto kRegister = json::record<RegisterLibraryResponse>("RegisterLibraryResponse",
                                                                 kRegisterFields, kServiceReply);

constexpr json::FieldDesc kBundleFields[] = {
    field<&BundleResponse::rev>("rev"),
    field<&BundleResponse::accepted>("accepted"),
};
constexpr auto kBundle =
    json::record<BundleResponse>("BundleResponse", kBundleFields, kServiceReply);

constexpr json::FieldDesc kExistsFields[] = {
    field<&MediaExistsResponse::missing>("missing"),
    field<&MediaExistsResponse::cos_key_template>("cosKeyTemplate"),
};
constexpr auto kExists =
    json::record<MediaExistsResponse>("MediaExistsResponse", kExistsFields, kServiceReply);

constexpr json::FieldDesc kRefsFields[] = {
    field<&MediaRefsResponse::accepted>("accepted"),
    field<&MediaRefsResponse::object_created>("objectCreated"),
    field<&MediaRefsResponse::rejected>("rejected", {.has_default = true}),
    field<&MediaRefsResponse::deferred>("deferred", {.has_default = true}),
    field<&MediaRefsResponse::orphan_hashes>("orphanHashes", {.has_default = true}),
};
constexpr auto kRefs =
    json::record<MediaRefsResponse>("MediaRefsResponse", kRefsFields, kServiceReply);

constexpr std::string_view kApi = "/api/sync/";

void optional_text(json::Writer& w, std::string_view key, const std::optional<std::string>& v) {
  w.key(key);
  if (v)
    w.string(*v);
  else
    w.null();
}

void text_list(json::Writer& w, std::string_view key, const std::vector<std::string>& items) {
  w.key(key);
  w.begin_array();
  for (const std::string& s : items) w.string(s);
  w.end_array();
}

// The body's text; a writer failure (a number without JSON form in `meta`) is the caller's
// transport failure.
std::expected<std::string, std::string> pretty(const std::function<void(json::Writer&)>& fill) {
  std::string out;
  json::Writer w(out, json::Layout::pretty);
  w.begin_object();
  fill(w);
  w.end_object();
  if (auto done = w.finish(); !done) return std::unexpected(done.error().message);
  return out;
}

std::string body_or_empty(const std::expected<std::string, std::string>& b) {
  return b ? *b : std::string();
}

template <class T>
std::expected<T, AppError> post_json(const SyncApiClient& client, const std::string& path,
                                     std::string_view label, std::string_view reply_label,
                                     const std::expected<std::string, std::string>& body,
                                     long time_limit,
                                     std::expected<T, json::Error> (*reader)(std::string_view)) {
  if (!body)
    return std::unexpected(sync_external_error("E-EXT-SYNC-HTTP", std::nullopt, true,
                                               fmt::format("{}：{}", label, body.error())));
  return sync_json_call<T>(client, "POST", client.base + path, label, reply_label, *body,
                           time_limit, reader);
}

AppError line_error(std::size_t line, std::string_view reason) {
  return sync_external_error("E-EXT-SYNC-HTTP", std::nullopt, false,
                             fmt::format("对账清单第 {} 行解析失败：{}", line, reason));
}

AppError header_error(std::string_view reason) {
  return sync_external_error("E-EXT-SYNC-HTTP", std::nullopt, false,
                             fmt::format("x-sync-next-cursor 解析失败：{}", reason));
}

// The last member named `key`: a repeated key in one manifest line counts by its last value.
const json::Value* last_member(const json::Value& object, std::string_view key) {
  const json::Value* found = nullptr;
  for (const json::Member& m : object.as_object())
    if (m.key == key) found = &m.value;
  return found;
}

std::string compact(const json::Value& v) {
  std::string out;
  json::Writer w(out);
  w.value(v);
  return out;
}

std::string kind_name(const json::Value& v) {
  switch (v.kind()) {
    case json::ValueKind::null:
      return "null";
    case json::ValueKind::boolean:
      return "a boolean";
    case json::ValueKind::integer:
    case json::ValueKind::unsigned_integer:
      return "an integer";
    case json::ValueKind::floating:
      return "a floating point number";
    case json::ValueKind::string:
      return "a string";
    case json::ValueKind::array:
      return "an array";
    case json::ValueKind::object:
      return "an object";
  }
  return "a value";
}

std::expected<ManifestEntry, std::string> read_manifest_entry(const json::Value& o) {
  ManifestEntry e;
  for (std::string_view key : {"localQid", "sourceHash"}) {
    const json::Value* v = last_member(o, key);
    if (v == nullptr) return std::unexpected(fmt::format("missing field `{}`", key));
    if (!v->is_string())
      return std::unexpected(
          fmt::format("invalid type for field `{}`: {}, expected a string", key, kind_name(*v)));
    (key == "localQid" ? e.local_qid : e.source_hash) = v->as_string();
  }
  const json::Value* rev = last_member(o, "rev");
  if (rev == nullptr) return std::unexpected(std::string("missing field `rev`"));
  if (rev->kind() == json::ValueKind::integer) {
    e.rev = rev->as_int();
  } else if (rev->kind() == json::ValueKind::unsigned_integer &&
             rev->as_uint() <=
                 static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    e.rev = static_cast<std::int64_t>(rev->as_uint());
  } else if (rev->kind() == json::ValueKind::unsigned_integer) {
    return std::unexpected(
        fmt::format("invalid value for field `rev`: integer `{}`, expected i64", rev->as_uint()));
  } else {
    return std::unexpected(
        fmt::format("invalid type for field `rev`: {}, expected i64", kind_name(*rev)));
  }
  return e;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view v) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '%' && i + 2 < v.size() && hex_digit(v[i + 1]) >= 0 && hex_digit(v[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_digit(v[i + 1]) * 16 + hex_digit(v[i + 2])));
      i += 2;
    } else {
      out.push_back(v[i]);
    }
  }
  return out;
}

// The index of the first byte that does not begin a valid UTF-8 sequence.
std::size_t first_invalid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t n = utf8_sequence_length(static_cast<unsigned char>(s[i]));
    if (n == 0 || i + n > s.size() || !is_valid_utf8(s.substr(i, n))) return i;
    i += n;
  }
  return s.size();
}

}  // namespace

std::expected<std::string, AppError> sync_library_path(std::string_view uuid,
                                                       std::string_view rest) {
  auto canonical = canonical_library_uuid(uuid);
  if (!canonical) return std::unexpected(sync_uuid_error(uuid));
  return std::string(kApi) + *canonical + std::string(rest);
}

std::string register_library_body(const RegisterLibraryRequest& r) {
  return body_or_empty(pretty([&](json::Writer& w) {
    w.key("libraryId");
    w.string(canonical_library_uuid(r.library_id).value_or(r.library_id));
    optional_text(w, "legacyId", r.legacy_id);
    w.key("name");
    w.string(r.name);
    optional_text(w, "subject", r.subject);
    optional_text(w, "stage", r.stage);
    w.key("deviceId");
    w.string(r.device_id);
    if (r.organization_id) {
      w.key("organizationId");
      w.string(*r.organization_id);
    }
    if (r.subject_id) {
      w.key("subjectId");
      w.string(*r.subject_id);
    }
  }));
}

namespace {
std::expected<std::string, std::string> push_body(const PushRequest& r) {
  return pretty([&](json::Writer& w) {
    w.key("deviceId");
    w.string(r.device_id);
    serialize_sync_question_uploads(w, r.questions);
  });
}
}  // namespace

std::string push_request_body(const PushRequest& r) { return body_or_empty(push_body(r)); }

std::string delete_request_body(const DeleteQuestionsRequest& r) {
  return body_or_empty(pretty([&](json::Writer& w) {
    w.key("deviceId");
    w.string(r.device_id);
    text_list(w, "localQids", r.local_qids);
  }));
}

std::string media_exists_body(const std::vector<std::string>& hashes) {
  return body_or_empty(pretty([&](json::Writer& w) { text_list(w, "hashes", hashes); }));
}

std::string media_manifest_body(const std::vector<std::string>& ids) {
  return body_or_empty(pretty([&](json::Writer& w) { text_list(w, "questionIds", ids); }));
}

std::string media_refs_body(const MediaRefsRequest& r) {
  return body_or_empty(pretty([&](json::Writer& w) {
    if (r.replace_question_ids) text_list(w, "replaceQuestionIds", *r.replace_question_ids);
    w.key("refs");
    w.begin_array();
    for (const MediaRefEntry& e : r.refs) {
      w.begin_object();
      w.key("questionId");
      w.string(e.question_id);
      w.key("filename");
      w.string(e.filename);
      w.key("hash");
      w.string(e.hash);
      w.key("ext");
      w.string(e.ext);
      w.key("size");
      w.unsigned_integer(e.size);
      w.key("mime");
      w.string(e.mime);
      w.key("placement");
      w.string(e.placement == MediaPlacement::shared ? "shared" : "entity");
      w.end_object();
    }
    w.end_array();
  }));
}

std::expected<RegisterLibraryResponse, json::Error> deserialize_register_library_response(
    std::string_view text) {
  return json::from_text(text, kRegister);
}
std::expected<BundleResponse, json::Error> deserialize_bundle_response(std::string_view text) {
  return json::from_text(text, kBundle);
}
std::expected<MediaExistsResponse, json::Error> deserialize_media_exists_response(
    std::string_view text) {
  return json::from_text(text, kExists);
}
std::expected<MediaRefsResponse, json::Error> deserialize_media_refs_response(
    std::string_view text) {
  return json::from_text(text, kRefs);
}

std::expected<ManifestPage, AppError> parse_manifest_page(
    std::string_view body, const std::optional<std::string>& header) {
  ManifestPage page;
  bool after_end = false;
  std::optional<std::string> end_cursor;
  std::size_t number = 0;
  std::size_t start = 0;
  while (start < body.size()) {
    std::size_t end = body.find('\n', start);
    std::string_view line =
        body.substr(start, end == std::string_view::npos ? body.size() - start : end - start);
    start = end == std::string_view::npos ? body.size() : end + 1;
    if (!line.empty() && line.back() == '\r' && end != std::string_view::npos)
      line.remove_suffix(1);
    ++number;
    if (trim(line).empty()) continue;
    auto v = json::parse(line);
    if (!v) return std::unexpected(line_error(number, v.error().text()));
    if (!v->is_object()) return std::unexpected(line_error(number, "必须是 JSON 对象"));
    if (const json::Value* type = last_member(*v, "type")) {
      if (!type->is_string() || type->as_string() != "page_end")
        return std::unexpected(line_error(number, "未知控制行类型：" + compact(*type)));
      if (after_end) return std::unexpected(line_error(number, "重复的 page_end 控制行"));
      const json::Value* next = last_member(*v, "nextCursor");
      if (next == nullptr) return std::unexpected(line_error(number, "page_end 缺少 nextCursor"));
      if (next->is_string())
        end_cursor = next->as_string();
      else if (!next->is_null())
        return std::unexpected(
            line_error(number, "nextCursor 必须是字符串或 null，实际为 " + compact(*next)));
      after_end = true;
      continue;
    }
    if (after_end)
      return std::unexpected(line_error(number, "page_end 后不允许出现 manifest entry"));
    auto entry = read_manifest_entry(*v);
    if (!entry) return std::unexpected(line_error(number, entry.error()));
    page.entries.push_back(std::move(*entry));
  }
  if (after_end) {
    page.next_cursor = std::move(end_cursor);
  } else if (header) {
    std::string decoded = percent_decode(*header);
    const std::size_t bad = first_invalid_utf8(decoded);
    if (bad != decoded.size())
      return std::unexpected(
          header_error(fmt::format("invalid utf-8 sequence from index {}", bad)));
    page.next_cursor = std::move(decoded);
  }
  return page;
}

std::expected<void, AppError> manifest_cursor_advanced(const std::optional<std::string>& previous,
                                                       const std::string& next) {
  if (!previous || *previous < next) return {};
  std::string quoted;
  json::Writer w(quoted);
  w.string(next);
  return std::unexpected(
      command_error("E-CMD-IO", "errors.cloudSync.command",
                    fmt::format("对账清单游标未前进（{}），中止以避免死循环", quoted)));
}

std::expected<void, AppError> changes_cursor_advanced(std::int64_t since_rev,
                                                      const std::optional<std::string>& since_id,
                                                      const NextCursor& next) {
  if (next.since_rev > since_rev) return {};
  if (next.since_rev == since_rev && (!since_id || *since_id < next.since_id)) return {};
  std::string quoted;
  json::Writer w(quoted);
  w.string(next.since_id);
  return std::unexpected(command_error(
      "E-CMD-IO", "errors.cloudSync.command",
      fmt::format("增量变更游标未前进（{}，{}），中止以避免死循环", next.since_rev, quoted)));
}

std::expected<RegisterLibraryResponse, AppError> register_sync_library(
    const SyncApiClient& client, RegisterLibraryRequest request) {
  if (!canonical_library_uuid(request.library_id))
    return std::unexpected(sync_uuid_error(request.library_id));
  return post_json<RegisterLibraryResponse>(client, "/api/sync/libraries", "注册题库请求失败",
                                            "注册题库", register_library_body(request), 30,
                                            &deserialize_register_library_response);
}

std::expected<std::vector<MemberOrganization>, AppError> list_member_organizations(
    const SyncApiClient& client) {
  auto r = sync_json_call<MemberOrganizationsResponse>(
      client, "GET", client.base + "/api/sync/organizations", "查询成员组织失败", "成员组织", {},
      30, &deserialize_member_organizations_response);
  if (!r) return std::unexpected(std::move(r.error()));
  return std::move(r->organizations);
}

std::expected<ChangesPage, AppError> fetch_sync_changes(
    const SyncApiClient& client, std::string_view library_uuid, std::int64_t since_rev,
    const std::optional<std::string>& since_id) {
  auto path = sync_library_path(library_uuid, fmt::format("/changes?sinceRev={}", since_rev));
  if (!path) return std::unexpected(std::move(path.error()));
  if (since_id) *path += "&sinceId=" + sync_query_escape(*since_id);
  return sync_json_call<ChangesPage>(client, "GET", client.base + *path, "拉取增量变更失败",
                                     "增量变更", {}, 30, &deserialize_changes_page);
}

std::expected<ChangeFeedPosition, AppError> read_change_feed(
    const SyncApiClient& client, std::string_view library_uuid, std::int64_t since_rev,
    const std::function<std::expected<void, AppError>(const std::vector<ChangeEntry>&)>& on_page) {
  ChangeFeedPosition at;
  at.since_rev = since_rev;
  while (true) {
    auto page = fetch_sync_changes(client, library_uuid, at.since_rev, at.since_id);
    if (!page) return std::unexpected(std::move(page.error()));
    if (auto r = on_page(page->changes); !r) return std::unexpected(std::move(r.error()));
    if (!page->next_cursor) return at;
    // A feed that says more follow from a position not past this one would loop for ever.
    if (page->has_more)
      if (auto ok = changes_cursor_advanced(at.since_rev, at.since_id, *page->next_cursor); !ok)
        return std::unexpected(std::move(ok.error()));
    at.since_rev = page->next_cursor->since_rev;
    at.since_id = page->next_cursor->since_id;
    at.moved = true;
    if (!page->has_more) return at;
  }
}

std::expected<ManifestPage, AppError> fetch_sync_manifest(
    const SyncApiClient& client, std::string_view library_uuid,
    const std::optional<std::string>& cursor) {
  auto path = sync_library_path(library_uuid, "/manifest");
  if (!path) return std::unexpected(std::move(path.error()));
  if (cursor) *path += "?cursor=" + sync_query_escape(*cursor);
  auto reply = send_sync_get(client, client.base + *path, "拉取对账清单失败");
  if (!reply) return std::unexpected(std::move(reply.error()));
  // An empty value counts as absent.
  const std::string raw = raw_header_value(*reply, "x-sync-next-cursor").value_or("");
  for (unsigned char c : raw)
    if (c != '\t' && (c < 0x20 || c > 0x7e))
      return std::unexpected(header_error("header value is not visible ASCII text"));
  const std::optional<std::string> header =
      raw.empty() ? std::nullopt : std::optional<std::string>(raw);
  // A page cut at the cap could end just after a line feed and look whole; the body reader
  // refuses it, so lost entries never vanish from reconciliation without a word.
  auto text = read_sync_reply_body(*reply);
  if (!text) return std::unexpected(std::move(text.error()));
  if (reply->status < 200 || reply->status > 299)
    return std::unexpected(map_sync_http_status(reply->status, std::move(*text)));
  return parse_manifest_page(*text, header);
}

std::expected<PushResponse, AppError> push_sync_changes(const SyncApiClient& client,
                                                        std::string_view library_uuid,
                                                        const PushRequest& request) {
  auto path = sync_library_path(library_uuid, "/push");
  if (!path) return std::unexpected(std::move(path.error()));
  return post_json<PushResponse>(client, *path, "推送请求失败", "推送", push_body(request), 30,
                                 &deserialize_push_response);
}

std::expected<BundleResponse, AppError> upload_library_bundle(const SyncApiClient& client,
                                                              std::string_view library_uuid,
                                                              const PushRequest& request) {
  auto path = sync_library_path(library_uuid, "/bundle");
  if (!path) return std::unexpected(std::move(path.error()));
  return post_json<BundleResponse>(client, *path, "整库包上传请求失败", "整库包上传",
                                   push_body(request), 30, &deserialize_bundle_response);
}

std::expected<DeleteQuestionsResponse, AppError> delete_cloud_questions(
    const SyncApiClient& client, std::string_view library_uuid,
    const DeleteQuestionsRequest& request) {
  auto path = sync_library_path(library_uuid, "/delete");
  if (!path) return std::unexpected(std::move(path.error()));
  return post_json<DeleteQuestionsResponse>(client, *path, "删除请求失败", "删除",
                                            delete_request_body(request), 30,
                                            &deserialize_delete_questions_response);
}

std::expected<MediaExistsResponse, AppError> query_media_exists(
    const SyncApiClient& client, std::string_view library_uuid,
    const std::vector<std::string>& hashes) {
  auto path = sync_library_path(library_uuid, "/media/exists");
  if (!path) return std::unexpected(std::move(path.error()));
  return post_json<MediaExistsResponse>(client, *path, "媒体去重查询失败", "媒体去重",
                                        media_exists_body(hashes), 30,
                                        &deserialize_media_exists_response);
}

std::expected<std::vector<MediaManifestEntry>, AppError> fetch_media_manifest(
    const SyncApiClient& client, std::string_view library_uuid,
    const std::vector<std::string>& question_ids) {
  auto path = sync_library_path(library_uuid, "/media/manifest");
  if (!path) return std::unexpected(std::move(path.error()));
  auto r = post_json<MediaManifestResponse>(client, *path, "媒体清单获取失败", "媒体清单",
                                            media_manifest_body(question_ids), 30,
                                            &deserialize_media_manifest_response);
  if (!r) return std::unexpected(std::move(r.error()));
  return std::move(r->refs);
}

std::expected<MediaRefsResponse, AppError> register_media_refs(const SyncApiClient& client,
                                                               std::string_view library_uuid,
                                                               const MediaRefsRequest& request) {
  auto path = sync_library_path(library_uuid, "/media/refs");
  if (!path) return std::unexpected(std::move(path.error()));
  return post_json<MediaRefsResponse>(client, *path, "媒体引用登记失败", "媒体引用登记",
                                      media_refs_body(request), 120,
                                      &deserialize_media_refs_response);
}

}  // namespace kovrin::app
