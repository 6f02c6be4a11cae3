// What the media server does with one request, decided from its method, target and Range
// header alone: 405 for any method but GET, 401 without the right token in the query, the
// fixed health reply, 404 for unknown paths, or a media file to be answered by
// media_file_response.
//
//   MediaRequestPlan plan = kovrin::app::plan_media_request("GET",
//       "/api/media/q1/a%20b.png?token=…", std::nullopt, context);
//   // plan.route == MediaRoute::Media, plan.file_name == "a b.png"
//
// Pure functions: no file is touched here.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kovrin::app {

// What every request of one running server shares; fixed at start.
struct MediaHttpContext {
  std::filesystem::path library;
  std::string token;
};

enum class MediaRoute { MethodNotAllowed, Unauthorized, Health, Media, NotFound };

struct MediaRequestPlan {
  MediaRoute route = MediaRoute::NotFound;
  std::string question_id;           // Media: as in the URL, not decoded
  std::string file_name;             // Media: percent-decoded, invalid UTF-8 replaced
  std::optional<std::string> range;  // Media: the Range value when it is visible ASCII/tabs
};

// The health reply's body.
inline constexpr std::string_view kMediaHealthBody =
    R"({"ok":true,"backend":"kovrin-local","version":"0.7.0-594"})";

// True when the query's first "token" piece carries exactly `token` (compared without early
// exit). A target without "?" carries none.
bool media_token_matches(std::string_view target, std::string_view token);

// `first_range` is the value of the first Range header, if any.
MediaRequestPlan plan_media_request(std::string_view method, std::string_view target,
                                    std::optional<std::string_view> first_range,
                                    const MediaHttpContext& context);

}  // namespace kovrin::app
