/*
 * Sorts a request into a route by checks in a fixed order: method, token, health path, media path.
 * The plan starts out as NotFound, so a media path that fails a check just returns it as it is.
 * The health check normalises the target through uri_path while the media check uses the raw text
 * before "?", so an absolute-form target can reach health but not media.
 */
#include "app/media_http/media_request.hpp"

#include "base/text.hpp"

namespace kovrin::app {

namespace {

// The path of the parsed target: the origin form up to its query; for the absolute form
// ("http://host/path?q") the part after the authority. "/" when empty.
std::string_view uri_path(std::string_view target) {
  std::string_view t = target.substr(0, target.find('?'));
  if (!t.empty() && t.front() != '/') {
    std::size_t scheme = t.find("://");
    if (scheme != std::string_view::npos) {
      std::size_t slash = t.find('/', scheme + 3);
      t = slash == std::string_view::npos ? std::string_view() : t.substr(slash);
    }
  }
  return t.empty() ? std::string_view("/") : t;
}

bool visible_ascii_or_tab(std::string_view s) {
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (!(u == '\t' || (u >= 0x20 && u <= 0x7e))) return false;
  }
  return true;
}

}  // namespace

// The value is compared as written in the URL, without percent-decoding, and later "token" pieces
// are not looked at.
bool media_token_matches(std::string_view target, std::string_view token) {
  std::size_t q = target.find('?');
  if (q == std::string_view::npos) return false;
  std::string_view query = target.substr(q + 1);
  std::optional<std::string_view> value;
  std::size_t start = 0;
  // For "x=1" the end is 3 and start becomes 4, past the size, which ends the loop.
  while (start <= query.size()) {
    std::size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    std::string_view piece = query.substr(start, end - start);
    std::size_t eq = piece.find('=');
    if (eq != std::string_view::npos && piece.substr(0, eq) == "token") {
      value = piece.substr(eq + 1);
      break;
    }
    start = end + 1;
  }
  // Equal lengths are needed before the loop below, which indexes the value by the token's length.
  if (!value || value->size() != token.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < token.size(); ++i)
    diff |= static_cast<unsigned char>((*value)[i] ^ token[i]);
  return diff == 0;
}

MediaRequestPlan plan_media_request(std::string_view method, std::string_view target,
                                    std::optional<std::string_view> first_range,
                                    const MediaHttpContext& context) {
  MediaRequestPlan plan;
  if (method != "GET") {
    plan.route = MediaRoute::MethodNotAllowed;
    return plan;
  }
  if (!media_token_matches(target, context.token)) {
    plan.route = MediaRoute::Unauthorized;
    return plan;
  }
  if (uri_path(target) == "/api/health") {
    plan.route = MediaRoute::Health;
    return plan;
  }
  constexpr std::string_view kPrefix = "/api/media/";
  std::string_view path = target.substr(0, target.find('?'));
  if (!starts_with(path, kPrefix)) return plan;
  std::string_view rest = path.substr(kPrefix.size());
  std::size_t slash = rest.find('/');
  // Refuses "q1", "/a.png" and "q1/": both the question id and the file name must be non-empty.
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == rest.size()) return plan;
  plan.route = MediaRoute::Media;
  plan.question_id = std::string(rest.substr(0, slash));
  // The split at the first slash comes before decoding, so "q1/a%2Fb.png" keeps q1 as its question
  // and yields "a/b.png". A decoded name may therefore hold further slashes.
  plan.file_name = percent_decode_lossy(rest.substr(slash + 1));
  if (first_range && visible_ascii_or_tab(*first_range)) plan.range = std::string(*first_range);
  return plan;
}

}  // namespace kovrin::app
