/*
 * Recognises a PDF through the MinerU service: it asks for an upload address, PUTs the file there,
 * polls the batch until it is done, then downloads and reads the result archive. Each step depends
 * on the reply before it, and the first failure ends the run with an error. Configurations in the
 * Mathpix format are handed to their own routine before any of this. The public entry point wraps
 * the whole run so that its errors pass through the scrubber together with the API key.
 */
#include <fmt/format.h>

#include <map>
#include <thread>

#include "app/ocr_recognize/error_scrub.hpp"
#include "app/ocr_recognize/ocr_recognize.hpp"
#include "app/ocr_recognize/pdf_page_count.hpp"
#include "app/ocr_recognize/service_base.hpp"
#include "base/atomic_file.hpp"
#include "base/json/reader.hpp"
#include "base/json/value.hpp"
#include "base/json/writer.hpp"
#include "base/text.hpp"

namespace kovrin::app {
namespace {

// Provider is used below for a missing key and for replies whose code is not 0; failed covers
// unreadable files, malformed replies and a job the service reports as failed.
OcrError provider(std::string m) { return {OcrErrorKind::Provider, std::move(m)}; }
OcrError failed(std::string m) { return {OcrErrorKind::Failed, std::move(m)}; }

// Success is the integer 0 alone. A missing code, the string "0" or an unsigned value above
// INT64_MAX gives -1, which callers treat as a failure like any other non-zero code.
std::int64_t reply_code(const json::Value& v) {
  const json::Value* code = v.is_object() ? v.find("code") : nullptr;
  if (!code) return -1;
  if (code->kind() == json::ValueKind::integer) return code->as_int();
  if (code->kind() == json::ValueKind::unsigned_integer && code->as_uint() <= INT64_MAX)
    return static_cast<std::int64_t>(code->as_uint());
  return -1;
}

// The result goes straight into an error message, so an absent or non-string field yields a fixed
// "unknown error" text instead of an empty one.
std::string reply_text(const json::Value* obj, std::string_view key) {
  const json::Value* v = obj && obj->is_object() ? obj->find(key) : nullptr;
  return v && v->is_string() ? v->as_string() : std::string("未知错误");
}

// Accepts null and passes it on, so lookups can be nested and checked once at the end, as in
// member(member(&*poll, "data"), "extract_result").
const json::Value* member(const json::Value* obj, std::string_view key) {
  return obj && obj->is_object() ? obj->find(key) : nullptr;
}

// The name sent to the service is the last path component: /tmp/exam.pdf gives exam.pdf. A path
// ending in a slash leaves nothing, and a name that is not valid UTF-8 cannot stand in a JSON
// string, so both become document.pdf.
std::string upload_name(const std::string& path) {
  const auto slash = path.find_last_of('/');
  std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
  if (last.empty() || last == "." || last == ".." || !is_valid_utf8(last)) return "document.pdf";
  return last;
}

// Keys in ascending byte order, as the service's signature checks expect.
std::string upload_request_body(
    const std::string& name, const std::optional<std::pair<std::uint64_t, std::uint64_t>>& range) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("enable_formula");
  w.boolean(true);
  w.key("enable_table");
  w.boolean(true);
  w.key("files");
  w.begin_array();
  w.begin_object();
  w.key("is_ocr");
  w.boolean(false);
  w.key("name");
  w.string(name);
  // Must stay after "name" to keep the keys in order, as the calls are made in the order the keys
  // should appear. A single page is written as a range too, such as 3-3.
  if (range) {
    w.key("page_ranges");
    w.string(fmt::format("{}-{}", range->first, range->second));
  }
  w.end_object();
  w.end_array();
  w.key("language");
  w.string("ch");
  w.key("model_version");
  w.string("vlm");
  w.end_object();
  return out;
}

// A JSON reply: request failures classified, body read or parse failures with `read_text`.
std::expected<json::Value, OcrError> json_reply(const OcrHttpAgent& agent, const HttpRequest& req,
                                                std::string_view read_text) {
  // The two error paths differ on purpose: a body that broke off while being read gets the
  // caller's step text, like a parse failure, while other request errors are classified by
  // ocr_error_from_http_error.
  auto reply = agent.send(req, kOcrJsonBodyLimit);
  if (!reply) {
    if (reply.error().kind == OcrHttpError::Kind::BodyRead)
      return std::unexpected(failed(fmt::format("{}{}", read_text, reply.error().text)));
    return std::unexpected(ocr_error_from_http_error(std::move(reply.error())));
  }
  auto value = json::parse(reply->body);
  if (!value) return std::unexpected(failed(fmt::format("{}{}", read_text, value.error().text())));
  return std::move(*value);
}

std::string trim_trailing_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

// Spreads the listed pages over the full document: the result has exactly page_count entries, and
// pages the list does not name get empty text. An index at or past page_count fails the whole
// call; with 4 pages, 3 is the last one allowed.
std::expected<std::vector<OcrPageText>, OcrError> collect_page_texts(
    const std::vector<MineruPageText>& items, std::uint64_t page_count) {
  std::map<std::uint64_t, std::string> texts;
  for (const auto& item : items) {
    if (item.page_index >= page_count)
      return std::unexpected(failed(fmt::format(
          "MinerU content_list page_idx {} 超出原 PDF 页数 {}", item.page_index, page_count)));
    // When an index occurs twice, the later text replaces the earlier one.
    texts[item.page_index] = item.text;
  }
  std::vector<OcrPageText> out;
  out.reserve(page_count);
  for (std::uint64_t i = 0; i < page_count; ++i) {
    auto it = texts.find(i);
    // Indices in the content list start at 0, page numbers in the result at 1.
    out.push_back({it == texts.end() ? std::string() : it->second, i + 1});
  }
  return out;
}

namespace {

std::expected<OcrDocumentResult, OcrError> recognize_unscrubbed(
    const OcrProviderConfig& config, const OcrDocumentInput& input,
    const std::optional<std::string>& api_key, const OcrRecognizeHooks& hooks) {
  if (config.api_format == OcrApiFormat::Mathpix)
    return recognize_with_mathpix(config, input, api_key, hooks);
  const std::string base = config.base_url ? *config.base_url : mineru_base_url();
  // An absent key stops here, before the file is read or a request is made. An empty key passes
  // and is sent as it is.
  if (!api_key) return std::unexpected(provider("MinerU 需要 API key（Token），请在设置中配置"));
  const std::string name = upload_name(input.path);
  auto file = read_file_bytes(input.path, Links::follow);
  if (!file) return std::unexpected(failed(fmt::format("读文件失败：{}", file.error().message())));

  OcrHttpAgentOptions options = hooks.agent;
  // The built-in service's address in force (a loopback stand-in when one is configured).
  options.no_proxy =
      options.no_proxy || trim_trailing_slashes(base) == trim_trailing_slashes(mineru_base_url());
  const OcrHttpAgent agent(options);
  const HttpHeader auth{"Authorization", "Bearer " + *api_key};
  // Worked out once from the configured base and handed to both requests that use addresses from
  // the service's replies, the upload and the archive download.
  const bool base_private = provider_base_is_private(base);

  auto upload_reply = json_reply(agent,
                                 {.method = "POST",
                                  .url = base + "/api/v4/file-urls/batch",
                                  .headers = {auth, {"Content-Type", "application/json"}},
                                  .body = upload_request_body(name, input.page_range)},
                                 "解析上传 URL 响应失败：");
  if (!upload_reply) return std::unexpected(upload_reply.error());
  if (const auto code = reply_code(*upload_reply); code != 0)
    return std::unexpected(provider(fmt::format("MinerU 上传 URL 请求失败（code={}）：{}", code,
                                                reply_text(&*upload_reply, "msg"))));
  // data, batch and urls point into upload_reply, which therefore has to outlive the building of
  // poll_url below.
  const json::Value* data = member(&*upload_reply, "data");
  const json::Value* batch = member(data, "batch_id");
  if (!batch || !batch->is_string()) return std::unexpected(failed("响应缺少 batch_id"));
  const json::Value* urls = member(data, "file_urls");
  if (!urls || !urls->is_array() || urls->as_array().empty() || !urls->as_array()[0].is_string())
    return std::unexpected(failed("响应缺少 file_urls"));
  const std::string upload_url = urls->as_array()[0].as_string();
  // The address comes from a reply, not from the configuration, so it is checked against the base
  // before the document is sent to it.
  if (auto ok = guard_provider_url(upload_url, base); !ok) return std::unexpected(ok.error());

  // Carries no Authorization header, so the API key stays with the base address. The file's bytes
  // are moved into the request and are gone from file afterwards.
  if (auto put = agent.send({.method = "PUT", .url = upload_url, .body = std::move(*file)},
                            kOcrJsonBodyLimit, OverLimit::Cut, /*guarded=*/true, base_private);
      !put)
    return std::unexpected(classify_handed_out_url_error(put.error(), "上传地址"));

  // Started after the upload, so time spent sending the file does not count against poll_limit.
  // The steady clock is not affected by changes of the system time.
  const auto poll_start = std::chrono::steady_clock::now();
  const std::string poll_url = base + "/api/v4/extract-results/batch/" + batch->as_string();
  std::string zip_url;
  for (;;) {
    // Tested at the top of each round, so the continue statements below cannot bypass it and a job
    // that never finishes ends as a timeout.
    if (std::chrono::steady_clock::now() - poll_start > hooks.poll_limit)
      return std::unexpected(OcrError{OcrErrorKind::Timeout, ""});
    std::this_thread::sleep_for(hooks.poll_pause);
    auto poll = json_reply(agent, {.method = "GET", .url = poll_url, .headers = {auth}},
                           "解析轮询响应失败：");
    if (!poll) return std::unexpected(poll.error());
    if (const auto code = reply_code(*poll); code != 0)
      return std::unexpected(
          provider(fmt::format("MinerU 轮询失败（code={}）：{}", code, reply_text(&*poll, "msg"))));
    const json::Value* results = member(member(&*poll, "data"), "extract_result");
    // No result yet, a missing state and an unfamiliar state all mean "ask again"; only failed and
    // done leave the loop, besides errors and the time limit.
    if (!results || !results->is_array() || results->as_array().empty()) continue;
    const json::Value& first = results->as_array()[0];
    const json::Value* state = member(&first, "state");
    if (!state || !state->is_string()) continue;
    if (state->as_string() == "failed")
      return std::unexpected(
          failed(fmt::format("MinerU 处理失败：{}", reply_text(&first, "err_msg"))));
    if (state->as_string() != "done") continue;
    const json::Value* url = member(&first, "full_zip_url");
    if (!url || !url->is_string()) return std::unexpected(failed("done 但缺少 full_zip_url"));
    // Copied out because first and url point into poll, which is destroyed at the end of this
    // round.
    zip_url = url->as_string();
    break;
  }
  if (auto ok = guard_provider_url(zip_url, base); !ok) return std::unexpected(ok.error());
  auto zip = download_result_zip(agent, zip_url, base_private);
  if (!zip) return std::unexpected(zip.error());
  auto archive = parse_mineru_result_zip(*zip);
  if (!archive) return std::unexpected(archive.error());
  auto page_count = read_pdf_page_count(input.path);
  if (!page_count) return std::unexpected(page_count.error());

  // The markdown is copied, not moved, since it may be needed again below as the text of the
  // single page.
  OcrDocumentResult result{.text = archive->markdown,
                           .provider_name = config.name,
                           .images = std::move(archive->images),
                           .source_page_count = *page_count};
  // With a page range, or without a content list, there is no spreading over the original's pages:
  // the full markdown becomes page 1 and content_page_indices stays empty. source_page_count still
  // tells the size of the whole PDF.
  if (input.page_range || archive->pages.empty()) {
    result.pages = {{archive->markdown, 1}};
  } else {
    auto pages = collect_page_texts(archive->pages, *page_count);
    if (!pages) return std::unexpected(pages.error());
    result.pages = std::move(*pages);
    // These indices start at 0, unlike the page numbers in result.pages. They tell a page the list
    // named but left empty from one it did not name.
    for (const auto& p : archive->pages) result.content_page_indices.push_back(p.page_index);
  }
  return result;
}

}  // namespace

// Errors from the inner function, Mathpix ones included, leave through this one place, so a new
// failure path added there is covered without further code.
std::expected<OcrDocumentResult, OcrError> recognize_document(
    const OcrProviderConfig& config, const OcrDocumentInput& input,
    const std::optional<std::string>& api_key, const OcrRecognizeHooks& hooks) {
  auto result = recognize_unscrubbed(config, input, api_key, hooks);
  if (!result) return std::unexpected(scrub_ocr_error(std::move(result.error()), api_key));
  return result;
}

}  // namespace kovrin::app
