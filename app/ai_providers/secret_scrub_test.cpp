/*
 * Checks that scrubbing rewrites only the text of an error and leaves its kind and token counts
 * alone.
 */
#include "app/ai_providers/secret_scrub.hpp"

#include <gtest/gtest.h>

namespace kovrin::app {
namespace {

TEST(ScrubAiError, TextOnlyKindAndTokensKept) {
  AiError e{AiErrorKind::Unknown, "HTTP 400: key my-secret-key rejected", 3, 4};
  AiError s = scrub_ai_error(e, "my-secret-key");
  EXPECT_EQ(s.kind, AiErrorKind::Unknown);
  EXPECT_EQ(s.text, "HTTP 400: key [REDACTED] rejected");
  EXPECT_EQ(s.input_tokens, 3u);
  EXPECT_EQ(s.output_tokens, 4u);
  // With no key to match, the token is still redacted because it follows "Bearer".
  EXPECT_EQ(scrub_ai_error({AiErrorKind::Network, "Bearer abc"}, std::nullopt).text,
            "Bearer [REDACTED]");
}

}  // namespace
}  // namespace kovrin::app
