/*
 * Exercises each step from a provider choice to a usable key: configuration, key lookup, endpoint
 * binding and the choice of the next provider. Temporary libraries supply the custom provider
 * lists, and a fake credential store, handed in by parameter, replaces the system one. The fake
 * can be told to fail and counts its accesses, which lets the tests tell "passed the check" from
 * "was never checked". Expected error texts are mostly spelled out in full, so rewording a message
 * means changing it here too.
 */
#include "app/ocr_settings/ocr_resolution.hpp"

#include <gtest/gtest.h>

#include "app/ocr_settings/ocr_custom_providers.hpp"
#include "base/testing/fake_credential_store.hpp"
#include "base/testing/log_capture.hpp"
#include "base/testing/temp_dir.hpp"

namespace kovrin::app {
namespace {

using testing::FakeCredentialStore;
using testing::TempDir;
using testing::write_file;

const OcrProvider kSaas{OcrProviderKind::MineruSaas, ""};
const OcrProvider kMathpix{OcrProviderKind::Mathpix, ""};
OcrProvider custom(std::string name) { return {OcrProviderKind::Custom, std::move(name)}; }
OcrError provider_error(std::string m) { return {OcrErrorKind::Provider, std::move(m)}; }

// Spelled out and not taken from ocr_key_service(): a changed service name would leave stored keys
// behind under the old one, and this makes such a change fail.
const std::string kService = "com.kovrin.local.ocr-key";

TEST(OcrResolution, KeyServiceIsTheAppIdentifierWithOcrKey) {
  EXPECT_EQ(ocr_key_service(), kService);
}

TEST(OcrResolution, ResolvesEachKindOfChoice) {
  TempDir lib;
  // Two entries share one identifier but differ in address and format, so the result shows which
  // of them was taken.
  ASSERT_TRUE(save_ocr_custom_providers(
      lib.path(), {{"my-ocr", "custom:my-ocr", "http://10.0.0.5:8000", OcrApiFormat::Mathpix},
                   {"My OCR", "custom:my-ocr", "http://second", OcrApiFormat::MineruCompatible}}));
  struct Case {
    OcrProvider provider;
    std::expected<OcrProviderConfig, OcrError> result;
  };
  const Case cases[] = {
      {kSaas, OcrProviderConfig{"mineru_saas", std::nullopt, OcrApiFormat::MineruCompatible,
                                OcrExecution::Cloud}},
      {kMathpix,
       OcrProviderConfig{"mathpix", std::nullopt, OcrApiFormat::Mathpix, OcrExecution::Cloud}},
      // Resolved by identifier: the first entry with custom:my-ocr, whatever its name.
      {custom("My OCR"), OcrProviderConfig{"custom:my-ocr", "http://10.0.0.5:8000",
                                           OcrApiFormat::Mathpix, OcrExecution::Custom}},
      {custom("nobody"), std::unexpected(provider_error("自定义 OCR provider 未找到配置"))},
      // The catalogue's template is not a configured service.
      {custom("Custom"), std::unexpected(provider_error("自定义 OCR provider 未找到配置"))},
  };
  // Compares the whole expected value, so a failing case must match in error kind and text as
  // well.
  for (const auto& c : cases)
    EXPECT_EQ(resolve_ocr_provider_config(lib.path(), c.provider), c.result) << c.provider.name;
}

// The custom providers file may be written by hand, past the check of ocr_custom_upsert: a key
// is never sent in clear off this machine and its networks for all that.
TEST(OcrResolution, AHandWrittenPlainHttpAddressOffThisMachineIsRefused) {
  const struct {
    const char* base;
    bool allowed;
  } cases[] = {
      {"https://ocr.example.com", true},      {"http://127.0.0.1:8000", true},
      {"http://localhost:8000", true},        {"http://192.168.1.20:8000", true},
      {"http://[fd00::5]:8000", true},        {"http://ocr.example.com", false},
      {"HTTP://ocr.example.com:8000", false}, {"http://8.8.8.8:8000", false},
      {"http://user@127.0.0.1:8000", false},  {"ftp://127.0.0.1", false},
  };
  for (const auto& c : cases) {
    TempDir lib;
    // Written as raw text, which also ties the test to the key names and the format tag used in
    // the file on disk.
    write_file(ocr_custom_providers_path(lib.path()),
               std::string(R"([{"name":"Mine","ident":"custom:mine","base_url":")") + c.base +
                   R"(","api_format":"mineru_compatible"}])");
    auto r = resolve_ocr_provider_config(lib.path(), custom("Mine"));
    if (c.allowed) {
      ASSERT_TRUE(r) << c.base << ": " << r.error().message;
      // An accepted address comes back exactly as written.
      EXPECT_EQ(r->base_url, c.base);
    } else {
      EXPECT_EQ(r, std::unexpected(provider_error(std::string(kOcrPlainHttpRefusal)))) << c.base;
    }
  }
}

TEST(OcrResolution, UnreadableCustomListIsAProviderErrorWithItsText) {
  TempDir lib;
  // Valid JSON, but an object where the loader needs a list.
  write_file(ocr_custom_providers_path(lib.path()), "{}");
  auto r = resolve_ocr_provider_config(lib.path(), custom("x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, OcrErrorKind::Provider);
  EXPECT_TRUE(r.error().message.starts_with("解析 OCR custom provider 失败："))
      << r.error().message;
}

TEST(OcrResolution, ApiKeyInlineFirstThenStoreAndReadFailuresAreSilent) {
  FakeCredentialStore store;
  store.put(kService, "custom:my-ocr", "stored");
  // An empty or padded inline key is used as it stands, untrimmed, although a stored key exists.
  EXPECT_EQ(resolve_ocr_api_key(custom("My OCR"), "", store), "");
  EXPECT_EQ(resolve_ocr_api_key(custom("My OCR"), "  k ", store), "  k ");
  // A key filed for "My OCR" is found under the spelling "my-ocr", because both have the
  // identifier "custom:my-ocr".
  EXPECT_EQ(resolve_ocr_api_key(custom("my-ocr"), std::nullopt, store), "stored");
  EXPECT_EQ(resolve_ocr_api_key(kMathpix, std::nullopt, store), std::nullopt);
  // The entry is still in the store, but a failed read now gives the same result as a missing one.
  store.fail_reads = "keyring locked";
  EXPECT_EQ(resolve_ocr_api_key(custom("My OCR"), std::nullopt, store), std::nullopt);
}

TEST(OcrEndpointBinding, FixedServicesAndBaselessConfigsAreNotChecked) {
  FakeCredentialStore store;
  // With reads set to fail, a check that did consult the store could not succeed quietly.
  store.fail_reads = "would fail";
  const OcrProviderConfig cloud{"mathpix", std::nullopt, OcrApiFormat::Mathpix,
                                OcrExecution::Cloud};
  EXPECT_TRUE(check_ocr_endpoint_binding(kMathpix, cloud, "k", store));
  // A custom provider is skipped as well when its configuration has no base address.
  EXPECT_TRUE(check_ocr_endpoint_binding(custom("a"), cloud, "k", store));
  EXPECT_EQ(store.reads + store.writes, 0);
}

TEST(OcrEndpointBinding, FirstUseBindsAndAChangedAddressFails) {
  FakeCredentialStore store;
  const auto p = custom("My OCR");
  OcrProviderConfig config{"custom:my-ocr", " http://127.0.0.1:9000// ",
                           OcrApiFormat::MineruCompatible, OcrExecution::Custom};
  // An empty inline key needs no binding.
  EXPECT_TRUE(check_ocr_endpoint_binding(p, config, std::string(), store));
  EXPECT_EQ(store.reads + store.writes, 0);
  ASSERT_TRUE(check_ocr_endpoint_binding(p, config, std::string("k"), store));
  EXPECT_EQ(store.get(kService, "custom:my-ocr.endpoint"), "http://127.0.0.1:9000");
  // A single trailing slash normalises to the bound address and so does not count as a change.
  config.base_url = "http://127.0.0.1:9000/";
  EXPECT_TRUE(check_ocr_endpoint_binding(p, config, std::string("k"), store));
  config.base_url = "http://192.168.1.9:9000";
  auto changed = check_ocr_endpoint_binding(p, config, std::string("k"), store);
  ASSERT_FALSE(changed);
  // The full text is compared, so exchanging the bound and the current address in the message
  // would fail the test.
  EXPECT_EQ(
      changed.error(),
      provider_error(
          "该 provider 的服务地址已变更，为避免 API key 被发往非预期的服务器，本次调用已中止。"
          "配置 key 时绑定的地址：http://127.0.0.1:9000；当前配置的地址：http://192.168.1.9:9000。"
          "如果这是你自己改的，请到设置里重新保存一次该 provider 的 API key 以确认新地址。"));
}

// The opposite of the key lookup, where a failed read passes as "no key": without the binding
// nobody can tell whether the address has changed, so the call stops.
TEST(OcrEndpointBinding, UnreadableBindingFailsClosed) {
  FakeCredentialStore store;
  store.fail_reads = "locked";
  const OcrProviderConfig config{"custom:a", "http://127.0.0.1", OcrApiFormat::MineruCompatible,
                                 OcrExecution::Custom};
  auto r = check_ocr_endpoint_binding(custom("a"), config, std::string("k"), store);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            provider_error("无法校验 API key 绑定的服务地址（读 keychain 失败：locked）；"
                           "出于安全考虑本次调用已中止"));
}

TEST(OcrEndpointBinding, ClearingDeletesOnlyTheBinding) {
  FakeCredentialStore store;
  // Key and binding are both present, so deleting too much would show.
  store.put(kService, "custom:a", "key");
  store.put(kService, "custom:a.endpoint", "http://x");
  ASSERT_TRUE(clear_ocr_endpoint_binding(custom("a"), store));
  EXPECT_EQ(store.get(kService, "custom:a.endpoint"), std::nullopt);
  EXPECT_EQ(store.get(kService, "custom:a"), "key");
  EXPECT_TRUE(clear_ocr_endpoint_binding(custom("a"), store));  // missing counts as deleted
  // A failing delete returns the store's own text with nothing added.
  store.fail_deletes = "denied";
  EXPECT_EQ(clear_ocr_endpoint_binding(custom("a"), store), std::unexpected(std::string("denied")));
}

TEST(NextUntriedOcrProvider, WalksTheCandidatesInOrder) {
  TempDir with_local, without_local, unreadable;
  // The blanks around the name are deliberate: the entry must be recognised after trimming, and
  // the result must carry the plain name.
  ASSERT_TRUE(save_ocr_custom_providers(
      with_local.path(),
      {{" 本地 MinerU ", "custom:mineru", "http://127.0.0.1", OcrApiFormat::MineruCompatible}}));
  // Not JSON at all, so loading this library's custom list fails.
  write_file(ocr_custom_providers_path(unreadable.path()), "nope");
  const std::string all_tried = "已尝试所有可用 OCR provider，请直接编辑或改用重新拆分";
  struct Case {
    const TempDir* lib;
    std::vector<OcrProvider> tried;
    std::string job;
    std::expected<OcrProvider, OcrError> result;
  };
  // With nothing tried and a job on "mineru_saas", the first candidate is skipped and Mathpix
  // follows. A job on "custom:x" rules out no candidate, so MinerU SaaS comes first. In the last
  // case the unreadable list is not reported; the caller gets the same "all tried" error as for a
  // library without a local MinerU.
  const Case cases[] = {
      {&without_local, {}, "mineru_saas", kMathpix},
      {&without_local, {}, "custom:x", kSaas},
      {&without_local, {kMathpix}, "mineru_saas", kSaas},  // `tried` replaces the job's provider
      {&with_local, {kSaas, kMathpix}, "mineru_saas", custom("本地 MinerU")},
      {&with_local,
       {kSaas, kMathpix, custom("本地 MinerU")},
       "",
       std::unexpected(provider_error(all_tried))},
      {&without_local,
       {kSaas, kMathpix},
       "mineru_saas",
       std::unexpected(provider_error(all_tried))},
      {&unreadable, {kSaas, kMathpix}, "", std::unexpected(provider_error(all_tried))},
  };
  for (const auto& c : cases)
    EXPECT_EQ(next_untried_ocr_provider(c.lib->path(), c.tried, c.job), c.result) << c.job;
}

}  // namespace
}  // namespace kovrin::app
