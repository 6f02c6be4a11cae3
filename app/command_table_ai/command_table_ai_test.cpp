#include "app/command_table_ai/command_table_ai.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include "app/ai_assist/testing/assist_fixture.hpp"
#include "app/ai_providers/testing/fake_provider_server.hpp"
#include "app/ai_usage/testing/usage_fixture.hpp"
#include "app/dispatch/blocking_pool.hpp"
#include "app/dispatch/dispatcher.hpp"
#include "app/dispatch/testing/recording_responder.hpp"
#include "app/dispatch/testing/table_lines.hpp"
#include "base/atomic_file.hpp"
#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "base/testing/keyring_session.hpp"
#include "base/testing/temp_dir.hpp"

namespace kovrin::app {
namespace {

namespace fs = std::filesystem;
using test_support::RecordingResponder;
using test_support::table_lines;

TEST(CommandTableAi, DumpMatchesTheTranscribedTable) {
  const fs::path golden =
      fs::path(KOVRIN_SOURCE_DIR) / "app/command_table_ai/testdata/command_table_ai.golden";
  test_support::expect_same_rows(dump_command_table(command_table_ai()),
                                 read_file_bytes(golden).value(), 23);
}

class CommandTableAiDispatch : public ::testing::Test {
 protected:
  CommandTableAiDispatch() {
    testing::keep_loopback_off_proxies();
    auto d = Dispatcher::create(command_table_ai(), states, runtime);
    EXPECT_TRUE(d) << d.error();
    dispatcher = std::move(*d);
  }

  // The answer of one call, waited for (the async rows answer from the runtime).
  std::shared_ptr<RecordingResponder> call(std::string name, json::Value args) {
    auto r = std::make_shared<RecordingResponder>();
    EXPECT_TRUE(dispatcher->invoke_handler({std::move(name), std::move(args), r}));
    EXPECT_TRUE(r->wait(std::chrono::seconds(60)));
    return r;
  }
  json::Value ok(std::string name, json::Value args) {
    auto r = call(name, std::move(args));
    auto v = r->value();
    if (!v) {
      ADD_FAILURE() << name << " failed: "
                    << (r->error() ? json::to_text(*r->error()).value_or("?") : "no answer");
      return nullptr;
    }
    return *v;
  }
  std::string error_text(std::string name, json::Value args) {
    auto r = call(name, std::move(args));
    if (!r->error()) return "<no error>";
    return json::to_text(*r->error()).value_or("?");
  }
  json::Value lib_arg() const { return json::Value(library.path().string()); }

  kovrin::testing::TempDir library;
  std::shared_ptr<ManagedStates> states = std::make_shared<ManagedStates>();
  BlockingPool blocking;
  AsyncRuntime runtime{2, blocking};
  std::unique_ptr<Dispatcher> dispatcher;
};

TEST_F(CommandTableAiDispatch, CustomProvidersAreCheckedStoredAndListed) {
  const json::Value bad = json::parse(R"({"name":"My LLM 2","ident":"","base_url":"ftp://x",)"
                                      R"("model":"m","api_format":"openai_compatible"})")
                              .value();
  EXPECT_NE(error_text("ai_custom_upsert", json::Object{{"libPath", lib_arg()}, {"config", bad}})
                .find("Custom provider baseURL 必须以 http:// 或 https:// 开头"),
            std::string::npos);
  EXPECT_TRUE(ok("ai_custom_list", json::Object{{"libPath", lib_arg()}}).as_array().empty());

  const json::Value good =
      json::parse(R"({"name":"My LLM 2","ident":"whatever","base_url":"http://127.0.0.1:9/v1/",)"
                  R"("model":"m-1","api_format":"openai_compatible"})")
          .value();
  const json::Value stored =
      ok("ai_custom_upsert", json::Object{{"libPath", lib_arg()}, {"config", good}});
  EXPECT_EQ(json::to_text(stored).value(),
            R"({"name":"My LLM 2","ident":"custom:my-llm-2","base_url":"http://127.0.0.1:9/v1",)"
            R"("model":"m-1","api_format":"openai_compatible"})");
  const json::Value list = ok("ai_custom_list", json::Object{{"libPath", lib_arg()}});
  ASSERT_EQ(list.as_array().size(), 1u);
  EXPECT_EQ(list.as_array()[0].find("ident")->as_string(), "custom:my-llm-2");
  EXPECT_TRUE(ok("ai_custom_delete",
                 json::Object{{"libPath", lib_arg()}, {"ident", json::Value("custom:my-llm-2")}})
                  .is_null());
  EXPECT_TRUE(ok("ai_custom_list", json::Object{{"libPath", lib_arg()}}).as_array().empty());
}

TEST_F(CommandTableAiDispatch, ConsentAndSettingsRoundTrip) {
  testing::set_consent(false);
  const json::Value on =
      ok("ai_set_consent", json::Object{{"libPath", lib_arg()}, {"consented", json::Value(true)}});
  EXPECT_TRUE(on.find("consented")->as_bool());
  const json::Value updated =
      ok("ai_update_settings",
         json::Object{{"libPath", lib_arg()},
                      {"defaultProvider", json::parse(R"({"kind":"ollama"})").value()},
                      {"ollamaEndpoint", json::Value("http://127.0.0.1:11434")},
                      {"selectedModel", json::Value("qwen3:8b")}});
  EXPECT_EQ(updated.find("default_provider")->find("kind")->as_string(), "ollama");
  EXPECT_EQ(updated.find("selected_model")->as_string(), "qwen3:8b");
  // The settings view carries the same settings; its key columns come from the store.
  const json::Value view = ok("ai_get_settings", json::Object{{"libPath", lib_arg()}});
  EXPECT_EQ(testing::object_keys(json::to_text(view).value()),
            (std::vector<std::string>{"settings", "keys_present", "key_counts", "key_errors",
                                      "ollama", "lmstudio"}));
  EXPECT_EQ(view.find("settings")->find("selected_model")->as_string(), "qwen3:8b");
  EXPECT_TRUE(view.find("settings")->find("consented")->as_bool());
}

TEST_F(CommandTableAiDispatch, ArgumentsAreReadWithTheRecordRules) {
  // A call request without its prompt, a fallback list that is not a list, a provider of no
  // known kind: each is the dispatcher's argument error and no handler runs.
  EXPECT_EQ(error_text("ai_invoke",
                       json::Object{{"libPath", lib_arg()},
                                    {"request", json::parse(R"({"provider":{"kind":"deep_seek"},)"
                                                            R"("model":"m","purpose":"explain"})")
                                                    .value()}}),
            R"("invalid args `request` for command `ai_invoke`: missing field `prompt`")");
  EXPECT_NE(error_text("ai_set_fallback_models", json::Object{{"models", json::Value("x")}})
                .find("invalid args `models` for command `ai_set_fallback_models`"),
            std::string::npos);
  EXPECT_NE(error_text("ai_clear_key",
                       json::Object{{"provider", json::parse(R"({"kind":"nope"})").value()}})
                .find("invalid args `provider` for command `ai_clear_key`"),
            std::string::npos);
}

TEST_F(CommandTableAiDispatch, AiSwitchedOffRefusesTheCallWithItsCode) {
  testing::set_consent(false);
  const json::Value request = json::parse(R"({"provider":{"kind":"deep_seek"},"model":"m",)"
                                          R"("prompt":"p","purpose":"explain"})")
                                  .value();
  const std::string text =
      error_text("ai_invoke", json::Object{{"libPath", lib_arg()}, {"request", request}});
  EXPECT_NE(text.find("E-EXT-AI-DISABLED"), std::string::npos) << text;
}

// Through the rows only, in a private keyring: the key saved by ai_set_key is the one the
// provider receives, the direct call and the assistant answer with the fake's text, and the
// assistant judges its citations against the candidates.
TEST_F(CommandTableAiDispatch, KeySavedByItsRowIsUsedByTheCallRows) {
  kovrin::testing::TempDir home;
  if (!kovrin::testing::in_rerun()) return kovrin::testing::rerun_in_keyring(home.path());

  testing::FakeProviderServer server;
  testing::CloudAt at(ProviderKind::deep_seek, server);
  testing::AccountOnLoopback account;
  testing::set_consent(true);
  server.reply({200, testing::chat_reply_body("见 [Q:q-1] 与 [Q:q-9]", 10, 5)});

  const json::Value deepseek = json::parse(R"({"kind":"deep_seek"})").value();
  ASSERT_TRUE(ok("ai_set_key", json::Object{{"provider", deepseek}, {"key", json::Value("sk-t")}})
                  .is_null());
  const json::Value reply =
      ok("ai_invoke",
         json::Object{{"libPath", lib_arg()},
                      {"request", json::parse(R"({"provider":{"kind":"deep_seek"},"model":"ds-1",)"
                                              R"("prompt":"解析这道题","purpose":"explain"})")
                                      .value()}});
  EXPECT_EQ(reply.find("text")->as_string(), "见 [Q:q-1] 与 [Q:q-9]");
  EXPECT_EQ(reply.find("usage")->find("input_tokens")->as_uint(), 10u);

  const json::Value rag =
      ok("ai_rag_query",
         json::Object{{"libPath", lib_arg()},
                      {"request", json::parse(R"({"provider":{"kind":"deep_seek"},"model":"ds-1",)"
                                              R"("prompt":"问","candidate_qids":["q-1"]})")
                                      .value()}});
  EXPECT_EQ(json::to_text(*rag.find("citations")).value(),
            R"([{"qid":"q-1","valid":true},{"qid":"q-9","valid":false}])");

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& r : requests) {
    EXPECT_EQ(r.header("Authorization"), "Bearer sk-t");
    EXPECT_EQ(json::parse(r.body)->find("model")->as_string(), "ds-1");
  }
  EXPECT_TRUE(ok("ai_clear_key", json::Object{{"provider", deepseek}}).is_null());
}

}  // namespace
}  // namespace kovrin::app
