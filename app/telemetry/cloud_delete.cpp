/*
 * Withdraws telemetry consent, clears the local telemetry data and asks a deletion service to
 * remove the events stored under this installation's ids. request_cloud_telemetry_deletion gathers
 * the current id and those left from earlier attempts, sends one request per id and saves the ids
 * that were not confirmed, so the next call tries them again. The local clearing goes ahead
 * whatever the cloud answers. The id has to be read before the salt and the cached id are removed,
 * which is why those go last.
 */
#include "app/telemetry/cloud_delete.hpp"

#include <algorithm>
#include <cstdint>

#include "app/http/secret_scrub.hpp"
#include "app/telemetry/identity.hpp"
#include "base/atomic_file.hpp"
#include "base/json/codec.hpp"
#include "base/json/reader.hpp"
#include "base/json/writer.hpp"

namespace kovrin::app {
namespace {

// The values are not used after decoding; the record only checks the shape of the answer. Since
// all fields have defaults, an empty object passes, while a field of the wrong type makes the
// deletion count as unconfirmed.
struct CloudDeleteResponse {
  bool events_queued_for_deletion = false;
  bool recordings_queued_for_deletion = false;
  std::uint32_t persons_deleted = 0;
};

constexpr json::FieldDesc kResponseFields[] = {
    json::field<&CloudDeleteResponse::events_queued_for_deletion>("events_queued_for_deletion",
                                                                  {.has_default = true}),
    json::field<&CloudDeleteResponse::recordings_queued_for_deletion>(
        "recordings_queued_for_deletion", {.has_default = true}),
    json::field<&CloudDeleteResponse::persons_deleted>("persons_deleted", {.has_default = true}),
};
constexpr auto kResponse =
    json::record<CloudDeleteResponse>("CloudDeleteResponse", kResponseFields);

// Keeps, in order, the first occurrence of every well-formed id.
std::vector<std::string> valid_unique(const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  for (const auto& id : ids)
    if (internal::is_hex_of_length(id, 16) && std::find(out.begin(), out.end(), id) == out.end())
      out.push_back(id);
  return out;
}

// One deletion request; the failure's text when it was not confirmed.
std::expected<void, std::string> send_delete(TelemetryState& state, const std::string& base,
                                             const std::string& token, const std::string& id) {
  HttpRequest req;
  req.method = "POST";
  req.url = base + "/delete";
  req.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + token}};
  req.body = json::to_text(json::Value(json::Object{{"distinct_id", id}})).value_or("");
  // Without an HTTP client the id counts as failed, so the caller keeps it for a later attempt.
  if (!state.services.http)
    return std::unexpected(std::string("Worker delete 请求失败：无 HTTP 客户端"));
  auto reply = state.services.http(
      req, {.timeout_seconds = kCloudDeleteTimeoutSeconds, .error_for_status = true});
  if (!reply) return std::unexpected("Worker delete 请求失败：" + reply.error().message);
  auto body = json::parse(reply->body);
  // A reply that cannot be read is a failure even if the request itself went through. The id is
  // then sent again later, which is better than forgetting one that may still have data.
  if (!body) return std::unexpected("读取 Worker 响应失败：" + body.error().text());
  if (auto r = json::from_value(*body, kResponse); !r)
    return std::unexpected("解析 Worker 响应失败：" + r.error().text());
  return {};
}

// The same, its failure text scrubbed of the token: the reader quotes what it did not expect,
// and the service may echo the token there.
std::expected<void, std::string> delete_one(TelemetryState& state, const std::string& base,
                                            const std::string& token, const std::string& id) {
  auto sent = send_delete(state, base, token, id);
  if (!sent) return std::unexpected(scrub_provider_text(sent.error(), {token}));
  return {};
}

}  // namespace

json::Value telemetry_clear_result_value(const TelemetryClearResult& r) {
  return json::Object{
      {"cloud_deleted", r.cloud_deleted},
      {"cloud_async", r.cloud_async},
      {"local_cleared", r.local_cleared},
      {"cloud_error", r.cloud_error ? json::Value(*r.cloud_error) : json::Value()},
  };
}

std::vector<std::string> load_pending_delete_ids(
    const std::filesystem::path& config_dir, const std::function<void(std::string_view)>& print) {
  auto bytes = read_file_bytes(config_dir / kPendingDeleteFile);
  // A missing or unreadable file is the normal case of nothing pending and stays silent; only
  // broken JSON prints a line. Neither stops the deletion of the current id.
  if (!bytes) return {};
  auto v = json::parse(*bytes);
  if (!v) {
    if (print) print("[telemetry] 待删除标识文件损坏（忽略，按无待重试处理）：" + v.error().text());
    return {};
  }
  if (!v->is_array()) return {};
  std::vector<std::string> ids;
  // Entries that are not strings are dropped one by one, and the rest of the list is still used.
  for (const auto& e : v->as_array())
    if (e.is_string()) ids.push_back(e.as_string());
  return valid_unique(ids);
}

std::expected<void, std::error_code> save_pending_delete_ids(
    const std::filesystem::path& config_dir, const std::vector<std::string>& ids) {
  const auto path = config_dir / kPendingDeleteFile;
  const auto keep = valid_unique(ids);
  // An empty list is stored as no file at all. remove() sets no error when the file does not
  // exist, so clearing twice succeeds.
  if (keep.empty()) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
    if (ec) return std::unexpected(ec);
    return {};
  }
  json::Array arr;
  for (const auto& id : keep) arr.emplace_back(id);
  std::string text = json::to_text(json::Value(std::move(arr))).value_or("[]");
  text += '\n';
  // The atomic write keeps an interrupted save from leaving half a list, which would read as
  // broken and lose the pending ids.
  return write_file_atomic(path, text);
}

TelemetryClearResult request_cloud_telemetry_deletion(TelemetryState& state,
                                                      const TelemetrySettings& settings) {
  TelemetryClearResult result;
  const auto base = usable_delete_api_base(settings.delete_api_base);
  const auto token = usable_delete_token(settings.delete_token);

  // Taken before anything is cleared, because the requests need the id under which data was sent
  // until now.
  const std::string current = telemetry_distinct_id(state);
  std::vector<std::string> ids;
  if (state.config_dir)
    ids = load_pending_delete_ids(*state.config_dir,
                                  [&](std::string_view line) { state.print_error(line); });
  // The current id goes in front of the pending ones, unless an earlier attempt already left it in
  // the list.
  if (!current.empty() && std::find(ids.begin(), ids.end(), current) == ids.end())
    ids.insert(ids.begin(), current);

  CredentialStore& store = state.services.credential_store();
  (void)write_telemetry_consent_flag(store, false);
  // Consent is switched off before the queue is emptied; the other way round, an event recorded in
  // between could remain in it.
  state.consent.store(kConsentOff);
  {
    // A failed lock still hands over its guard inside the error, so the queue is cleared in both
    // cases.
    auto q = state.queue.lock();
    (void)clear_telemetry_queue(q ? **q : *q.error().guard);
  }

  std::vector<std::string> keep;
  std::optional<std::string> error;
  // Without an address or a token no request can be made, so all ids are kept and the next call
  // with a full configuration sends them.
  if (!base) {
    keep = ids;
    error = "未配置云端清除 API（KOVRIN_TELEMETRY_DELETE_API_BASE 缺失）";
  } else if (!token) {
    keep = ids;
    error = "未配置云端清除 token（KOVRIN_TELEMETRY_DELETE_TOKEN 缺失）";
  } else if (ids.empty()) {
    error = "distinct_id 为空，无法定位云端数据";
  } else {
    // One failure does not stop the others. With three ids and the second failing, keep holds just
    // that one, and the error shown is the first that occurred.
    for (const auto& id : ids) {
      if (auto r = delete_one(state, *base, *token, id); !r) {
        keep.push_back(id);
        if (!error) error = r.error();
      }
    }
  }
  {
    auto h = state.history.lock();
    (void)clear_telemetry_history(h ? **h : *h.error().guard);
  }
  if (state.config_dir) {
    // The saved list replaces the old file, so ids confirmed in this run drop out. If ids remain
    // and cannot be saved, the user is told, as a later call could not find them.
    if (auto saved = save_pending_delete_ids(*state.config_dir, keep); !saved && !keep.empty()) {
      std::string text =
          "待删除标识落盘失败（" + saved.error().message() + "），旧云端数据的删除线索可能丢失";
      // Added after an earlier error instead of replacing it, so the reason the request failed
      // stays visible.
      error = error ? *error + "；" + text : text;
    }
  }
  (void)store.delete_entry(kTelemetryCredentialService, kTelemetrySaltAccount);
  // The cached id is dropped together with the salt, so the old id does not live on in memory.
  set_cached_distinct_id(state, std::nullopt);
  // True only if there was something to delete, all of it was confirmed and no error came up. A
  // false value says nothing against the local clearing, which has run by this point.
  result.cloud_deleted = base && token && !ids.empty() && keep.empty() && !error;
  result.cloud_error = std::move(error);
  return result;
}

}  // namespace kovrin::app
