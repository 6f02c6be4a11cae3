/*
 * Pins the request planning with tables of targets and expected plans, without a server or files.
 * The cases share one context with a fixed token; they cover the order of the checks, the decoding
 * of names, the filter on Range values and the exact health body.
 */
#include "app/media_http/media_request.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kovrin::app {
namespace {

// One repeated letter makes near misses easy to build: substr(1) is one character short, and "%61"
// in front of that would equal the token if it were decoded.
const std::string T(64, 'a');
const MediaHttpContext kContext{"/lib", T};

MediaRoute route(std::string_view method, const std::string& target) {
  return plan_media_request(method, target, std::nullopt, kContext).route;
}

TEST(MediaRequest, MethodThenTokenThenPath) {
  using R = MediaRoute;
  struct Case {
    std::string method, target;
    R route;
  };
  // Some rows fail two checks at once to fix which one wins: PUT without a token is
  // MethodNotAllowed, and "/api/health/" without a token is Unauthorized, not NotFound.
  const Case cases[] = {
      {"GET", "/api/health", R::Unauthorized},
      {"GET", "/api/health?x=1", R::Unauthorized},
      {"GET", "/api/health?token=" + T, R::Health},
      {"GET", "/api/health?x=1&token=" + T, R::Health},
      {"GET", "/api/health?token=" + T + "&x=1", R::Health},
      {"GET", "/api/health?token=wrong&token=" + T, R::Unauthorized},
      {"GET", "/api/health?Token=" + T, R::Unauthorized},
      {"GET", "/api/health?token&x=" + T, R::Unauthorized},
      {"GET", "/api/health?token=" + T + " ", R::Unauthorized},
      {"GET", "/api/health?token=" + T.substr(1), R::Unauthorized},
      {"GET", "/api/health?token=%61" + T.substr(1), R::Unauthorized},
      {"GET", "/api/health?token=", R::Unauthorized},
      {"POST", "/api/health?token=" + T, R::MethodNotAllowed},
      {"PUT", "/api/health", R::MethodNotAllowed},
      {"HEAD", "/api/health?token=" + T, R::MethodNotAllowed},
      {"OPTIONS", "/api/media/q1/a.png", R::MethodNotAllowed},
      {"get", "/api/health?token=" + T, R::MethodNotAllowed},
      {"GET", "/api/health/?token=" + T, R::NotFound},
      {"GET", "/API/health?token=" + T, R::NotFound},
      {"GET", "/api/health/", R::Unauthorized},
      {"GET", "/api/media/q1/a.png", R::Unauthorized},
      {"GET", "/api/media/q1?token=" + T, R::NotFound},
      {"GET", "/api/media/q1/?token=" + T, R::NotFound},
      {"GET", "/api/media//a.png?token=" + T, R::NotFound},
      {"GET", "/api/media/q1/a.png?token=" + T, R::Media},
      {"GET", "http://127.0.0.1:9/api/health?token=" + T, R::Health},
      {"GET", "http://127.0.0.1:9/api/media/q1/a.png?token=" + T, R::NotFound},
  };
  for (const Case& c : cases)
    EXPECT_EQ(route(c.method, c.target), c.route) << c.method << " " << c.target;
}

TEST(MediaRequest, FileNamesAreDecodedQuestionIdsAreNot) {
  struct Case {
    std::string path, question, file;
  };
  // Incomplete escapes such as "%4." or a trailing "%2" stay as text, and "+" is not turned into a
  // space. "%ff" decodes to a byte that is not UTF-8 and becomes the three bytes of U+FFFD.
  const Case cases[] = {
      {"q1/sub/a.png", "q1", "sub/a.png"},
      {"q1/a%20b.png", "q1", "a b.png"},
      {"q1/a%2Fb.png", "q1", "a/b.png"},
      {"q1/%E4%B8%AD.png", "q1", "中.png"},
      {"q1/100%.png", "q1", "100%.png"},
      {"q1/a+b.png", "q1", "a+b.png"},
      {"q1/%ff.png", "q1", "\xEF\xBF\xBD.png"},
      {"q1/%4.png", "q1", "%4.png"},
      {"q1/a%2", "q1", "a%2"},
      {"q%2D1/a.png", "q%2D1", "a.png"},
      {"q1/..%2Fx.png", "q1", "../x.png"},
  };
  for (const Case& c : cases) {
    auto plan =
        plan_media_request("GET", "/api/media/" + c.path + "?token=" + T, std::nullopt, kContext);
    // Stops at the first wrong route, since the id and name are filled in only for Media.
    ASSERT_EQ(plan.route, MediaRoute::Media) << c.path;
    EXPECT_EQ(plan.question_id, c.question) << c.path;
    EXPECT_EQ(plan.file_name, c.file) << c.path;
  }
}

TEST(MediaRequest, OnlyPlainRangeValuesArePassedOn) {
  const std::string target = "/api/media/q1/a.mp4?token=" + T;
  EXPECT_EQ(plan_media_request("GET", target, "bytes=0-9", kContext).range, "bytes=0-9");
  // Surrounding tabs and spaces must survive here; parse_byte_range trims them later.
  EXPECT_EQ(plan_media_request("GET", target, "\tbytes=0-9 ", kContext).range, "\tbytes=0-9 ");
  // 0x7f lies one above the last accepted character, 0x7e; the next case uses bytes beyond ASCII.
  EXPECT_EQ(plan_media_request("GET", target, "bytes=0-9\x7f", kContext).range, std::nullopt);
  EXPECT_EQ(plan_media_request("GET", target, "bytes=\xc3\xa9", kContext).range, std::nullopt);
  EXPECT_EQ(plan_media_request("GET", target, std::nullopt, kContext).range, std::nullopt);
}

TEST(MediaRequest, HealthBodyIsFixed) {
  // The length is pinned next to the text, so a version of another length needs both lines
  // changed.
  EXPECT_EQ(kMediaHealthBody.size(), 58u);
  EXPECT_EQ(kMediaHealthBody, R"({"ok":true,"backend":"kovrin-local","version":"0.7.0-594"})");
}

}  // namespace
}  // namespace kovrin::app
