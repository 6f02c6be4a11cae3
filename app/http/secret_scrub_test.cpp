#include "app/http/secret_scrub.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace kovrin::app {
namespace {

TEST(ScrubProviderText, KeysAndSecretShapes) {
  const std::string key = "sk-live-0123456789abcdef";
  const struct {
    std::string text;
    std::vector<std::string> keys;
    std::string want;
  } cases[] = {
      {R"({"error":{"message":"bad key Bearer sk-live-0123456789abcdef"}})",
       {key},
       R"({"error":{"message":"bad key Bearer [REDACTED]"}})"},
      // The key anywhere, in any surrounding, as often as it comes; also given untrimmed.
      {"key=" + key + "&again=" + key + "x",
       {"  " + key + "\n"},
       "key=[REDACTED]&again=[REDACTED]x"},
      // A key of no known shape is found because it is the call's key.
      {"invalid api key: AIzaSyD-9tSrke72PouQMnMX",
       {"AIzaSyD-9tSrke72PouQMnMX"},
       "invalid api key: [REDACTED]"},
      // Shapes, without the key: bearer tokens in any letter case, "sk-" keys.
      {"authorization: bearer abc.def-ghi_jkl~+/==; next",
       {},
       "authorization: bearer [REDACTED]; next"},
      {"BEARER\ttok", {}, "BEARER\t[REDACTED]"},
      {"Incorrect API key provided: sk-proj-AbCdEf123456. You can",
       {},
       "Incorrect API key provided: [REDACTED]. You can"},
      {"(sk-abcdef)", {}, "([REDACTED])"},
      // Not secrets: too short after "sk-", inside a word, a bare "Bearer".
      {"sk-abc ask-abcdefgh task-force-one Bearer",
       {},
       "sk-abc ask-abcdefgh task-force-one Bearer"},
      {"Bearer: realm=x", {}, "Bearer: realm=x"},
      {"xBearer tok", {}, "xBearer tok"},
      // Keys shorter than four characters are not searched for.
      {"abc abc", {"abc"}, "abc abc"},
      {"", {key}, ""},
      // Scrubbing twice changes nothing more.
      {"Bearer [REDACTED] and [REDACTED]", {key}, "Bearer [REDACTED] and [REDACTED]"},
      // A longer key holding a shorter one goes whole.
      {"sk-long-key-99 sk-long", {"sk-long", "sk-long-key-99"}, "[REDACTED] [REDACTED]"},
  };
  for (const auto& c : cases) {
    const std::vector<std::string_view> keys(c.keys.begin(), c.keys.end());
    EXPECT_EQ(scrub_provider_text(c.text, keys), c.want) << c.text;
  }
}

}  // namespace
}  // namespace kovrin::app
