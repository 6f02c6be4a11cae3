/*
 * Checks the AI command rows first as data and then by calling them. The first tests compare the
 * table's dump and contract with golden files, and the reply test sends hand-made values through
 * the serializers and holds the output against each row's declared result. The fixture tests build
 * a Dispatcher over the real table and call rows by name, with loopback servers in place of the
 * providers. The two tests that store keys run their bodies inside a rerun with a private keyring.
 * Within a test the calls build on each other, so their order matters.
 */
#include "app/command_table_ai/command_table_ai.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "app/ai_assist/testing/assist_fixture.hpp"
#include "app/ai_model_list/model_list.hpp"
#include "app/ai_providers/testing/fake_provider_server.hpp"
#include "app/ai_usage/ai_log.hpp"
#include "app/ai_usage/testing/usage_fixture.hpp"
#include "app/dispatch/blocking_pool.hpp"
#include "app/dispatch/dispatcher.hpp"
#include "app/dispatch/reply_check.hpp"
#include "app/dispatch/testing/contract_lines.hpp"
#include "app/dispatch/testing/recording_responder.hpp"
#include "app/dispatch/testing/table_lines.hpp"
#include "app/exam_render/live_preview.hpp"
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

// The count of 24 appears here and again in the contract test. Adding or removing a row means
// changing both numbers and both golden files.
TEST(CommandTableAi, DumpMatchesTheTranscribedTable) {
  const fs::path golden =
      fs::path(KOVRIN_SOURCE_DIR) / "app/command_table_ai/testdata/command_table_ai.golden";
  test_support::expect_same_rows(dump_command_table(command_table_ai()),
                                 read_file_bytes(golden).value(), 24);
}

// Every row with its argument and result types, codes and events, as the table gives them.
// A row that declares a code its errors carry inside another error's detail also declares that
// error's code, the one its reply carries.
TEST(CommandTableAi, EveryCodeCarriedInADetailHasItsCarrierDeclared) {
  // Comparing with an empty vector, not just asking whether the result is empty, makes a failure
  // print the offending entries.
  EXPECT_EQ(test_support::undeclared_carriers(command_table_ai()), std::vector<std::string>{});
}

TEST(CommandTableAi, ContractMatchesTheTranscribedTable) {
  const auto want =
      table_lines(read_file_bytes(fs::path(KOVRIN_SOURCE_DIR) /
                                  "app/command_table_ai/testdata/command_table_ai.contract.golden")
                      .value());
  // Stops here if the golden file was cut short or has grown, as a line by line comparison would
  // then report a flood of differences that say little.
  ASSERT_EQ(want.size(), 24u);
  for (const std::string& m :
       test_support::contract_mismatches(test_support::contract_lines(command_table_ai()), want)) {
    // One failure for each mismatch, so a single run lists them together.
    ADD_FAILURE() << m;
  }
}

// The declared result of the table's row `name`.
const json::TypeDesc* declared_result(std::string_view name) {
  // The table is built on the first lookup and kept for the rest of the program, so repeated
  // lookups do not register the rows again.
  static const std::vector<CommandEntry> table = command_table_ai();
  for (const CommandEntry& e : table)
    if (e.name == name) return e.result;
  // An unknown name is recorded as a failure and also gives null. The callers test for null with
  // ASSERT_NE before they use the result.
  ADD_FAILURE() << "no row " << name;
  return nullptr;
}

// Runs a writer and parses its text back, so the checks look at the value as a reader of the reply
// would. If the text is not valid JSON, value() throws and the test fails.
json::Value written(const std::function<void(json::Writer&)>& write) {
  std::string out;
  json::Writer w(out);
  write(w);
  return json::parse(out).value();
}

// The reply forms no loopback peer brings about here: each failure kind of a model listing,
// and a logged call whose stored cost is no finite number (written as null).
TEST(CommandTableAiReplies, EveryWrittenFormMatchesItsRow) {
  const json::TypeDesc* listing = declared_result("ai_list_models");
  ASSERT_NE(listing, nullptr);
  // The kinds are listed by hand. A new ModelListErrorKind is not covered until it is added here.
  for (ModelListErrorKind kind :
       {ModelListErrorKind::invalid_key, ModelListErrorKind::endpoint_not_supported,
        ModelListErrorKind::rate_limited, ModelListErrorKind::network,
        ModelListErrorKind::endpoint_changed}) {
    // Models, time, cache flag, kind and error text are set together, so each listed field is
    // written with a real value. The fully filled form is what gets held against the declaration.
    const ModelListReply reply{.models = {{"m-1", "M 1"}},
                               .fetched_at = 7,
                               .from_cache = true,
                               .error_kind = kind,
                               .error = "x"};
    const json::Value v = written([&](json::Writer& w) { serialize_model_list_reply(w, reply); });
    // nullopt means that no mismatch was found. The kind's name is added to the message because
    // the loop would otherwise not tell which pass failed.
    EXPECT_EQ(reply_mismatch(v, listing), std::nullopt) << model_list_error_kind_name(kind);
  }
  const json::TypeDesc* log = declared_result("ai_log_query");
  ASSERT_NE(log, nullptr);
  // NaN is the interesting value, since JSON has no way to write it. The negative `ts` also puts a
  // number below zero through the declared type.
  AiLogRow row{.ts = -1, .cost_cny = std::nan(""), .candidate_qid_hashes = {"h"}};
  const json::Value rows = written([&](json::Writer& w) {
    // serialize_ai_log_row writes one row, while the command answers with a list, so the array is
    // put around it here to get the form of the reply.
    w.begin_array();
    serialize_ai_log_row(w, row);
    w.end_array();
  });
  EXPECT_TRUE(rows.as_array()[0].find("cost_cny")->is_null());
  EXPECT_EQ(reply_mismatch(rows, log), std::nullopt);
  // The declaration is no wider than the writer: a text where the cost stands is refused.
  json::Value changed = rows;
  // The same row again with a cost of 0.5. The lambda holds `row` by reference, so the new cost is
  // set just before the row is written.
  changed.as_array()[0] = written([&](json::Writer& w) {
    row.cost_cny = 0.5;
    serialize_ai_log_row(w, row);
  });
  // A control for the next check: with a number as the cost the list is accepted, so the refusal
  // below can come from nothing but the text "0.5".
  EXPECT_EQ(reply_mismatch(changed, log), std::nullopt);
  *changed.as_array()[0].find("cost_cny") = json::Value("0.5");
  // Here a mismatch is wanted. A declaration that took any value for `cost_cny` would let the text
  // through and fail this line.
  EXPECT_NE(reply_mismatch(changed, log), std::nullopt);
}

// Gives each test its own temporary library, states and dispatcher, so stored providers and
// settings do not leak between tests through the library folder. The helpers below turn an answer
// that may come from another thread into a plain return value.
class CommandTableAiDispatch : public ::testing::Test {
 protected:
  CommandTableAiDispatch() {
    // Done before the dispatcher exists, so that it is in force before a row can send a request to
    // a loopback server.
    testing::keep_loopback_off_proxies();
    auto d = Dispatcher::create(command_table_ai(), states, runtime);
    // EXPECT and not ASSERT, because GoogleTest's fatal assertions return from the function, which
    // a constructor does not allow.
    EXPECT_TRUE(d) << d.error();
    dispatcher = std::move(*d);
  }

  // The answer of one call, waited for (the async rows answer from the runtime).
  std::shared_ptr<RecordingResponder> call(std::string name, json::Value args) {
    // Shared with the dispatcher: if the wait below times out and the test moves on, a late answer
    // still finds a live responder.
    auto r = std::make_shared<RecordingResponder>();
    EXPECT_TRUE(dispatcher->invoke_handler({std::move(name), std::move(args), r}));
    // The limit turns a handler that never answers into a failure and not into a hanging test run.
    EXPECT_TRUE(r->wait(std::chrono::seconds(60)));
    return r;
  }
  // For calls that must succeed. A failure is recorded with the row's name and error text, and the
  // caller gets a JSON null to carry on with.
  json::Value ok(std::string name, json::Value args) {
    // `name` is copied here because the failure message below still needs it; `args` is not used
    // again and can be moved.
    auto r = call(name, std::move(args));
    auto v = r->value();
    if (!v) {
      ADD_FAILURE() << name << " failed: "
                    << (r->error() ? json::to_text(*r->error()).value_or("?") : "no answer");
      return nullptr;
    }
    return *v;
  }
  // Gives the error as JSON text, so an error that is a plain string comes back with its quotes. A
  // call that succeeds gives "<no error>", which matches none of the texts the tests look for.
  std::string error_text(std::string name, json::Value args) {
    auto r = call(name, std::move(args));
    if (!r->error()) return "<no error>";
    return json::to_text(*r->error()).value_or("?");
  }
  json::Value lib_arg() const { return json::Value(library.path().string()); }

  kovrin::testing::TempDir library;
  // Held by pointer so that a test can still add states once the dispatcher exists, as the
  // loopback test does with its asset scope.
  std::shared_ptr<ManagedStates> states = std::make_shared<ManagedStates>();
  // The order of the members matters: the runtime is given this pool, so the pool is declared
  // first. Destruction runs the other way, with the dispatcher going first, then the runtime and
  // then the pool.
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
  // The refused provider must leave nothing behind, so the list is still empty after the failed
  // call.
  EXPECT_TRUE(ok("ai_custom_list", json::Object{{"libPath", lib_arg()}}).as_array().empty());

  const json::Value good =
      json::parse(R"({"name":"My LLM 2","ident":"whatever","base_url":"http://127.0.0.1:9/v1/",)"
                  R"("model":"m-1","api_format":"openai_compatible"})")
          .value();
  const json::Value stored =
      ok("ai_custom_upsert", json::Object{{"libPath", lib_arg()}, {"config", good}});
  // Two values differ from what was sent. The ident "whatever" is replaced by one made from the
  // name, "My LLM 2" giving "custom:my-llm-2", and the slash at the end of the base URL is
  // dropped. Comparing the whole text also fixes the order of the keys.
  EXPECT_EQ(json::to_text(stored).value(),
            R"({"name":"My LLM 2","ident":"custom:my-llm-2","base_url":"http://127.0.0.1:9/v1",)"
            R"("model":"m-1","api_format":"openai_compatible"})");
  const json::Value list = ok("ai_custom_list", json::Object{{"libPath", lib_arg()}});
  ASSERT_EQ(list.as_array().size(), 1u);
  EXPECT_EQ(list.as_array()[0].find("ident")->as_string(), "custom:my-llm-2");
  // The deletion uses the stored ident. The ident from the request was never kept, so it could not
  // serve here.
  EXPECT_TRUE(ok("ai_custom_delete",
                 json::Object{{"libPath", lib_arg()}, {"ident", json::Value("custom:my-llm-2")}})
                  .is_null());
  EXPECT_TRUE(ok("ai_custom_list", json::Object{{"libPath", lib_arg()}}).as_array().empty());
}

TEST_F(CommandTableAiDispatch, ConsentAndSettingsRoundTrip) {
  // Starts from consent switched off, so that the true value read further down can only come from
  // the ai_set_consent row.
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
  // The keys are compared as a list, so an added key, a missing one or a changed order fails the
  // test.
  EXPECT_EQ(testing::object_keys(json::to_text(view).value()),
            (std::vector<std::string>{"settings", "keys_present", "key_counts", "key_errors",
                                      "ollama", "lmstudio"}));
  EXPECT_EQ(view.find("settings")->find("selected_model")->as_string(), "qwen3:8b");
  // ai_update_settings was not given a consent value. Finding it still true shows that the update
  // kept what the earlier row had stored.
  EXPECT_TRUE(view.find("settings")->find("consented")->as_bool());
}

// No consent is set up here and no server is started: the calls fail while their arguments are
// read, before either could matter.
TEST_F(CommandTableAiDispatch, ArgumentsAreReadWithTheRecordRules) {
  // A call request without its prompt, a fallback list that is not a list, a provider of no
  // known kind: each is the dispatcher's argument error and no handler runs.
  EXPECT_EQ(error_text("ai_invoke",
                       json::Object{{"libPath", lib_arg()},
                                    {"request", json::parse(R"({"provider":{"kind":"deep_seek"},)"
                                                            R"("model":"m","purpose":"explain"})")
                                                    .value()}}),
            R"("invalid args `request` for command `ai_invoke`: missing field `prompt`")");
  // Just the fixed front part of the message is compared, as the detail after it depends on the
  // reader of the record.
  EXPECT_NE(error_text("ai_set_fallback_models", json::Object{{"models", json::Value("x")}})
                .find("invalid args `models` for command `ai_set_fallback_models`"),
            std::string::npos);
  EXPECT_NE(error_text("ai_clear_key",
                       json::Object{{"provider", json::parse(R"({"kind":"nope"})").value()}})
                .find("invalid args `provider` for command `ai_clear_key`"),
            std::string::npos);
}

TEST_F(CommandTableAiDispatch, AiSwitchedOffRefusesTheCallWithItsCode) {
  // The request below is complete and valid, so the missing consent is what is left to refuse it.
  // That the refusal comes from the handler shows in its code, which an argument error would not
  // have.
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
  // The first run stops here and starts the test again in a keyring under `home`; the lines below
  // run in that second run. The check must stay ahead of the first access to a key.
  if (!kovrin::testing::in_rerun()) return kovrin::testing::rerun_in_keyring(home.path());

  testing::FakeProviderServer server;
  // Declared after the server and so destroyed before it. It has to stay in scope for as long as
  // the rows make calls to the provider.
  testing::CloudAt at(ProviderKind::deep_seek, server);
  testing::AccountOnLoopback account;
  testing::set_consent(true);
  // One canned answer serves both calls below. It cites q-1 and q-9, which lets the assistant call
  // meet one known and one unknown citation, and its 10 is the input token count read back from
  // the direct call.
  server.reply({200, testing::chat_reply_body("见 [Q:q-1] 与 [Q:q-9]", 10, 5)});

  const json::Value deepseek = json::parse(R"({"kind":"deep_seek"})").value();
  // Fatal on failure, because without the stored key the calls below would test nothing.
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
  // The request names q-1 as its one candidate. The citation of q-9 is therefore marked invalid,
  // but it stays in the list and is not dropped.
  EXPECT_EQ(json::to_text(*rag.find("citations")).value(),
            R"([{"qid":"q-1","valid":true},{"qid":"q-9","valid":false}])");

  const auto requests = server.requests();
  // One request for each of the two calls. Saving the key must not contact the provider, and
  // neither call may be sent twice.
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& r : requests) {
    // The key went in through ai_set_key and was not part of either call's arguments, so this
    // header proves that the rows read it from the store.
    EXPECT_EQ(r.header("Authorization"), "Bearer sk-t");
    EXPECT_EQ(json::parse(r.body)->find("model")->as_string(), "ds-1");
  }
  EXPECT_TRUE(ok("ai_clear_key", json::Object{{"provider", deepseek}}).is_null());
}

// The window's asset scope, recording the files a row lets the window show.
class RecordingScope final : public AssetScope {
 public:
  // Directories are accepted without being noted; the test asks about files alone.
  std::expected<void, std::string> allow_directory(const fs::path&) override { return {}; }
  std::expected<void, std::string> allow_file(const fs::path& file) override {
    // A row may report a file from a runtime thread while the test thread reads the list, so both
    // methods take the same lock.
    std::lock_guard lock(mu_);
    files_.push_back(file);
    return {};
  }
  std::vector<fs::path> files() {
    std::lock_guard lock(mu_);
    // Returns a copy, made while the lock is still held, so the caller can go through it without
    // one.
    return files_;
  }

 private:
  std::mutex mu_;
  std::vector<fs::path> files_;
};

// The rows whose replies the other tests do not reach, each called once through the real table
// against one loopback fake that plays the cloud provider (chat, key check, model list), Ollama
// and LM Studio; the dispatcher's reply check compares every answer with the row's declared
// result, and each case checks what its reply says.
TEST_F(CommandTableAiDispatch, RowsAnswerWithTheirRepliesAgainstLoopbackPeers) {
  // As above, the body runs in the second run with its own keyring, since ai_set_key stores a key.
  kovrin::testing::TempDir home;
  if (!kovrin::testing::in_rerun()) return kovrin::testing::rerun_in_keyring(home.path());

  testing::FakeProviderServer server;
  testing::CloudAt at(ProviderKind::deep_seek, server);
  testing::AccountOnLoopback account;
  testing::set_consent(true);
  // The tests run from special to general, and their order matters. "/api/v0/models" also contains
  // "models", so it must be caught before the last test, which would answer it with the cloud
  // provider's list.
  server.respond_with([](const testing::RecordedRequest& r) -> std::optional<testing::CannedReply> {
    // Checked before the path, so this key is refused wherever it is used. The key pool case
    // relies on that for its one failure.
    if (r.header("Authorization") == "Bearer sk-bad") return testing::CannedReply{401, "{}"};
    if (r.path.starts_with("/api/tags"))
      return testing::CannedReply{
          200, R"({"models":[{"name":"qwen3:8b","details":{"parameter_size":"8.2B"}},)"
               R"({"name":"tiny","details":{"parameter_size":"1.5B"}}]})"};
    if (r.path.starts_with("/api/v0/models"))
      return testing::CannedReply{200, R"({"data":[{"id":"lm-1","type":"llm","state":"loaded"}]})"};
    // The same text serves two purposes: as an answer that holds no figure it makes the figure
    // rows fail, and for ai_invoke it is an ordinary reply.
    if (r.path.find("chat/completions") != std::string::npos)
      return testing::CannedReply{200, testing::chat_reply_body("这不是图形", 10, 5)};
    if (r.path.find("models") != std::string::npos)
      return testing::CannedReply{
          200, R"({"object":"list","data":[{"id":"deepseek-chat","object":"model"},)"
               R"({"id":"text-embedding-1","object":"model"}]})"};
    return std::nullopt;
  });
  auto scope = std::make_shared<RecordingScope>();
  // The scope has to be in the states before the cases run. It is stored under the AssetScope
  // type, the base that rows ask for, while the test keeps its own pointer to read the files back.
  ASSERT_TRUE(states->manage<AssetScope>(scope));
  const fs::path cache = library.path() / "figures";

  const json::Value deepseek = json::parse(R"({"kind":"deep_seek"})").value();
  const json::Value figure_request =
      json::Object{{"provider", deepseek},
                   {"model", json::Value("ds-1")},
                   {"prompt", json::Value("画一个三角形")},
                   {"template_dir", json::Value(library.path().string())},
                   {"cache_dir", json::Value(cache.string())}};
  const auto figure_failed = [](const json::Value& v) {
    // Every attempt's answer is no figure: three diagnostics, no code and no picture.
    EXPECT_FALSE(v.find("success")->as_bool());
    EXPECT_TRUE(v.find("tikz")->is_null());
    EXPECT_TRUE(v.find("png_path")->is_null());
    // Ties the two counts together, so an attempt that left no diagnostic would show up here.
    EXPECT_EQ(v.find("diagnostics")->as_array().size(), v.find("attempts")->as_uint());
    // Each chat answer reports 10 input tokens, so 10 is the least that a figure call with one or
    // more answers can show.
    EXPECT_GE(v.find("usage")->find("input_tokens")->as_uint(), 10u);
  };
  struct Case {
    std::string name;
    json::Value args;
    std::function<void(const json::Value&)> check;
  };
  // The cases share one library and keyring and run from top to bottom. The key is saved before
  // the calls that need it, the fallback list is set before it is read, and the log query comes
  // last because it counts the calls made before it.
  const std::vector<Case> cases = {
      // The stored key the call rows use (the key check takes its keys inline).
      {"ai_set_key", json::Object{{"provider", deepseek}, {"key", json::Value("sk-good")}},
       [](const json::Value&) {}},
      {"ai_set_fallback_models",
       json::Object{
           {"models",
            json::parse(R"([{"provider":{"kind":"deep_seek"},"model":" ds-2 "}])").value()}},
       [](const json::Value& v) {
         // The model was sent as " ds-2 " with a space on each side and comes back trimmed.
         EXPECT_EQ(json::to_text(v).value(),
                   R"([{"provider":{"kind":"deep_seek"},"model":"ds-2"}])");
       }},
      {"ai_get_fallback_models", json::Object{{"libPath", lib_arg()}},
       [](const json::Value& v) {
         // A fatal assertion inside a check leaves that lambda alone; the loop then goes on with
         // the next case.
         ASSERT_EQ(v.as_array().size(), 1u);
         EXPECT_EQ(v.as_array()[0].find("model")->as_string(), "ds-2");
       }},
      {"ai_ping_key_pool",
       json::Object{{"provider", deepseek},
                    {"inlineKeys", json::Array{json::Value("sk-good"), json::Value("sk-bad")}}},
       [](const json::Value& v) {
         // Two inline keys are tried: "sk-good" passes and "sk-bad" gets the 401. The failure
         // names index 2, so the positions are counted from one.
         EXPECT_EQ(v.find("total")->as_uint(), 2u);
         EXPECT_EQ(v.find("passed")->as_uint(), 1u);
         ASSERT_EQ(v.find("failures")->as_array().size(), 1u);
         EXPECT_EQ(v.find("failures")->as_array()[0].find("index")->as_uint(), 2u);
       }},
      {"ai_list_models", json::Object{{"libPath", lib_arg()}, {"provider", deepseek}},
       [](const json::Value& v) {
         // The fake lists two models and the embedding one is left out of the reply.
         // `display_name` is null because the fake's entry has no such field.
         EXPECT_EQ(json::to_text(*v.find("models")).value(),
                   R"([{"id":"deepseek-chat","display_name":null}])");
         EXPECT_FALSE(v.find("from_cache")->as_bool());
         EXPECT_TRUE(v.find("error_kind")->is_null());
       }},
      {"ai_list_models",
       json::Object{{"libPath", json::Value((library.path() / "无").string())},
                    {"provider", json::parse(R"({"kind":"custom","name":"无此服务"})").value()},
                    {"force", json::Value(true)}},
       [](const json::Value& v) {
         // A provider the library does not know: the failure shape with its kind.
         EXPECT_TRUE(v.find("models")->as_array().empty());
         // The call itself succeeds: the failure is told inside the reply through `error_kind` and
         // `error`, so ok() records nothing.
         EXPECT_TRUE(v.find("error_kind")->is_string());
         EXPECT_TRUE(v.find("error")->is_string());
       }},
      {"ai_detect_ollama", json::Object{{"endpoint", json::Value(server.url())}},
       [](const json::Value& v) {
         EXPECT_TRUE(v.find("available")->as_bool());
         // Both warning levels are met: 8.2B is marked yellow and 1.5B red.
         EXPECT_EQ(json::to_text(*v.find("models")).value(),
                   R"([{"name":"qwen3:8b","parameter_size":"8.2B","warn_level":"yellow"},)"
                   R"({"name":"tiny","parameter_size":"1.5B","warn_level":"red"}])");
       }},
      {"ai_detect_lmstudio", json::Object{{"endpoint", json::Value(server.url())}},
       [](const json::Value& v) {
         EXPECT_TRUE(v.find("available")->as_bool());
         ASSERT_EQ(v.find("models")->as_array().size(), 1u);
         // The LM Studio entry gives no parameter size, and the reply says so with null instead of
         // leaving the key out.
         EXPECT_TRUE(v.find("models")->as_array()[0].find("parameter_size")->is_null());
       }},
      {"ai_generate_tikz", json::Object{{"libPath", lib_arg()}, {"request", figure_request}},
       figure_failed},
      {"ai_generate_typst_figure",
       json::Object{{"libPath", lib_arg()}, {"request", figure_request}}, figure_failed},
      {"ai_invoke",
       json::Object{{"libPath", lib_arg()},
                    {"request", json::parse(R"({"provider":{"kind":"deep_seek"},"model":"ds-1",)"
                                            R"("prompt":"解析","purpose":"explain"})")
                                    .value()}},
       [](const json::Value& v) { EXPECT_EQ(v.find("text")->as_string(), "这不是图形"); }},
      {"ai_log_query", json::Object{{"libPath", lib_arg()}, {"filter", json::Object{}}},
       [](const json::Value& v) {
         // The three attempts of each figure row and the direct call, each logged.
         ASSERT_EQ(v.as_array().size(), 7u);
         // Purposes are counted and not compared in sequence, so the order in which the log
         // returns its rows does not matter.
         std::multiset<std::string> purposes;
         for (const json::Value& row : v.as_array()) {
           // The figure attempts are logged as successes too: the provider did answer, even though
           // the answer held no figure.
           EXPECT_EQ(row.find("status")->as_string(), "success");
           purposes.insert(row.find("purpose")->as_string());
         }
         // Both figure rows log under "tikz", the Typst one included: three attempts each make
         // six.
         EXPECT_EQ(purposes.count("tikz"), 6u);
         EXPECT_EQ(purposes.count("explain"), 1u);
       }},
  };
  for (const Case& c : cases) {
    // Adds the row's name to failures raised inside the check, which would otherwise show just a
    // line shared by several cases.
    SCOPED_TRACE(c.name);
    const json::Value v = ok(c.name, c.args);
    // Null comes from a row that answers with nothing, such as ai_set_key, or from ok() after a
    // failure it has already recorded. In both cases the check would have no fields to look at.
    if (!v.is_null()) c.check(v);
  }
  EXPECT_TRUE(scope->files().empty());  // no picture was made, so none was let through
}

}  // namespace
}  // namespace kovrin::app
