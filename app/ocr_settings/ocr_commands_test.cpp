/*
 * Runs the commands for custom OCR services, stored keys and the default provider, and checks
 * their results, the files they leave and their log lines. Each test has its own temporary library
 * or fake credential store, so nothing carries over between tests. A custom provider's name yields
 * its ident, the ident names the key entry, and the ident plus ".endpoint" names the address the
 * key is bound to. Saving a key drops that binding and the next endpoint check writes it from the
 * configured base URL, so the order of these calls matters wherever a binding is examined.
 */
#include "app/ocr_settings/ocr_commands.hpp"

#include <gtest/gtest.h>

#include "app/ocr_settings/ocr_resolution.hpp"
#include "app/ocr_settings/ocr_settings_file.hpp"
#include "base/json/reader.hpp"
#include "base/testing/fake_credential_store.hpp"
#include "base/testing/log_capture.hpp"
#include "base/testing/temp_dir.hpp"

namespace kovrin::app {
namespace {

using testing::FakeCredentialStore;
using testing::LogCapture;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Tests seed and inspect the store directly under this service name, so it has to match the one
// the commands use.
const std::string kService = "com.kovrin.local.ocr-key";
constexpr auto kMineru = OcrApiFormat::MineruCompatible;
OcrProvider custom(std::string name) { return {OcrProviderKind::Custom, std::move(name)}; }

// The E-CMD-IO detail of a failed command, or "<ok>".
template <class T>
std::string detail_of(const std::expected<T, AppError>& r) {
  if (r) return "<ok>";
  const auto* cmd = std::get_if<AppError::Command>(&r.error().value);
  if (!cmd) return "<not a command error>";
  // These expectations do not end the function, so a wrong code is reported and the caller still
  // gets the detail to compare.
  EXPECT_EQ(cmd->code, "E-CMD-IO");
  EXPECT_EQ(cmd->message_key, "errors.cmd.io");
  return cmd->detail;
}

// Runs ocr_custom_upsert the way the command does: from its JSON arguments to its reply.
std::string upsert_json(const std::filesystem::path& lib, std::string_view config_json) {
  auto value = json::parse(config_json);
  EXPECT_TRUE(value) << config_json;
  auto config = deserialize_ocr_custom_provider_config_args(*value);
  // The tag keeps arguments that could not be decoded apart from a command that failed, which
  // returns "<failed>".
  if (!config) return "<args> " + config.error().text();
  auto reply = respond_ocr_custom_config(outcome_of(ocr_custom_upsert(lib, *config)));
  if (!reply) return "<failed>";
  return *reply;
}

TEST(OcrCustomUpsert, StoresTheTrimmedNameComputedIdentAndNormalisedBase) {
  TempDir lib;
  // The submitted ident is ignored. The name is trimmed to "My OCR", then lowercased with its
  // blank turned into a dash, giving custom:my-ocr. The base loses its outer blanks and both
  // trailing slashes.
  EXPECT_EQ(upsert_json(lib.path(), R"({"name": "  My OCR ", "ident": "whatever",
      "base_url": " http://127.0.0.1:9000// ", "api_format": "mineru_compatible"})"),
            R"({"name":"My OCR","ident":"custom:my-ocr","base_url":"http://127.0.0.1:9000",)"
            R"("api_format":"mineru_compatible"})");
  // The reply is compact JSON, while the file holds the same four keys indented inside a list.
  EXPECT_EQ(read_file(ocr_custom_providers_path(lib.path())),
            "[\n  {\n    \"name\": \"My OCR\",\n    \"ident\": \"custom:my-ocr\",\n"
            "    \"base_url\": \"http://127.0.0.1:9000\",\n    \"api_format\": "
            "\"mineru_compatible\"\n  }\n]");
  auto listed = respond_ocr_custom_list(outcome_of(ocr_custom_list(lib.path())));
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed, R"([{"name":"My OCR","ident":"custom:my-ocr","base_url":)"
                     R"("http://127.0.0.1:9000","api_format":"mineru_compatible"}])");
}

TEST(OcrCustomUpsert, RefusesBeforeWritingAnything) {
  const std::string http_only =
      "OCR custom provider baseURL 使用 http:// 时只能指向本机或局域网地址（如 127.0.0.1、"
      "192.168.x.x）；其他地址请使用 https://，以免 API key 被明文发送";
  const std::string scheme = "OCR custom provider baseURL 必须以 http:// 或 https:// 开头";
  struct Case {
    std::string name, base_url, detail;
  };
  const Case cases[] = {
      {" \u3000", "https://a", "OCR custom provider name 不能为空"},
      {"a", " /// ", "OCR custom provider baseURL 不能为空"},
      {"a", "HTTPS://a.example", scheme},
      {"a", "https://", scheme},  // "https://" loses its slashes first
      {"a", "ftp://a", scheme},
      {"Custom", "https://a", "OCR custom provider name `Custom` 是保留名称"},
      {"custom", "https://a", "OCR custom provider name `Custom` 是保留名称"},
      {" CUSTOM ", "https://a", "OCR custom provider name `Custom` 是保留名称"},
      // Plain HTTP is kept to this machine and private networks.
      {"a", "http://mineru.example.com", http_only},
      {"a", "http://8.8.8.8:8000", http_only},
      {"a", "http://127.0.0.1@evil.example", http_only},
      {"a", "http://evil.example\\@127.0.0.1", http_only},
      {"a", "http://[2001:4860::1]:80", http_only},
      {"a", "http://:80", http_only},
  };
  // A new library for each case means that an `.index` directory found afterwards can only come
  // from that case.
  for (const auto& c : cases) {
    TempDir lib;
    auto r = ocr_custom_upsert(lib.path(), {c.name, "", c.base_url, kMineru});
    EXPECT_EQ(detail_of(r), c.detail) << c.name << " " << c.base_url;
    // The value the refusal's text always read back as.
    ASSERT_FALSE(r);
    // The returned error must have the same debug form as one built from the bare message, so its
    // structure is checked as well as its detail.
    EXPECT_EQ(debug_app_error(r.error()), debug_app_error(app_error_from_message(c.detail)));
    // Even the directory must be absent, which holds only if the checks come before the first
    // write.
    EXPECT_FALSE(std::filesystem::exists(lib.path() / ".index")) << c.base_url;
  }
}

TEST(OcrCustomUpsert, AcceptsLocalAndPrivateHttpAndAnyHttps) {
  // The plain HTTP entries cover loopback by address and by name, the three private IPv4 ranges
  // (10.x, 172.16.x, 192.168.x) and an IPv6 unique local address. Ports and paths do not matter,
  // and the host name is matched without case. The https entry shows that a public host is
  // accepted there.
  const std::string bases[] = {
      "http://127.0.0.1:9000", "http://localhost:8000/v1", "http://192.168.1.20",
      "http://10.1.2.3:80",    "http://172.16.0.9",        "http://[::1]:9000",
      "http://[fd00::5]",      "https://ocr.example.com",  "http://LOCALHOST",
  };
  for (const auto& base : bases) {
    TempDir lib;
    EXPECT_EQ(detail_of(ocr_custom_upsert(lib.path(), {"a", "", base, kMineru})), "<ok>") << base;
  }
}

TEST(OcrCustomUpsert, SecondNameWithTheSameIdentIsRefusedAndTheSameNameReplacesInPlace) {
  TempDir lib;
  ASSERT_TRUE(ocr_custom_upsert(lib.path(), {"my ocr", "", "https://one", kMineru}));
  // A second entry gives the later replacement a position to keep. The name also shows that
  // "Custom" is reserved as a whole word, not as a prefix.
  ASSERT_TRUE(ocr_custom_upsert(lib.path(), {"Custom 1", "", "https://two", kMineru}));
  const std::string before = read_file(ocr_custom_providers_path(lib.path()));
  // "My OCR" and "my ocr" both become custom:my-ocr. Two entries with one ident would share one
  // key entry, so the second name is refused and the file stays byte for byte the same.
  EXPECT_EQ(detail_of(ocr_custom_upsert(lib.path(), {"My OCR", "", "https://x", kMineru})),
            "OCR custom provider ident=custom:my-ocr 已被 `my ocr` 使用");
  EXPECT_EQ(read_file(ocr_custom_providers_path(lib.path())), before);

  // An exactly equal name means an update: base and protocol change, and the entry stays first in
  // the list.
  auto replaced =
      ocr_custom_upsert(lib.path(), {"my ocr", "", "https://three", OcrApiFormat::Mathpix});
  ASSERT_TRUE(replaced);
  auto list = ocr_custom_list(lib.path());
  ASSERT_TRUE(list);
  const std::vector<OcrCustomProviderConfig> expected = {
      {"my ocr", "custom:my-ocr", "https://three", OcrApiFormat::Mathpix},
      {"Custom 1", "custom:custom-1", "https://two", kMineru}};
  EXPECT_EQ(*list, expected);
}

TEST(OcrCustomUpsert, ConfigArgumentNeedsAllFourKeysAndAKnownFormat) {
  TempDir lib;
  // The ident must be present although its value is ignored.
  EXPECT_TRUE(
      upsert_json(lib.path(), R"({"name":"a","base_url":"https://a","api_format":"mathpix"})")
          .starts_with("<args> missing field `ident`"));
  EXPECT_TRUE(upsert_json(lib.path(), R"({"name":"a","ident":"","base_url":"https://a",)"
                                      R"("api_format":"aliyun_duguang"})")
                  .starts_with("<args> unknown variant `aliyun_duguang`"));
  // An array is read by position in field order: name, ident, base URL, protocol. The empty ident
  // is replaced by custom:a.
  EXPECT_EQ(upsert_json(lib.path(), R"(["a", "", "https://a", "mathpix"])"),
            R"({"name":"a","ident":"custom:a","base_url":"https://a","api_format":"mathpix"})");
}

TEST(OcrCustomDelete, RemovesEntryKeyAndBindingButNotTheDefaultChoice) {
  TempDir lib;
  FakeCredentialStore store;
  ASSERT_TRUE(ocr_custom_upsert(lib.path(), {"My OCR", "", "https://a", kMineru}));
  ASSERT_TRUE(ocr_custom_upsert(lib.path(), {"Other", "", "https://b", kMineru}));
  ASSERT_TRUE(set_active_ocr_provider(lib.path(), custom("My OCR")));
  // The deleted provider gets both a key and a binding, and the other one a key, so the checks can
  // tell a targeted cleanup from a wider one.
  store.put(kService, "custom:my-ocr", "key");
  store.put(kService, "custom:my-ocr.endpoint", "https://a");
  store.put(kService, "custom:other", "other key");
  ASSERT_TRUE(ocr_custom_delete(lib.path(), "custom:my-ocr", store));
  auto list = ocr_custom_list(lib.path());
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].name, "Other");
  EXPECT_EQ(store.get(kService, "custom:my-ocr"), std::nullopt);
  EXPECT_EQ(store.get(kService, "custom:my-ocr.endpoint"), std::nullopt);
  EXPECT_EQ(store.get(kService, "custom:other"), "other key");
  // The default choice still names the deleted provider, because deletion leaves the settings
  // alone.
  EXPECT_EQ(ocr_settings_get(lib.path()).active_provider, custom("My OCR"));
}

TEST(OcrCustomDelete, UnknownIdentChangesNothing) {
  TempDir lib;
  FakeCredentialStore store;
  ASSERT_TRUE(ocr_custom_upsert(lib.path(), {"My OCR", "", "https://a", kMineru}));
  store.put(kService, "custom:my-ocr", "key");
  const std::string before = read_file(ocr_custom_providers_path(lib.path()));
  // Exact comparison: an ident with blanks around it is another ident.
  EXPECT_EQ(detail_of(ocr_custom_delete(lib.path(), " custom:my-ocr", store)),
            "未找到 ident= custom:my-ocr 的 OCR custom provider");
  EXPECT_EQ(read_file(ocr_custom_providers_path(lib.path())), before);
  // No delete was even attempted, so the ident has to be found in the list before the store is
  // touched.
  EXPECT_EQ(store.deletes, 0);
  EXPECT_EQ(store.get(kService, "custom:my-ocr"), "key");
}

TEST(OcrCustomDelete, FailedCleanupIsLoggedAndTheDeletionStands) {
  TempDir lib;
  FakeCredentialStore store;
  ASSERT_TRUE(ocr_custom_upsert(lib.path(), {"a", "", "https://a", kMineru}));
  store.fail_deletes = "denied";
  LogCapture logs;
  ASSERT_TRUE(ocr_custom_delete(lib.path(), "custom:a", store));
  // The entry is gone from the file although neither store entry could be deleted.
  EXPECT_EQ(read_file(ocr_custom_providers_path(lib.path())), "[]");
  // Two records, key first and binding second, show that a failed key deletion does not stop the
  // attempt on the binding.
  ASSERT_EQ(logs.records().size(), 2u);
  EXPECT_EQ(logs.records()[0].message, "[ocr::custom_provider] 清 API key 失败：denied");
  EXPECT_EQ(logs.records()[1].message, "[ocr::custom_provider] 清 endpoint 绑定 失败：denied");
}

TEST(OcrKeyCommands, SetStoresTheTrimmedKeyAndDropsTheBinding) {
  FakeCredentialStore store;
  const auto p = custom("My OCR");
  // An old binding is planted so that its removal by the key save can be seen.
  store.put(kService, "custom:my-ocr.endpoint", "http://old");
  ASSERT_TRUE(ocr_key_set(p, "  sk-1 \n", store));
  EXPECT_EQ(store.get(kService, "custom:my-ocr"), "sk-1");
  EXPECT_EQ(store.get(kService, "custom:my-ocr.endpoint"), std::nullopt);
  EXPECT_EQ(ocr_key_get_masked(custom("my-ocr"), store), true);  // same identifier
  EXPECT_EQ(ocr_key_get_masked({OcrProviderKind::Mathpix, ""}, store), false);

  // The first save removed the binding, so it is planted again to show that deleting the key
  // through blanks drops it too.
  store.put(kService, "custom:my-ocr.endpoint", "http://bound");
  ASSERT_TRUE(ocr_key_set(p, " \t ", store));  // blanks delete the key
  EXPECT_EQ(store.get(kService, "custom:my-ocr"), std::nullopt);
  EXPECT_EQ(store.get(kService, "custom:my-ocr.endpoint"), std::nullopt);
  EXPECT_EQ(ocr_key_get_masked(p, store), false);
}

TEST(OcrKeyCommands, ClearDeletesKeyAndBinding) {
  FakeCredentialStore store;
  store.put(kService, "mathpix", "k");
  ASSERT_TRUE(ocr_key_clear({OcrProviderKind::Mathpix, ""}, store));
  EXPECT_EQ(store.get(kService, "mathpix"), std::nullopt);
  EXPECT_TRUE(ocr_key_clear({OcrProviderKind::Mathpix, ""}, store));  // nothing left: still fine
}

TEST(OcrKeyCommands, StoreFailuresFailTheCommandAndLeaveTheBinding) {
  FakeCredentialStore store;
  const auto p = custom("a");
  store.put(kService, "custom:a.endpoint", "http://bound");
  // The key write comes before the binding is dropped. When it fails, the command ends there with
  // the store's own text as detail, and the old binding remains.
  store.fail_writes = "keyring locked";
  EXPECT_EQ(detail_of(ocr_key_set(p, "k", store)), "keyring locked");
  // Write failures are switched off again so that the next error can only come from reading.
  store.fail_writes.reset();
  store.fail_reads = "no service";
  EXPECT_EQ(detail_of(ocr_key_get_masked(p, store)), "no service");
  store.fail_deletes = "denied";
  EXPECT_EQ(detail_of(ocr_key_clear(p, store)), "denied");
  EXPECT_EQ(store.get(kService, "custom:a.endpoint"), "http://bound");
}

TEST(OcrKeyCommands, FailedBindingClearIsOnlyLogged) {
  // The key write succeeds; deleting the binding fails.
  class FailingBindingDelete final : public CredentialStore {
   public:
    FakeCredentialStore inner;
    // Reads and writes pass straight through to the inner fake; only deletion behaves differently.
    std::expected<std::optional<std::string>, CredentialError> read_entry(
        std::string_view s, std::string_view a) override {
      return inner.read_entry(s, a);
    }
    std::expected<void, CredentialError> write_entry(std::string_view s, std::string_view a,
                                                     std::string_view v) override {
      return inner.write_entry(s, a, v);
    }
    std::expected<void, CredentialError> delete_entry(std::string_view s,
                                                      std::string_view a) override {
      // The suffix singles out the binding entry, so deleting the key itself still succeeds.
      if (a.ends_with(".endpoint")) return std::unexpected(CredentialError{"busy"});
      return inner.delete_entry(s, a);
    }
  } store;
  LogCapture logs;
  EXPECT_EQ(detail_of(ocr_key_set(custom("a"), "k", store)), "<ok>");
  EXPECT_EQ(detail_of(ocr_key_clear(custom("a"), store)), "<ok>");
  // One record comes from the set and one from the clear. Both commands report success because the
  // key operation had already worked.
  ASSERT_EQ(logs.records().size(), 2u);
  for (const auto& r : logs.records())
    EXPECT_EQ(r.message, "[ocr::commands] 清 endpoint 绑定失败，下次调用可能被旧绑定拦下：busy");
}

TEST(OcrKeyCommands, FirstRecognitionBindsAndAChangedBaseFailsUntilTheKeyIsSavedAgain) {
  TempDir lib;
  FakeCredentialStore store;
  // This name gets the short ident custom:mineru without a hash, which is why the entries below
  // are looked up under it.
  const auto p = custom("本地 MinerU");
  ASSERT_TRUE(ocr_custom_upsert(lib.path(), {"本地 MinerU", "", "http://127.0.0.1:8000", kMineru}));
  ASSERT_TRUE(ocr_key_set(p, "sk", store));
  EXPECT_EQ(store.get(kService, "custom:mineru.endpoint"), std::nullopt);  // not at saving

  // Goes through the steps in order: the configured provider, then its key, then the binding
  // check. The configuration is read from disk on each call, so a later upsert is seen by the next
  // run.
  auto run = [&]() -> std::expected<void, OcrError> {
    auto config = resolve_ocr_provider_config(lib.path(), p);
    if (!config) return std::unexpected(config.error());
    return check_ocr_endpoint_binding(p, *config, resolve_ocr_api_key(p, std::nullopt, store),
                                      store);
  };
  // With no binding stored, the check accepts the current base and records it.
  ASSERT_TRUE(run());
  EXPECT_EQ(store.get(kService, "custom:mineru.endpoint"), "http://127.0.0.1:8000");
  ASSERT_TRUE(
      ocr_custom_upsert(lib.path(), {"本地 MinerU", "", "http://192.168.0.7:8000", kMineru}));
  auto refused = run();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, OcrErrorKind::Provider);
  EXPECT_NE(
      refused.error().message.find("配置 key 时绑定的地址：http://127.0.0.1:8000；当前配置的地址："
                                   "http://192.168.0.7:8000。"),
      std::string::npos);
  // Saving drops the old binding even though the key text is the same, so the following run starts
  // unbound.
  ASSERT_TRUE(ocr_key_set(p, "sk", store));  // saving again confirms the new address
  EXPECT_TRUE(run());
}

TEST(OcrSettingsCommands, GetShowsDefaultsForMissingAndDamagedFiles) {
  TempDir missing, damaged;
  // With no notice to show, the reply leaves its key out instead of writing null, as it does for
  // the provider.
  auto reply = respond_ocr_settings(CommandOutcome<OcrSettings>(ocr_settings_get(missing.path())));
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, R"({"active_provider":null})");

  write_file(ocr_settings_path(damaged.path()), "{broken");
  LogCapture logs;
  // Reading falls back to the defaults with a single warning and leaves the damaged text in place,
  // so its content is not lost.
  EXPECT_EQ(ocr_settings_get(damaged.path()), OcrSettings{});
  ASSERT_EQ(logs.records().size(), 1u);
  EXPECT_TRUE(logs.records()[0].message.starts_with(
      "[ocr::settings] 读设置失败，UI 层用默认渲染：解析 ocr-settings.json 失败："))
      << logs.records()[0].message;
  EXPECT_EQ(logs.records()[0].level, LogLevel::Warn);
  EXPECT_EQ(read_file(ocr_settings_path(damaged.path())), "{broken");
  // Setting is blocked on the damaged file.
  EXPECT_TRUE(detail_of(set_active_ocr_provider(damaged.path(), custom("x")))
                  .starts_with("解析 ocr-settings.json 失败："));
}

TEST(OcrSettingsCommands, SetStoresAnyProviderAndKeepsTheRetirementNotice) {
  TempDir lib;
  // The stored choice is of a retired kind, which is what produces the notice in the reply below.
  write_file(ocr_settings_path(lib.path()), R"({"active_provider": {"kind": "aliyun_duguang"}})");
  // No custom provider of this name exists in the library; setting the choice does not look it up.
  auto set = set_active_ocr_provider(lib.path(), custom("nowhere defined"));
  ASSERT_TRUE(set);
  auto reply = respond_ocr_settings(outcome_of(std::move(set)));
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, R"({"active_provider":{"kind":"custom","name":"nowhere defined"},)"
                    R"("removed_provider_notice":"aliyun_duguang"})");
  // The notice appears only in the reply to the set. The file now holds the new choice, so a later
  // read has nothing retired to report.
  EXPECT_EQ(ocr_settings_get(lib.path()), (OcrSettings{custom("nowhere defined"), std::nullopt}));
}

}  // namespace
}  // namespace kovrin::app
