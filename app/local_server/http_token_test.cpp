/*
 * Draws two tokens and checks length, alphabet and difference; the ASSERT stops the test before a
 * failed result could be dereferenced.
 */
#include "app/local_server/http_token.hpp"

#include <gtest/gtest.h>

namespace kovrin::app {
namespace {

TEST(HttpToken, TokensAreSixtyFourLowerHexDigitsAndDiffer) {
  auto a = generate_http_token();
  auto b = generate_http_token();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 64u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos) << *a;
  EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace kovrin::app
