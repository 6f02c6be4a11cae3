/*
 * Creates, revokes and lists contributions at the sync backend on behalf of the signed-in user.
 * The three calls follow one order: read the access token, build the request, send it, then check
 * the reply and rename its snake_case members to the camelCase ones of the command's reply. A
 * missing token ends a call before anything is sent. Failures of the store and unreadable replies
 * get the internal code, while errors stated by the service are translated by one shared table.
 */
#include "app/account/contribution_client.hpp"

#include <limits>

#include "app/account/service_call.hpp"
#include "app/contribution/contribution_summary.hpp"
#include "base/hash.hpp"
#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "src/dedup.hpp"

namespace kovrin::app {
namespace {

constexpr std::string_view kKey = "errors.contribution";
constexpr std::string_view kInternal = "E-CONTRIB-INTERNAL";

// Built once on first use and handed out by reference, so it stays valid for every request. The
// function in it maps the service's own codes; an unlisted one, say "quota_exceeded", comes out as
// E-CONTRIB-INTERNAL, so callers never meet a code outside the declared set.
const ServiceCodes& contribution_codes() {
  static const ServiceCodes codes{kKey,
                                  kInternal,
                                  [](std::string_view code) -> std::string_view {
                                    if (code == "invalid_logto_token")
                                      return "E-CONTRIB-INVALID-LOGTO-TOKEN";
                                    if (code == "invalid_request")
                                      return "E-CONTRIB-INVALID-REQUEST";
                                    return kInternal;
                                  },
                                  {},
                                  {}};
  return codes;
}

AppError internal(std::string detail) { return command_error(kInternal, kKey, std::move(detail)); }

}  // namespace

// {"kind": "single", "contributionId": "c1"} gives Single with "c1"; {"kind": "all"} gives All,
// and a contributionId beside it is ignored. A missing kind, a kind that is not text and an
// unknown word are all refused, so a malformed target cannot turn into "all".
std::expected<RevokeTarget, std::string> read_revoke_target(const json::Value& value) {
  if (!value.is_object())
    return std::unexpected(
        std::string("invalid type: expected internally tagged enum RevokeTarget"));
  const json::Value* kind = value.find("kind");
  if (!kind) return std::unexpected(std::string("missing field `kind`"));
  if (kind->is_string() && kind->as_string() == "all") return RevokeTarget{RevokeTarget::All{}};
  if (kind->is_string() && kind->as_string() == "single") {
    auto id = service_json::string_of(value.find("contributionId"), "contributionId");
    if (!id) return std::unexpected(id.error());
    return RevokeTarget{RevokeTarget::Single{std::move(*id)}};
  }
  std::string got = kind->is_string() ? kind->as_string() : std::string("a non-string");
  return std::unexpected("unknown variant `" + got + "`, expected `single` or `all`");
}

// Keeps two cases apart: a store that cannot be read is an internal error, while a readable store
// without an entry means the user is not logged in.
std::expected<std::string, AppError> read_contribution_access_token(LoginSessionStore& session) {
  auto token = session.read_login_entry(kAccessEntry);
  if (!token) return std::unexpected(internal("read access token: " + token.error()));
  if (!*token)
    return std::unexpected(
        command_error("E-CONTRIB-NOT-LOGGED-IN", kKey, "尚未登录（keychain 无 access token）"));
  return std::move(**token);
}

// Hashes the normalised text, so two bodies that normalise alike get the same hash. FNV-1a is not
// a cryptographic hash: equal values suggest a duplicate but do not prove one.
std::string contribution_question_hash(std::string_view body) {
  return fnv1a64_hex(normalize_dedup_text(body));
}

std::expected<json::Value, AppError> contribution_create(LoginSessionStore& session,
                                                         const std::string& backend_base,
                                                         const json::Value& content) {
  auto token = read_contribution_access_token(session);
  if (!token) return std::unexpected(std::move(token.error()));
  // find is called on an object only; any other content leaves the pointer null and is refused
  // below, before a request is made.
  const json::Value* body = content.is_object() ? content.find("body") : nullptr;
  if (!body || !body->is_string())
    return std::unexpected(
        command_error("E-CONTRIB-INVALID-REQUEST", kKey, "content.body 缺失或不是字符串"));
  // The content goes up whole but the hash covers `body` alone, so a change to another member
  // leaves question_hash as it was.
  const json::Value upload = json::Object{
      {"content", content}, {"question_hash", contribution_question_hash(body->as_string())}};
  auto reply = send_service_request(backend_base, "POST", "/contributions", 30, *token, upload,
                                    contribution_codes());
  if (!reply) return std::unexpected(std::move(reply.error()));
  // Run on the spot, so that each check can return plain text and the prefix is added in one place
  // below. The indexes into m follow the order of the names passed to members; reorder one and the
  // other has to follow.
  auto read = [&]() -> std::expected<json::Value, std::string> {
    using namespace service_json;
    auto m = members(*reply, {"contribution_id", "r2_key", "created"}, "ServerCreateResponse");
    if (!m) return std::unexpected(m.error());
    auto id_text = string_of((*m)[0], "contribution_id");
    if (!id_text) return std::unexpected(id_text.error());
    auto r2 = string_of((*m)[1], "r2_key");
    if (!r2) return std::unexpected(r2.error());
    auto created = bool_of((*m)[2], "created");
    if (!created) return std::unexpected(created.error());
    return json::Object{{"contributionId", *id_text}, {"r2Key", *r2}, {"created", *created}};
  }();
  if (!read) return std::unexpected(internal("解析创建响应失败：" + read.error()));
  return std::move(*read);
}

std::expected<json::Value, AppError> contribution_revoke(LoginSessionStore& session,
                                                         const std::string& backend_base,
                                                         const RevokeTarget& target) {
  auto token = read_contribution_access_token(session);
  if (!token) return std::unexpected(std::move(token.error()));
  json::Object body;
  // The body holds exactly one of the two members: {"contribution_id": "c1"} for a single target,
  // {"revoke_all": true} otherwise.
  if (const auto* single = std::get_if<RevokeTarget::Single>(&target.value))
    body.push_back(json::Member{"contribution_id", single->contribution_id});
  else
    body.push_back(json::Member{"revoke_all", true});
  auto reply = send_service_request(backend_base, "POST", "/contributions/revoke", 15, *token,
                                    json::Value(std::move(body)), contribution_codes());
  if (!reply) return std::unexpected(std::move(reply.error()));
  auto revoked = [&]() -> std::expected<std::uint64_t, std::string> {
    auto m = service_json::members(*reply, {"revoked"}, "RevokePayload");
    if (!m) return std::unexpected(m.error());
    return service_json::uint_of((*m)[0], "revoked", std::numeric_limits<std::uint64_t>::max());
  }();
  if (!revoked) return std::unexpected(internal("解析撤销响应失败：" + revoked.error()));
  return json::Value(json::Object{{"revoked", *revoked}});
}

std::expected<json::Value, AppError> contribution_list(LoginSessionStore& session,
                                                       const std::string& backend_base) {
  auto token = read_contribution_access_token(session);
  if (!token) return std::unexpected(std::move(token.error()));
  auto reply = send_service_request(backend_base, "GET", "/contributions", 15, *token, std::nullopt,
                                    contribution_codes());
  if (!reply) return std::unexpected(std::move(reply.error()));
  auto read = [&]() -> std::expected<json::Value, std::string> {
    using namespace service_json;
    auto m = members(*reply, {"contributions", "active_count"}, "ServerListResponse");
    if (!m) return std::unexpected(m.error());
    // Must come before the next line, which dereferences this pointer.
    if (!(*m)[0]) return std::unexpected(std::string("missing field `contributions`"));
    auto summaries = deserialize_server_contribution_summaries(*(*m)[0]);
    if (!summaries) return std::unexpected(summaries.error().text());
    // The count is taken from the service and not worked out from the list, so the two may differ.
    auto active = int_of((*m)[1], "active_count", std::numeric_limits<std::int64_t>::min(),
                         std::numeric_limits<std::int64_t>::max());
    if (!active) return std::unexpected(active.error());
    std::string items = "[";
    for (std::size_t i = 0; i < summaries->size(); ++i) {
      if (i) items += ',';
      // Each writer appends to the shared text and writes one summary, while the loop sets the
      // commas: two summaries give "[{...},{...}]", none gives "[]".
      json::Writer w(items);
      serialize_contribution_summary(w, (*summaries)[i]);
    }
    items += ']';
    // The text is parsed back because the reply is a json::Value. value() throws if parsing fails,
    // so the brackets and commas above must form valid JSON.
    return json::Object{{"contributions", json::parse(items).value()}, {"activeCount", *active}};
  }();
  if (!read) return std::unexpected(internal("解析列表响应失败：" + read.error()));
  return std::move(*read);
}

}  // namespace kovrin::app
