#include "app/import_web/web_images.hpp"

#include <fmt/format.h>

#include "app/import_store/candidate_store.hpp"
#include "app/import_web/web_fetch.hpp"
#include "app/import_web/web_url.hpp"
#include "base/log.hpp"

namespace kovrin::app {
namespace {

constexpr std::string_view kLogTarget = "kovrin_local_lib::import::web";

std::expected<std::string, AppError> fetch_image(const PublicHttpClient& client,
                                                 std::string_view address) {
  auto url = parse_web_import_url(address);
  if (!url) return std::unexpected(url.error());
  HttpRequest req;
  req.url = url->href;
  req.max_body_bytes = kWebBodyLimit;
  auto resp = client.send(req);
  // Status and type come before the body, as for a page: a 404 stays a 404 however long.
  if (!resp && !resp.error().status) {
    if (resp.error().kind == HttpError::Kind::BodyTooLarge)
      return std::unexpected(web_fetch_failure("图片超过 5MB 上限"));
    return std::unexpected(
        web_fetch_failure(fmt::format("抓取图片失败：{}", resp.error().message)));
  }
  const int status = resp ? resp->status : *resp.error().status;
  const std::vector<HttpHeader>& headers = resp ? resp->headers : resp.error().headers;
  if (status < 200 || status > 299)
    return std::unexpected(web_fetch_failure(fmt::format("图片返回 HTTP {}", status)));
  if (auto type = find_header(headers, "Content-Type")) {
    if (auto refused = refused_content_type(*type, {"image/", "application/octet-stream"}))
      return std::unexpected(web_fetch_failure(fmt::format("目标不是图片（{}）", *refused)));
  }
  if (!resp) {
    if (resp.error().kind == HttpError::Kind::BodyTooLarge)
      return std::unexpected(web_fetch_failure("图片超过 5MB 上限"));
    return std::unexpected(
        web_fetch_failure(fmt::format("读取图片失败：{}", resp.error().message)));
  }
  return std::move(resp->body);
}

}  // namespace

namespace internal {

void download_web_images_with(const PublicHttpClient& client,
                              const std::filesystem::path& library_root,
                              std::string_view snapshot_id, const std::vector<WebImage>& images) {
  const std::size_t n = std::min(images.size(), kWebImageLimit);
  for (std::size_t i = 0; i < n; ++i) {
    const WebImage& image = images[i];
    auto bytes = fetch_image(client, image.url);
    if (!bytes) {
      const std::string url = strip_url_userinfo(image.url);
      log_warn(kLogTarget,
               fmt::format("[import web] 图片下载失败，跳过：{}", coded_error_text(bytes.error())),
               {{"filename", image.filename}, {"url", url}});
      continue;
    }
    auto written = write_import_snapshot(library_root, snapshot_id, image.filename, *bytes);
    if (!written)
      log_warn(kLogTarget, fmt::format("[import web] 快照图片失败：{}", written.error()),
               {{"filename", image.filename}});
  }
}

}  // namespace internal

void download_web_images(const std::filesystem::path& library_root, std::string_view snapshot_id,
                         const std::vector<WebImage>& images) {
  internal::download_web_images_with(web_import_http_client(), library_root, snapshot_id, images);
}

}  // namespace kovrin::app
