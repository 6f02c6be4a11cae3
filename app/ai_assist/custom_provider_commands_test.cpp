/*
 * Runs the custom provider commands against real list files in temporary libraries and checks both
 * the answer and what is left on disk. The upsert tests cover cleaning, refusals, the plain HTTP
 * rule and names that share an identity; the delete tests use a fake credential store to see which
 * keys go. A recurring check is that a refused change leaves the list file as it was, or absent if
 * there was none.
 */
#include "app/ai_assist/custom_provider_commands.hpp"

#include <gtest/gtest.h>

#include "app/ai_assist/testing/assist_fixture.hpp"
#include "app/ai_providers/key_check.hpp"
#include "base/testing/fake_credential_store.hpp"
#include "base/testing/log_capture.hpp"
#include "base/testing/temp_dir.hpp"

namespace kovrin::app {
namespace {

namespace fs = std::filesystem;
using kovrin::testing::TempDir;

// The ident is deliberately wrong: an upsert has to replace it with the one derived from the name.
// The default address is https, so tests about names do not run into the plain HTTP rule.
CustomProviderConfig config(std::string name, std::string base = "https://llm.example/v1",
                            std::string model = "m1") {
  return {.name = std::move(name),
          .ident = "custom:ignored",
          .base_url = std::move(base),
          .model = std::move(model),
          .api_format = AiApiFormat::openai_compatible};
}

// Gives code and message as one string, such as "E-CMD-IO ..." followed by the detail, so a
// comparison covers both.
std::string detail(const AppError& e) { return testing::command_detail(e); }

fs::path list_file(const TempDir& lib) {
  return lib.path() / ".index" / "ai-custom-providers.json";
}

TEST(CustomUpsert, CleansTheEntryAndDerivesTheIdent) {
  TempDir lib;
  // Spaces go from all three fields and the trailing slashes from the address; the name keeps its
  // capitals, while the ident folds them and turns the space into a hyphen.
  auto stored = ai_custom_upsert(lib.path(), config("  My LLM ", " https://h.test/v1/// ", " m "));
  ASSERT_TRUE(stored) << detail(stored.error());
  EXPECT_EQ(*stored, (CustomProviderConfig{"My LLM", "custom:my-llm", "https://h.test/v1", "m",
                                           AiApiFormat::openai_compatible}));
  // The list read back from disk must equal the returned entry, so the reply shows what was really
  // saved.
  EXPECT_EQ(ai_custom_list(lib.path()), std::vector<CustomProviderConfig>{*stored});
}

TEST(CustomUpsert, RefusesBadEntriesAndLeavesTheFileAlone) {
  TempDir lib;
  struct Case {
    CustomProviderConfig config;
    const char* detail;
  };
  const Case cases[] = {
      {config(" ", ""), "Custom provider name 不能为空"},
      {config("a", "///"), "Custom provider baseURL 不能为空"},
      {config("a", "ftp://h"), "Custom provider baseURL 必须以 http:// 或 https:// 开头"},
      {config("a", "HTTPS://h"), "Custom provider baseURL 必须以 http:// 或 https:// 开头"},
      {config("a", "http://"), "Custom provider baseURL 必须以 http:// 或 https:// 开头"},
      {config("a", "http://h", "  "), "Custom provider model 不能为空"},
  };
  for (const Case& c : cases) {
    auto r = ai_custom_upsert(lib.path(), c.config);
    ASSERT_FALSE(r);
    EXPECT_EQ(detail(r.error()), std::string("E-CMD-IO ") + c.detail);
  }
  // The refusals come before the list is read or saved, so not even an empty file may appear.
  EXPECT_FALSE(fs::exists(list_file(lib)));
}

// A key sent over plain HTTP is readable on every network it crosses: such an address is kept
// only on this machine or a private network.
TEST(CustomUpsert, PlainHttpOnlyToThisMachineOrAPrivateAddress) {
  // Private and loopback hosts pass with plain HTTP, in IPv4, IPv6 and by the name localhost; a
  // public name or number does not. The last row has the same host and port as an accepted one,
  // but the user part before the @ is enough to refuse it.
  const struct {
    const char* base;
    bool saved;
  } cases[] = {
      {"https://llm.example/v1", true},    {"http://127.0.0.1:1234/v1", true},
      {"http://localhost:11434/v1", true}, {"http://192.168.1.5:8000/v1", true},
      {"http://[::1]:8000", true},         {"http://llm.example/v1", false},
      {"http://8.8.8.8:8000/v1", false},   {"http://user@127.0.0.1:1234/v1", false},
  };
  for (const auto& c : cases) {
    // A new library for each row, so that the count of one and the missing file speak of this row
    // alone.
    TempDir lib;
    auto r = ai_custom_upsert(lib.path(), config("a", c.base));
    if (c.saved) {
      ASSERT_TRUE(r) << c.base << ": " << detail(r.error());
      EXPECT_EQ(ai_custom_list(lib.path()).size(), 1u);
    } else {
      ASSERT_FALSE(r) << c.base;
      EXPECT_EQ(detail(r.error()), "E-CMD-IO " + std::string(kCustomPlainHttpRefusal));
      EXPECT_FALSE(fs::exists(list_file(lib)));
    }
  }
}

TEST(CustomUpsert, TheSameNameReplacesInPlaceAndAnotherNameOfTheSameIdentIsRefused) {
  TempDir lib;
  ASSERT_TRUE(ai_custom_upsert(lib.path(), config("甲")));
  ASSERT_TRUE(ai_custom_upsert(lib.path(), config("other")));
  // The entry is found by its ident and the names agree, so it is overwritten at index 0 and
  // "other" stays behind it. Appending would have made three entries.
  auto again = ai_custom_upsert(lib.path(), config("甲", "http://127.0.0.1:9/v1", "m2"));
  ASSERT_TRUE(again);
  auto list = ai_custom_list(lib.path());
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].base_url, "http://127.0.0.1:9/v1");  // replaced where it stood
  EXPECT_EQ(list[0].ident, "custom:unnamed");

  // Kept as raw bytes: comparing the file afterwards shows that the refused upsert wrote nothing,
  // which comparing loaded lists would not.
  const std::string before = kovrin::testing::read_file(list_file(lib));
  // A second Chinese-only name gives the same ident: it would take over the first one's keys.
  auto taken = ai_custom_upsert(lib.path(), config("乙"));
  ASSERT_FALSE(taken);
  EXPECT_EQ(detail(taken.error()),
            "E-CMD-IO 已有自定义服务「甲」，名称只含汉字的服务会共用同一组密钥："
            "请给这个服务的名称加上字母或数字");
  EXPECT_EQ(kovrin::testing::read_file(list_file(lib)), before);
}

// The refusal names the service that holds the identity, by its name, and says what to change:
// letters or digits for a name whose slug is empty, another name where the slugs coincide.
TEST(CustomUpsert, AClashingNameIsToldByTheOtherServicesNameAndWhatToChange) {
  // The first pair has no letter or digit, so both slugs are empty and both idents are
  // "custom:unnamed". The second differs only in capitals and gives "custom:my-box" twice. In the
  // third, folding the capital and dropping the Chinese part leaves the same slug.
  const struct {
    const char* first;
    const char* second;
    const char* detail;
  } cases[] = {
      {"学校模型", "校内模型",
       "已有自定义服务「学校模型」，名称只含汉字的服务会共用同一组密钥："
       "请给这个服务的名称加上字母或数字"},
      {"My Box", "my box",
       "已有自定义服务「My Box」，两个名称只在大小写、汉字或符号上不同，"
       "会共用同一组密钥：请换一个名称"},
      {"School LLM", "school LLM（学校）",
       "已有自定义服务「School LLM」，两个名称只在大小写、汉字或符号上不同，会共用同一组密钥："
       "请换一个名称"},
  };
  for (const auto& c : cases) {
    TempDir lib;
    ASSERT_TRUE(ai_custom_upsert(lib.path(), config(c.first)));
    auto r = ai_custom_upsert(lib.path(), config(c.second));
    ASSERT_FALSE(r) << c.second;
    EXPECT_EQ(detail(r.error()), std::string("E-CMD-IO ") + c.detail) << c.second;
    ASSERT_EQ(ai_custom_list(lib.path()).size(), 1u);
    // The first service keeps its name, so the refused one has not replaced it in the single entry
    // left.
    EXPECT_EQ(ai_custom_list(lib.path())[0].name, c.first);
  }
}

TEST(CustomUpsert, ABrokenListFileIsNeverReplaced) {
  TempDir lib;
  // JSON cut off in the middle. The forgiving loader would take it for an empty list, and saving
  // from that would wipe out the teacher's services; the changing commands therefore use the
  // strict reader and stop.
  kovrin::testing::write_file(list_file(lib), "[{\"name\": broken");
  auto r = ai_custom_upsert(lib.path(), config("new"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(detail(r.error()).starts_with("E-CMD-IO ai-custom-providers.json 解析失败："));
  EXPECT_EQ(kovrin::testing::read_file(list_file(lib)), "[{\"name\": broken");
  // A delete reads the list in the same strict way, so it stops before looking for the ident and
  // leaves the broken file as it is.
  auto d = ai_custom_delete(lib.path(), "custom:x");
  ASSERT_FALSE(d);
  EXPECT_EQ(kovrin::testing::read_file(list_file(lib)), "[{\"name\": broken");
}

TEST(CustomDelete, RemovesTheEntryItsKeysAndItsBinding) {
  TempDir lib;
  ASSERT_TRUE(ai_custom_upsert(lib.path(), config("Keep")));
  ASSERT_TRUE(ai_custom_upsert(lib.path(), config("Gone")));
  kovrin::testing::FakeCredentialStore store;
  const std::string service = ai_key_service();
  // Three accounts belong to the one identity: the key pool, the single key under the bare ident
  // and the endpoint binding. The pool of "custom:keep" is there to show that a delete does not
  // reach a neighbour's keys.
  store.put(service, "custom:gone.pool.v1", R"({"keys":["k"]})");
  store.put(service, "custom:gone", "legacy");
  store.put(service, "custom:gone.endpoint", "https://llm.example/v1");
  store.put(service, "custom:keep.pool.v1", R"({"keys":["k2"]})");

  // The ident must match exactly, so capitals make it unknown, although the slug of a name would
  // fold them.
  auto missing = ai_custom_delete(lib.path(), "custom:GONE", store);
  ASSERT_FALSE(missing);
  EXPECT_EQ(detail(missing.error()), "E-CMD-IO 未找到 ident=custom:GONE 的 Custom provider");

  ASSERT_TRUE(ai_custom_delete(lib.path(), "custom:gone", store));
  EXPECT_EQ(ai_custom_list(lib.path()).size(), 1u);
  EXPECT_FALSE(store.get(service, "custom:gone.pool.v1"));
  EXPECT_FALSE(store.get(service, "custom:gone"));
  EXPECT_FALSE(store.get(service, "custom:gone.endpoint"));
  EXPECT_TRUE(store.get(service, "custom:keep.pool.v1"));

  // Removing the last entry leaves a file with an empty array; the file itself is not deleted.
  ASSERT_TRUE(ai_custom_delete(lib.path(), "custom:keep", store));
  EXPECT_EQ(kovrin::testing::read_file(list_file(lib)), "[]");
}

TEST(CustomDelete, AFailedKeyCleanupIsOnlyLogged) {
  TempDir lib;
  ASSERT_TRUE(ai_custom_upsert(lib.path(), config("Gone")));
  kovrin::testing::FakeCredentialStore store;
  // Makes the store's deletes fail with this text, which should turn up in the log message below.
  store.fail_deletes = "keyring locked";
  kovrin::testing::LogCapture logs;
  // The shortened list is saved before the keys are cleared, so a locked keyring cannot bring the
  // entry back, and the command still succeeds.
  ASSERT_TRUE(ai_custom_delete(lib.path(), "custom:gone", store));
  EXPECT_TRUE(ai_custom_list(lib.path()).empty());
  bool logged = false;
  // Searches all records instead of expecting a single one, since clearing the endpoint binding
  // can log a failure of its own.
  for (const auto& r : logs.records()) {
    logged |= r.message == "[ai::custom_provider] 清 API key 失败：keyring locked";
  }
  EXPECT_TRUE(logged);
}

}  // namespace
}  // namespace kovrin::app
