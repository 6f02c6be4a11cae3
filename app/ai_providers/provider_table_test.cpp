/*
 * Pins the provider table's visible results with rows of input and expected output. The cases
 * concentrate on the edges: names that leave no slug, white space around and inside keys, and
 * repeated slashes in a base address. The last test also changes the shared override table and
 * puts it back before it ends.
 */
#include "app/ai_providers/provider_table.hpp"

#include <gtest/gtest.h>

namespace kovrin::app {
namespace {

// The rows separate the kinds of white space: tab and newline each become a hyphen, while the
// vertical tab and the ideographic space U+3000 are dropped. A name with nothing left falls back
// to "unnamed".
TEST(ProviderIdent, BuiltInsAndCustomSlugs) {
  struct Case {
    Provider provider;
    const char* ident;
  } cases[] = {
      {{ProviderKind::open_ai}, "openai"},
      {{ProviderKind::deep_seek}, "deepseek"},
      {{ProviderKind::mi_lm}, "milm"},
      {{ProviderKind::lm_studio}, "lm_studio"},
      {{ProviderKind::kimi_intl}, "kimi_intl"},
      {{ProviderKind::custom, "My Provider"}, "custom:my-provider"},
      {{ProviderKind::custom, "GPT 4o (beta)"}, "custom:gpt-4o-beta"},
      {{ProviderKind::custom, "A  B"}, "custom:a--b"},
      {{ProviderKind::custom, "my_model-2"}, "custom:my_model-2"},
      {{ProviderKind::custom, "a\tb\nc\vd"}, "custom:a-b-cd"},
      {{ProviderKind::custom, "智谱\u3000本地"}, "custom:unnamed"},
      {{ProviderKind::custom, "云\u3000x"}, "custom:x"},
      {{ProviderKind::custom, "!!!"}, "custom:unnamed"},
      {{ProviderKind::custom, ""}, "custom:unnamed"},
  };
  // The name is streamed so that a failure shows which row broke.
  for (const Case& c : cases) EXPECT_EQ(provider_ident(c.provider), c.ident) << c.provider.name;
}

// The same character can pass or fail by position: "sk-2\n" is trimmed to a usable key, but
// "sk-\n1" is refused. Non-ASCII letters are accepted.
TEST(CleanApiKey, TrimsAndRefusesControlCharacters) {
  struct Case {
    std::optional<std::string_view> in;
    std::optional<std::string> out;
  } cases[] = {
      {std::nullopt, std::nullopt}, {"", std::nullopt},
      {" \u3000\t", std::nullopt},  {"  sk-1  ", "sk-1"},
      {"\u3000sk-2\n", "sk-2"},     {"sk-\n1", std::nullopt},
      {"sk-\t1", std::nullopt},     {"sk-\x7f", std::nullopt},
      {"sk-\u0085x", std::nullopt},  // NEL inside: a control character, not trimmed away
      {"sk-中文", "sk-中文"},
  };
  for (const Case& c : cases) EXPECT_EQ(clean_api_key(c.in), c.out) << c.in.value_or("<none>");
}

// "/V1" is not recognised as the version segment, so "/v1" is still added after it. An empty base
// leaves just the path.
TEST(OpenAiCompatibleUrl, JoinsWithOneV1) {
  struct Case {
    const char* base;
    const char* url;
  } cases[] = {
      {"https://x.test/v1/", "https://x.test/v1/models"},
      {"https://x.test/v1", "https://x.test/v1/models"},
      {"https://x.test/v1//", "https://x.test/v1/models"},
      {"  https://x.test  ", "https://x.test/v1/models"},
      {"https://x.test/V1", "https://x.test/V1/v1/models"},
      {"https://x.test/compatible-mode", "https://x.test/compatible-mode/v1/models"},
      {"", "/v1/models"},
  };
  for (const Case& c : cases) EXPECT_EQ(openai_compatible_url(c.base, "models"), c.url) << c.base;
}

TEST(CloudBaseAddress, FixedPathsAndNoneForConfigurableProviders) {
  EXPECT_TRUE(cloud_base_address(ProviderKind::gemini)->ends_with("/v1beta"));
  EXPECT_TRUE(cloud_base_address(ProviderKind::zhipu)->ends_with("/api/paas/v4"));
  EXPECT_TRUE(cloud_base_address(ProviderKind::qwen)->ends_with("/compatible-mode"));
  for (auto k :
       {ProviderKind::mi_lm, ProviderKind::ollama, ProviderKind::lm_studio, ProviderKind::custom})
    EXPECT_EQ(cloud_base_address(k), std::nullopt);
  // The override is process-wide, so it must be cleared again or later tests would get the
  // loopback address.
  set_cloud_base_address_for_test(ProviderKind::open_ai, "http://127.0.0.1:9");
  EXPECT_EQ(cloud_base_address(ProviderKind::open_ai), "http://127.0.0.1:9");
  set_cloud_base_address_for_test(ProviderKind::open_ai, std::nullopt);
  EXPECT_EQ(cloud_base_address(ProviderKind::open_ai), "https://api.openai.com");
  // Keys are stored under this service name, so a change to it would leave existing entries
  // unfound.
  EXPECT_EQ(ai_key_service(), "com.kovrin.local.ai-key");
}

}  // namespace
}  // namespace kovrin::app
