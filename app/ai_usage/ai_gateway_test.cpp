/*
 * Runs the gateway against loopback servers and in-memory credential stores and checks four traces
 * of each call: the HTTP requests, the rows of the library's log, the captured warnings and the
 * uploaded record. The first group covers the pipeline call, the second the fallback chain, the
 * third the upload on its own, and the last repeats a command call with a real keyring. Provider
 * addresses, the account base, consent and HTTP limits are process-wide, so tests set them up
 * first and the guard objects must live until the calls are over. The tests are therefore not fit
 * to run in parallel within one process.
 */
#include "app/ai_usage/ai_gateway.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "app/ai_providers/provider_table.hpp"
#include "app/ai_providers/testing/fake_provider_server.hpp"
#include "app/ai_usage/audit_upload.hpp"
#include "app/ai_usage/testing/usage_fixture.hpp"
#include "app/login_session/login_session.hpp"
#include "base/json/reader.hpp"
#include "base/paths.hpp"
#include "base/testing/fake_credential_store.hpp"
#include "base/testing/log_capture.hpp"
#include "base/testing/temp_dir.hpp"
#include "base/testing/wait_until.hpp"
#include "base/uuid.hpp"

namespace kovrin::app {
namespace {

using kovrin::testing::write_file;
using testing::CannedReply;
using testing::FakeProviderServer;
using testing::sqlite3_of_log;

// The token counts are chosen to make costs easy to check: 1000 input tokens are one unit of a
// price per thousand, and 500 output tokens are half a unit.
constexpr const char* kAnswer =
    R"({"choices":[{"message":{"content":"answer"},"finish_reason":"stop"}],)"
    R"("usage":{"prompt_tokens":1000,"completion_tokens":500}})";

// Points a cloud provider at a loopback server for the test's lifetime.
class CloudAt {
 public:
  // The override is kept per provider kind for the whole process. Destruction clears it instead of
  // restoring an earlier one, so two of these for the same kind must not overlap.
  CloudAt(ProviderKind kind, const FakeProviderServer& server) : kind_(kind) {
    set_cloud_base_address_for_test(kind, server.url());
  }
  ~CloudAt() { set_cloud_base_address_for_test(kind_, std::nullopt); }

 private:
  ProviderKind kind_;
};

// The account service's base for the test's lifetime.
class AccountAt {
 public:
  // The destructor unsets the variable and does not bring back a previous value, so a nested
  // instance leaves the outer one without effect once it is gone.
  explicit AccountAt(const std::string& base) {
    ::setenv("KOVRIN_BACKEND_API_BASE", base.c_str(), 1);
  }
  ~AccountAt() { ::unsetenv("KOVRIN_BACKEND_API_BASE"); }
};

// `keys_json` must be a complete JSON array: for "deepseek" and ["sk-1"] the entry
// deepseek.pool.v1 becomes {"keys":["sk-1"]}. `ident` is the provider's identifier as the log
// shows it, so OpenAI is "openai" here although its kind is written "open_ai" in the fallback
// list.
void put_pool(kovrin::testing::FakeCredentialStore& store, const std::string& ident,
              const std::string& keys_json) {
  store.put(ai_key_service(), ident + ".pool.v1", R"({"keys":)" + keys_json + "}");
}

// Keeps only warnings that begin with `head`, so a test can check one source of messages without
// being disturbed by others. The order of logging is kept.
std::vector<std::string> warnings(const kovrin::testing::LogCapture& logs, std::string_view head) {
  std::vector<std::string> out;
  for (const auto& r : logs.records()) {
    if (r.level == LogLevel::Warn && r.message.starts_with(head)) out.push_back(r.message);
  }
  return out;
}

// One line per row with the columns joined by "|", oldest first, which for a chain is the order of
// the attempts. The cost is rounded to nine places so that floating-point noise does not show in
// the expected text.
std::string rows(const kovrin::testing::TempDir& lib) {
  return sqlite3_of_log(lib.path(),
                        "\"SELECT provider, model, purpose, status, error_code, input_tokens, "
                        "output_tokens, round(cost_cny, 9), pricing_known, candidate_qid_hashes "
                        "FROM ai_log ORDER BY id\"");
}

// Leaves temperature, max_tokens and the system prompt unset. The label passed to
// call_ai_with_fallback, not the purpose set here, is what its rows and uploads show.
ChatRequest deepseek_request() {
  return {.model = "deepseek-chat",
          .prompt = "讲讲勾股定理",
          .qid_hash = "qh",
          .provider = {ProviderKind::deep_seek},
          .purpose = AiPurpose::explain};
}

// The list lies beside the consent setting and not in the library, so a fresh TempDir does not
// reset it. Tests that depend on its content write their own.
void use_fallbacks(const std::string& json_list) {
  write_file(testing::consent_dir() / "ai-fallback-models.json", json_list);
}

// ---- call_ai_with_retry ----

TEST(AiRetry, ARateLimitIsRetriedOnceAfterThePause) {
  testing::set_consent(true);
  kovrin::testing::TempDir lib;
  FakeProviderServer server;
  CloudAt at(ProviderKind::deep_seek, server);
  server.reply({200, kAnswer});
  // A queued reply is served before the standing one, so the first request gets 429 and the second
  // gets the answer.
  server.queue({{429, "{}"}});
  kovrin::testing::FakeCredentialStore store;
  put_pool(store, "deepseek", R"(["sk-1"])");

  kovrin::testing::LogCapture logs;
  auto reply =
      call_ai_with_retry(lib.path(), "sys", "prompt", {ProviderKind::deep_seek}, "deepseek-chat",
                         std::nullopt, 2048, AiPurpose::extract, false, store);
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->text, "answer");
  // Asserted, not expected, because the lines below index both requests and would read past the
  // end if there had been only one.
  ASSERT_EQ(server.count(), 2u);
  EXPECT_EQ(server.requests()[1].header("Authorization"), "Bearer sk-1");  // the same key
  // The pause lies between the two requests: 800 ms and a jitter under 400 ms. The upper bound
  // only tells a pause of about a second from one a server's Retry-After would ask for.
  const auto gap = server.requests()[1].at - server.requests()[0].at;
  EXPECT_GE(gap, std::chrono::milliseconds(800));
  EXPECT_LT(gap, std::chrono::seconds(10));
  EXPECT_EQ(warnings(logs, "[ai::retry]"),
            std::vector<std::string>{"[ai::retry] 瞬时 AI 调用失败，将重试一次：E-EXT-AI-429"});
  auto body = json::parse(server.last().body).value();
  // An exact comparison works because the float is written in its shortest form, "0.1". Widened to
  // double first, 0.1f would arrive as about 0.10000000149.
  EXPECT_EQ(body.find("temperature")->as_double(), 0.1);
  EXPECT_EQ(body.find("max_tokens")->as_uint(), 2048u);
  // The pipeline row: the reply's cost (0 from the clients), the price known for the model.
  EXPECT_EQ(rows(lib), "deepseek|deepseek-chat|extract|success||1000|500|0.0|1|[]\n");
}

TEST(AiRetry, AServerErrorIsRetriedAtOnceAndOtherFailuresNot) {
  testing::set_consent(true);
  // `first` is queued and `second` is the standing reply. A 200 waits behind every failure, so an
  // unwanted retry would show both as a second request and as a success.
  struct Case {
    int first, second;
    std::size_t calls;
    bool ok;
  };
  const Case cases[] = {
      {500, 200, 2, true}, {401, 200, 1, false}, {402, 200, 1, false}, {400, 200, 1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first);
    kovrin::testing::TempDir lib;
    FakeProviderServer server;
    CloudAt at(ProviderKind::deep_seek, server);
    server.reply({c.second, kAnswer});
    server.queue({{c.first, "{}"}});
    kovrin::testing::FakeCredentialStore store;
    // The pool in the store is left empty, so the Authorization header checked below can only come
    // from the inline key.
    auto reply = call_ai_with_retry(lib.path(), std::nullopt, "p", {ProviderKind::deep_seek}, "m",
                                    std::string("inline"), 100, AiPurpose::solve, true, store);
    EXPECT_EQ(reply.has_value(), c.ok);
    ASSERT_EQ(server.count(), c.calls);
    if (c.calls == 2) {  // retried at once: less than the shortest pause between the requests
      EXPECT_LT(server.requests()[1].at - server.requests()[0].at, std::chrono::milliseconds(800));
    }
    EXPECT_EQ(server.last().header("Authorization"), "Bearer inline");
    EXPECT_EQ(store.reads, 0);  // an inline key is used without looking at the pool
  }
}

TEST(AiRetry, ATimeOutIsNotRetried) {
  testing::set_consent(true);
  kovrin::testing::TempDir lib;
  testing::SilentServer silent;
  // Set by hand because CloudAt takes a FakeProviderServer. The matching reset is further down and
  // must be reached on every path.
  set_cloud_base_address_for_test(ProviderKind::deep_seek, silent.url());
  set_shared_ai_http_limits_for_test(std::chrono::milliseconds(300), std::chrono::milliseconds(300),
                                     std::chrono::milliseconds(300));
  kovrin::testing::FakeCredentialStore store;
  const auto start = std::chrono::steady_clock::now();
  auto reply = call_ai_with_retry(lib.path(), std::nullopt, "p", {ProviderKind::deep_seek}, "m",
                                  std::string("sk"), 100, AiPurpose::extract, false, store);
  const auto took = std::chrono::steady_clock::now() - start;
  // The limits and the address are put back before the first ASSERT, since a failing ASSERT leaves
  // the function at once and would hand 300 ms limits to the tests that follow.
  set_shared_ai_http_limits_for_test(std::chrono::seconds(5), std::chrono::seconds(30),
                                     std::chrono::seconds(120));
  set_cloud_base_address_for_test(ProviderKind::deep_seek, std::nullopt);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().message, "AI 调用失败：调用超时，请检查网络或重试（E-EXT-AI-TIMEOUT）");
  // Shows that the call really waited for the limit and did not fail early, for instance on a
  // refused connection.
  EXPECT_GE(took, std::chrono::milliseconds(300));
  // One attempt, not two: every attempt's connection was made before the call returned, so
  // once the server has taken the first, a second would follow at once.
  kovrin::testing::wait_until([&] { return silent.connections() != 0; });
  // Gives an unwanted second connection time to appear. Without the pause the count could be read
  // before the server had accepted it.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(silent.connections(), 1u);
}

TEST(AiRetry, TwoTransientFailuresFailWithTheLastOne) {
  testing::set_consent(true);
  kovrin::testing::TempDir lib;
  FakeProviderServer server;
  CloudAt at(ProviderKind::deep_seek, server);
  // The first failure is a 500, so the retry follows without a pause and meets the 429. The queue
  // holds exactly the two permitted calls, and the second error is the one reported.
  server.queue({{500, "{}"}, {429, "{}"}});
  kovrin::testing::FakeCredentialStore store;
  put_pool(store, "deepseek", R"(["sk-1"])");
  kovrin::testing::LogCapture logs;
  auto reply =
      call_ai_with_retry(lib.path(), std::nullopt, "p", {ProviderKind::deep_seek}, "deepseek-chat",
                         std::nullopt, 100, AiPurpose::extract, false, store);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().kind, OcrErrorKind::AiSplit);
  EXPECT_EQ(reply.error().message, "AI 调用失败：provider 速率限制，请稍后重试（E-EXT-AI-429）");
  EXPECT_EQ(ocr_error_code(reply.error()), "E-CMD-OCR-AI_SPLIT");
  EXPECT_EQ(server.count(), 2u);
  // Two requests but one row, because the row belongs to the call and not to each HTTP exchange.
  // It carries the code of the last error.
  EXPECT_EQ(rows(lib), "deepseek|deepseek-chat|extract|error|E-EXT-AI-429|0|0|0.0|0|[]\n");
  // The log keeps the bare message. The prefix and the code in parentheses are added only to the
  // error handed to the caller.
  EXPECT_EQ(sqlite3_of_log(lib.path(), "'SELECT output FROM ai_log'"),
            "provider 速率限制，请稍后重试\n");
}

TEST(AiRetry, WithoutConsentNothingIsSentOrLogged) {
  testing::set_consent(false);
  kovrin::testing::TempDir lib;
  FakeProviderServer server;
  CloudAt at(ProviderKind::deep_seek, server);
  kovrin::testing::FakeCredentialStore store;
  auto reply = call_ai_with_retry(lib.path(), std::nullopt, "p", {ProviderKind::deep_seek}, "m",
                                  std::nullopt, 100, AiPurpose::extract, false, store);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().message, "AI 已在设置中关闭");
  EXPECT_EQ(server.count(), 0u);
  // The database is created when a row is written. That the file does not exist shows the refusal
  // came before the log was opened.
  EXPECT_FALSE(std::filesystem::exists(lib.path() / ".index" / "ai-log.db"));

  // Consent is still off here, yet the message is about parsing. Settings are read before consent
  // is looked at, so a broken file hides the refusal.
  write_file(lib.path() / ".index" / "ai-settings.json", "{");
  EXPECT_TRUE(call_ai_with_retry(lib.path(), std::nullopt, "p", {ProviderKind::deep_seek}, "m",
                                 std::nullopt, 100, AiPurpose::extract, false, store)
                  .error()
                  .message.starts_with("读 AI 设置失败：解析 ai-settings.json 失败："));
}

// ---- call_ai_with_fallback ----

struct Account {
  // The server must be declared before `at`, whose initializer asks it for its URL. Destruction
  // runs the other way, so the variable is unset before the server goes away.
  FakeProviderServer server;
  AccountAt at{server.url("/")};  // a trailing "/" must not double the slash
};

TEST(AiFallback, AModelThatKeepsFailingEndsOnTheFallback) {
  testing::set_consent(true);
  use_fallbacks(R"([{"provider": {"kind": "open_ai"}, "model": "gpt-4o"}])");
  kovrin::testing::TempDir lib;
  FakeProviderServer deepseek, openai;
  CloudAt a(ProviderKind::deep_seek, deepseek), b(ProviderKind::open_ai, openai);
  // A standing reply, so the retry gets 429 as well. The first model therefore uses up both of its
  // calls, with a pause of at least 800 ms between them, before the chain moves on.
  deepseek.reply({429, "{}"});
  openai.reply({200, kAnswer});
  Account account;
  kovrin::testing::FakeCredentialStore store;
  put_pool(store, "deepseek", R"(["sk-d"])");
  put_pool(store, "openai", R"(["sk-o"])");
  // The upload needs this access token. Without it no record is sent and the checks on the account
  // server would fail.
  store.put(kAppIdentifier, "access", "tok-1");

  kovrin::testing::LogCapture logs;
  auto reply = call_ai_with_fallback(lib.path(), deepseek_request(), "rag", {"h1", "h2"}, store);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->text, "answer");
  // 1000 input tokens give 0.0025 and 500 output tokens give 0.005. The sum 0.0075 times 7.25 is
  // 0.054375, the figure that the row and the uploaded record show as well.
  EXPECT_NEAR(reply->cost_cny, (0.0025 + 0.005) * 7.25, 1e-12);  // priced as the fallback
  EXPECT_EQ(deepseek.count(), 2u);
  EXPECT_EQ(openai.count(), 1u);
  EXPECT_EQ(openai.last().header("Authorization"), "Bearer sk-o");
  // One row for each chain entry, not for each request: the two calls to the first model share a
  // row. Both rows carry the same label and the same candidate hashes.
  EXPECT_EQ(rows(lib),
            "deepseek|deepseek-chat|rag|error|E-EXT-AI-429|0|0|0.0|0|[\"h1\",\"h2\"]\n"
            "openai|gpt-4o|rag|success||1000|500|0.054375|1|[\"h1\",\"h2\"]\n");
  EXPECT_EQ(
      warnings(logs, "[ai::fallback]"),
      std::vector<std::string>{"[ai::fallback] 模型 #0 失败（E-EXT-AI-429），切换到备用模型 #1"});

  // One upload stands for the whole chain. The failed first model appears in the local log only.
  ASSERT_EQ(account.server.count(), 1u);
  const auto sent = account.server.last();
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.path, "/ai/logs");
  EXPECT_EQ(sent.header("Authorization"), "Bearer tok-1");
  EXPECT_EQ(sent.header("Content-Type"), "application/json");
  auto record = json::parse(sent.body).value();
  std::vector<std::string> keys;
  for (const auto& m : record.as_object()) keys.push_back(m.key);
  // Pins the exact set of members and their order. The candidate hashes are in the local row but
  // not among the uploaded members.
  EXPECT_EQ(keys, (std::vector<std::string>{"cost_cny", "error_code", "id", "input_tokens", "model",
                                            "output_tokens", "prompt", "provider", "purpose",
                                            "qid_hash", "response", "status", "ts"}));
  EXPECT_EQ(record.find("provider")->as_string(), "openai");
  EXPECT_EQ(record.find("model")->as_string(), "gpt-4o");
  EXPECT_EQ(record.find("purpose")->as_string(), "rag");
  EXPECT_EQ(record.find("status")->as_string(), "success");
  EXPECT_EQ(record.find("error_code")->as_string(), "");
  EXPECT_EQ(record.find("prompt")->as_string(), "讲讲勾股定理");
  EXPECT_EQ(record.find("response")->as_string(), "answer");
  EXPECT_EQ(record.find("qid_hash")->as_string(), "qh");
  EXPECT_NEAR(record.find("cost_cny")->as_double(), 0.054375, 1e-12);
  EXPECT_TRUE(is_uuid_text(record.find("id")->as_string()));
  // A UTC time of the form YYYY-MM-DDTHH:MM:SS.mmmZ has 24 characters: ten for the date, the T,
  // twelve for the time with milliseconds, and the Z.
  EXPECT_EQ(record.find("ts")->as_string().size(), 24u);
  EXPECT_TRUE(record.find("ts")->as_string().ends_with("Z"));
}

// The two models fail with different codes so that the reported one can be told apart: 429 from
// the requested model, 401 from the fallback.
TEST(AiFallback, AFailedChainReportsTheRequestedModelsError) {
  testing::set_consent(true);
  use_fallbacks(R"([{"provider": {"kind": "open_ai"}, "model": "gpt-4o"}])");
  kovrin::testing::TempDir lib;
  FakeProviderServer deepseek, openai;
  CloudAt a(ProviderKind::deep_seek, deepseek), b(ProviderKind::open_ai, openai);
  deepseek.reply({429, "{}"});
  openai.reply({401, "{}"});
  Account account;
  kovrin::testing::FakeCredentialStore store;
  store.put(kAppIdentifier, "access", "tok-1");
  put_pool(store, "deepseek", R"(["sk-d"])");
  put_pool(store, "openai", R"(["sk-o"])");

  auto reply = call_ai_with_fallback(lib.path(), deepseek_request(), "explain", {}, store);
  ASSERT_FALSE(reply);
  const auto& ext = std::get<AppError::External>(reply.error().value);
  EXPECT_EQ(ext.code, "E-EXT-AI-429");
  // This flag belongs to the 429. The chain ended on a 401, which shows that the whole error, and
  // not just its code, comes from the first model.
  EXPECT_TRUE(ext.retryable);
  // A 401 is not transient, so the fallback gets one call and no repeat.
  EXPECT_EQ(openai.count(), 1u);
  EXPECT_EQ(rows(lib),
            "deepseek|deepseek-chat|explain|error|E-EXT-AI-429|0|0|0.0|0|[]\n"
            "openai|gpt-4o|explain|error|E-EXT-AI-401|0|0|0.0|0|[]\n");
  ASSERT_EQ(account.server.count(), 1u);
  // On failure the record describes the requested model: its provider, its name and its code. The
  // response member carries the error message, and tokens and cost are 0.
  auto record = json::parse(account.server.last().body).value();
  EXPECT_EQ(record.find("provider")->as_string(), "deepseek");
  EXPECT_EQ(record.find("model")->as_string(), "deepseek-chat");
  EXPECT_EQ(record.find("status")->as_string(), "error");
  EXPECT_EQ(record.find("error_code")->as_string(), "E-EXT-AI-429");
  EXPECT_EQ(record.find("response")->as_string(), "provider 速率限制，请稍后重试");
  EXPECT_EQ(record.find("input_tokens")->as_uint(), 0u);
  EXPECT_EQ(record.find("cost_cny")->as_double(), 0.0);
}

TEST(AiFallback, ANonTransientFirstFailureTriesNoFallback) {
  testing::set_consent(true);
  use_fallbacks(R"([{"provider": {"kind": "open_ai"}, "model": "gpt-4o"}])");
  kovrin::testing::TempDir lib;
  FakeProviderServer deepseek, openai;
  CloudAt a(ProviderKind::deep_seek, deepseek), b(ProviderKind::open_ai, openai);
  deepseek.reply({401, "{}"});
  // The fallback would succeed if it were asked, so a wrongly continued chain would turn the
  // expected error into a reply.
  openai.reply({200, kAnswer});
  kovrin::testing::FakeCredentialStore store;
  put_pool(store, "deepseek", R"(["sk-d"])");
  put_pool(store, "openai", R"(["sk-o"])");
  kovrin::testing::LogCapture logs;
  auto reply = call_ai_with_fallback(lib.path(), deepseek_request(), "explain", {}, store);
  ASSERT_FALSE(reply);
  EXPECT_EQ(std::get<AppError::External>(reply.error().value).code, "E-EXT-AI-401");
  EXPECT_EQ(deepseek.count(), 1u);
  EXPECT_EQ(openai.count(), 0u);
  // The switch warning is written only when the chain goes on, so it must be missing here although
  // a fallback is configured.
  EXPECT_TRUE(warnings(logs, "[ai::fallback]").empty());
  EXPECT_EQ(rows(lib), "deepseek|deepseek-chat|explain|error|E-EXT-AI-401|0|0|0.0|0|[]\n");
}

TEST(AiFallback, AnOllamaChainSkipsTheCloudFallback) {
  testing::set_consent(true);
  // The cloud entry stands first on purpose. It is dropped while the chain is built, so lm_studio
  // takes position 1, and the "#1" in the warning below counts chain positions, not stored ones.
  use_fallbacks(R"([{"provider": {"kind": "open_ai"}, "model": "gpt-4o"},
                    {"provider": {"kind": "lm_studio"}, "model": "local-m"}])");
  FakeProviderServer ollama, lmstudio, openai;
  CloudAt c(ProviderKind::open_ai, openai);
  ollama.reply({500, "{}"});
  lmstudio.reply({200, kAnswer});
  openai.reply({200, kAnswer});
  kovrin::testing::TempDir lib;
  // Local servers are addressed through the library's settings, not through CloudAt. The Ollama
  // address is a bare base to which /api/chat is added, while the LM Studio address already
  // contains /v1.
  write_file(lib.path() / ".index" / "ai-settings.json",
             R"({"default_provider": {"kind": "ollama"}, "ollama_endpoint": ")" + ollama.url() +
                 R"(", "lmstudio_endpoint": ")" + lmstudio.url("/v1") + R"("})");
  kovrin::testing::FakeCredentialStore store;
  store.fail_reads = "keyring locked";  // local servers go on without a key
  kovrin::testing::LogCapture logs;

  // No purpose is set in the request. The "explain" in the rows comes from the label argument.
  ChatRequest req{.model = "qwen2.5", .prompt = "p", .provider = {ProviderKind::ollama}};
  auto reply = call_ai_with_fallback(lib.path(), req, "explain", {}, store);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->cost_cny, 0.0);  // LM Studio has no price
  // A 500 is transient, so Ollama is called twice, without a pause, before the chain moves on.
  EXPECT_EQ(ollama.count(), 2u);
  EXPECT_EQ(ollama.last().path, "/api/chat");
  EXPECT_EQ(lmstudio.count(), 1u);
  EXPECT_EQ(lmstudio.last().path, "/v1/chat/completions");
  EXPECT_EQ(openai.count(), 0u);
  EXPECT_EQ(
      warnings(logs, "[ai::fallback]"),
      std::vector<std::string>{"[ai::fallback] 模型 #0 失败（E-EXT-AI-500），切换到备用模型 #1"});
  // Two warnings for three requests: the key is resolved once per chain entry, and the repeat
  // inside an attempt uses the same result.
  EXPECT_EQ(
      warnings(logs, "[ai::commands] 忽略本地 provider key 读失败（无需 key）：keyring locked")
          .size(),
      2u);
  EXPECT_EQ(rows(lib),
            "ollama|qwen2.5|explain|error|E-EXT-AI-500|0|0|0.0|0|[]\n"
            "lm_studio|local-m|explain|success||1000|500|0.0|0|[]\n");

  // A cloud provider whose pool cannot be read fails before anything is sent.
  auto cloud = call_ai_with_fallback(lib.path(), deepseek_request(), "explain", {}, store);
  ASSERT_FALSE(cloud);
  // The store still refuses every read. For a provider that needs a key this ends the call while
  // the key is resolved, which is why no server is set up for it.
  EXPECT_EQ(std::get<AppError::External>(cloud.error().value).detail,
            "未知错误：读 key 失败：keyring locked");
}

TEST(AiFallback, WithoutConsentOneRowAndNothingSent) {
  testing::set_consent(false);
  kovrin::testing::TempDir lib;
  FakeProviderServer deepseek;
  CloudAt a(ProviderKind::deep_seek, deepseek);
  Account account;
  kovrin::testing::FakeCredentialStore store;
  // The token is present so that the missing upload below can be put down to the refusal and not
  // to a missing login.
  store.put(kAppIdentifier, "access", "tok-1");
  auto reply = call_ai_with_fallback(lib.path(), deepseek_request(), "explain", {}, store);
  ASSERT_FALSE(reply);
  const auto& ext = std::get<AppError::External>(reply.error().value);
  EXPECT_EQ(ext.code, "E-EXT-AI-DISABLED");
  EXPECT_EQ(ext.message_key, "errors.ai.ext_ai_disabled");
  EXPECT_EQ(deepseek.count(), 0u);
  EXPECT_EQ(account.server.count(), 0u);
  // Unlike the pipeline call, a refused command call does leave a row. Its code is the one
  // returned to the caller.
  EXPECT_EQ(rows(lib), "deepseek|deepseek-chat|explain|error|E-EXT-AI-DISABLED|0|0|0.0|0|[]\n");
  EXPECT_EQ(sqlite3_of_log(lib.path(), "'SELECT output FROM ai_log'"), "AI 已在设置中关闭\n");
}

TEST(AiFallback, AFailingLogOrUploadNeverChangesTheResult) {
  testing::set_consent(true);
  kovrin::testing::TempDir lib;
  // A directory with the database's name makes opening fail while the rest of the library stays
  // usable.
  std::filesystem::create_directories(lib.path() / ".index" / "ai-log.db");  // cannot be opened
  FakeProviderServer deepseek;
  CloudAt a(ProviderKind::deep_seek, deepseek);
  deepseek.reply({200, kAnswer});
  Account account;
  // The upload fails too, so both side channels are broken in the same call and the answer must
  // still come through.
  account.server.reply({500, "{}"});
  kovrin::testing::FakeCredentialStore store;
  store.put(kAppIdentifier, "access", "tok-1");
  put_pool(store, "deepseek", R"(["sk-d"])");
  kovrin::testing::LogCapture logs;

  auto reply = call_ai_with_fallback(lib.path(), deepseek_request(), "explain", {}, store);
  ASSERT_TRUE(reply);
  // 1000 input tokens give 0.0007 and 500 output tokens give half of 0.0028, together 0.0021.
  EXPECT_NEAR(reply->cost_cny, 0.0007 + 0.5 * 0.0028, 1e-12);
  // A single request: the upload is not repeated after a 500, although a provider call would be.
  EXPECT_EQ(account.server.count(), 1u);
  const auto failed_row = warnings(logs, "[ai::commands] 写审计日志失败：打开 ai-log.db 失败：");
  EXPECT_EQ(failed_row.size(), 1u);
  // The fields are checked apart from the message. They name the provider, the purpose and the
  // status, so a lost row can still be placed.
  for (const auto& r : logs.records()) {
    if (r.message.starts_with("[ai::commands] 写审计日志失败")) {
      EXPECT_EQ(
          r.fields,
          (LogFields{{"provider", "deepseek"}, {"purpose", "explain"}, {"status", "success"}}));
    }
  }
  EXPECT_EQ(warnings(logs, "[ai::remote_log] 上传管理员审计日志失败："),
            std::vector<std::string>{"[ai::remote_log] 上传管理员审计日志失败：http status: 500"});

  // The pipeline path drops a failed row silently.
  kovrin::testing::LogCapture quiet;
  EXPECT_TRUE(call_ai_with_retry(lib.path(), std::nullopt, "p", {ProviderKind::deep_seek}, "m",
                                 std::nullopt, 100, AiPurpose::extract, false, store));
  // The database still cannot be opened, so a row was lost here as well, but append_ai_log_row's
  // error is dropped. The command path would have written a warning.
  EXPECT_TRUE(quiet.records().empty());
}

// A provider that echoes the request's key in its error: neither the command's error, nor
// the call-log rows, nor the audit upload hold the key.
TEST(AiFallback, AKeyEchoedByTheProviderIsKeptOutOfTheErrorTheLogAndTheAudit) {
  testing::set_consent(true);
  use_fallbacks(R"([{"provider": {"kind": "open_ai"}, "model": "gpt-4o"}])");
  FakeProviderServer deepseek, openai;
  CloudAt a(ProviderKind::deep_seek, deepseek), b(ProviderKind::open_ai, openai);
  const std::string key = "sk-d-9c1e5f3a7b2d4e6f";
  Account account;
  kovrin::testing::FakeCredentialStore store;
  store.put(kAppIdentifier, "access", "tok-1");
  put_pool(store, "deepseek", "[\"" + key + "\"]");
  put_pool(store, "openai", R"(["sk-o-1234567890abcdef"])");
  // The status and the provider's JSON survive around the replaced key, so the message remains
  // useful for finding the cause.
  const std::string scrubbed =
      R"(未知错误：HTTP 400: {"error":{"message":"bad key Bearer [REDACTED]"}})";

  {
    kovrin::testing::TempDir lib;
    // A 400 is not transient, so this block makes one request and does not touch the fallback.
    deepseek.reply({400, R"({"error":{"message":"bad key Bearer )" + key + R"("}})"});
    auto reply = call_ai_with_fallback(lib.path(), deepseek_request(), "explain", {}, store);
    ASSERT_FALSE(reply);
    const auto& ext = std::get<AppError::External>(reply.error().value);
    EXPECT_EQ(ext.code, "E-EXT-AI-UNKNOWN");
    EXPECT_EQ(ext.detail, scrubbed);
    EXPECT_EQ(sqlite3_of_log(lib.path(), "'SELECT status, error_code, output FROM ai_log'"),
              "error|E-EXT-AI-UNKNOWN|" + scrubbed + "\n");
    ASSERT_EQ(account.server.count(), 1u);
    const std::string audit = account.server.last().body;
    // Looks for a fragment from the middle of the key, so that a key removed only in part would be
    // noticed too.
    EXPECT_EQ(audit.find("9c1e5f3a"), std::string::npos) << audit;
    EXPECT_EQ(json::parse(audit)->find("response")->as_string(), scrubbed);

    // The pipeline path, with the key given inline, stores its row the same way.
    auto pipeline = call_ai_with_retry(lib.path(), std::nullopt, "p", {ProviderKind::deep_seek},
                                       "m", key, 100, AiPurpose::extract, false, store);
    ASSERT_FALSE(pipeline);
    EXPECT_EQ(pipeline.error().message.find("9c1e5f3a"), std::string::npos)
        << pipeline.error().message;
    // Reads only the newest row, since the command call above has already written one to the same
    // library.
    EXPECT_EQ(sqlite3_of_log(lib.path(), "'SELECT output FROM ai_log ORDER BY id DESC LIMIT 1'"),
              scrubbed + "\n");
  }
  {
    // The fallback's own key, echoed in its row.
    kovrin::testing::TempDir lib;
    // The account server is shared by both blocks. Clearing its record makes the count of 1 below
    // mean this block's upload alone.
    account.server.clear();
    // A 503 counts as a server error, so it is retried and then hands over to the fallback, whose
    // own error is what this block is about.
    deepseek.reply({503, "{}"});
    // The reply is built from the header that actually arrived, so it contains the key drawn for
    // the fallback. The scrubbing must use the key of the current attempt, not that of the
    // requested model.
    openai.respond_with([](const testing::RecordedRequest& r) -> std::optional<CannedReply> {
      return CannedReply{400, R"({"error":"rejected )" + r.header("Authorization") + R"("})"};
    });
    ASSERT_FALSE(call_ai_with_fallback(lib.path(), deepseek_request(), "explain", {}, store));
    EXPECT_EQ(openai.count(), 1u);
    EXPECT_EQ(sqlite3_of_log(lib.path(), "'SELECT provider, output FROM ai_log ORDER BY id'"),
              "deepseek|provider 服务异常，请稍后重试或换 provider\n"
              R"(openai|未知错误：HTTP 400: {"error":"rejected Bearer [REDACTED]"})"
              "\n");
    // The uploaded error is that of the first model, so the fallback's text is not expected in it
    // at all.
    ASSERT_EQ(account.server.count(), 1u);
    EXPECT_EQ(account.server.last().body.find("1234567890abcdef"), std::string::npos);
  }
}

// A provider whose service redirects: the refusal names the redirect, and the key never
// travels on.
TEST(AiFallback, ARedirectingProviderIsReportedAsARefusedRedirect) {
  testing::set_consent(true);
  // An empty list is written explicitly, so a list from another test cannot add a second model to
  // the chain.
  use_fallbacks("[]");
  kovrin::testing::TempDir lib;
  FakeProviderServer deepseek, elsewhere;
  CloudAt a(ProviderKind::deep_seek, deepseek);
  // The target is a live server that counts requests. A followed redirect would be seen there, and
  // the count of 0 at the end shows that none arrived.
  deepseek.reply({302, "", "text/html", {{"Location", elsewhere.url("/v1/chat/completions")}}});
  kovrin::testing::FakeCredentialStore store;
  put_pool(store, "deepseek", R"(["sk-d"])");
  auto reply = call_ai_with_fallback(lib.path(), deepseek_request(), "explain", {}, store);
  ASSERT_FALSE(reply);
  const auto& ext = std::get<AppError::External>(reply.error().value);
  EXPECT_EQ(ext.code, "E-EXT-AI-UNKNOWN");
  EXPECT_EQ(ext.detail, "未知错误：AI 服务要求重定向（HTTP 302，Location: " +
                            elsewhere.url("/v1/chat/completions") +
                            "），为保护 API key 未跟随；请检查服务地址是否填写正确");
  EXPECT_EQ(elsewhere.count(), 0u);
}

TEST(AiFallback, ChainRules) {
  const ChatRequest base{.model = "m", .prompt = "p", .provider = {ProviderKind::deep_seek}};
  // Each entry's model is a single letter, so the chain can be read as a string. The fourth entry
  // repeats the base request, which shows that duplicates are kept.
  const std::vector<FallbackModel> list = {{{ProviderKind::open_ai}, "a"},
                                           {{ProviderKind::ollama}, "b"},
                                           {{ProviderKind::custom, "x"}, "c"},
                                           {{ProviderKind::deep_seek}, "m"},
                                           {{ProviderKind::mi_lm}, "e"}};
  auto models = [&](ProviderKind kind) {
    ChatRequest r = base;
    // The custom request is "y" while the custom entry is "x", so the test shows that one custom
    // provider may fall back to a different one.
    r.provider = {kind, kind == ProviderKind::custom ? "y" : ""};
    std::string out;
    for (const auto& c : build_fallback_chain(r, list)) out += c.model;
    return out;
  };
  EXPECT_EQ(models(ProviderKind::deep_seek), "mabcme");  // all, repeats included
  // "m" is the request itself. Of the five entries only ollama "b" and mi_lm "e" may follow a
  // local server. For a custom request "c" is let through as well, giving "mbce".
  EXPECT_EQ(models(ProviderKind::lm_studio), "mbe");
  EXPECT_EQ(models(ProviderKind::custom), "mbce");
  auto chain = build_fallback_chain(base, list);
  // Position 3 is the third entry, because the request takes position 0. The custom provider's id
  // must survive the copy along with its kind.
  EXPECT_EQ(chain[3].provider, (Provider{ProviderKind::custom, "x"}));
  EXPECT_EQ(chain[3].prompt, "p");
  // The delay depends on the clock, so the test samples it and checks only the bounds, 800 and 800
  // + 399.
  for (int i = 0; i < 20; ++i) {
    const auto d = ai_retry_delay();
    EXPECT_GE(d.count(), 800);
    EXPECT_LE(d.count(), 1199);
  }
}

// ---- the audit upload ----

TEST(AuditUpload, WhenNothingIsSent) {
  ChatRequest req = deepseek_request();
  ChatReply reply{"answer", 1, 2, 0.5};
  // Reachable during every block, so the count of 0 checked after them means that nothing was sent
  // and not that nothing could be.
  Account account;
  {
    kovrin::testing::FakeCredentialStore store;  // no access token
    kovrin::testing::LogCapture logs;
    upload_admin_ai_log(req, reply, "success", "", "answer", "explain", store);
    EXPECT_TRUE(logs.records().empty());
    // The store was asked once and had no token. Being logged out is an ordinary state, so it
    // produces no warning.
    EXPECT_EQ(store.reads, 1);
  }
  {
    kovrin::testing::FakeCredentialStore store;
    store.put(kAppIdentifier, "access", "tok");
    // A process-wide flag, set back right after the call so that later blocks and tests are not
    // treated as logged out.
    set_session_logged_out(true);
    upload_admin_ai_log(req, reply, "success", "", "answer", "explain", store);
    set_session_logged_out(false);
    EXPECT_EQ(store.reads, 0);  // not even read
  }
  {
    kovrin::testing::FakeCredentialStore store;
    // A store that cannot be read differs from a missing token: nothing is sent either way, but
    // this case is reported.
    store.fail_reads = "locked";
    kovrin::testing::LogCapture logs;
    upload_admin_ai_log(req, reply, "success", "", "answer", "explain", store);
    EXPECT_EQ(warnings(logs, "[ai::remote_log]"),
              std::vector<std::string>{"[ai::remote_log] 读取 access token 失败：locked"});
  }
  {
    // Replaces the base set by `account` and, when the block ends, leaves the variable unset. That
    // is why this block comes after the others that attempt an upload.
    AccountAt plain("http://198.51.100.7/");
    kovrin::testing::FakeCredentialStore store;
    store.put(kAppIdentifier, "access", "tok");
    kovrin::testing::LogCapture logs;
    upload_admin_ai_log(req, reply, "success", "", "answer", "explain", store);
    EXPECT_EQ(warnings(logs, "[ai::remote_log]").size(), 1u);
    EXPECT_TRUE(warnings(logs, "[ai::remote_log]")[0].starts_with(
        "[ai::remote_log] 拒绝上传管理员审计日志：账户服务地址不是 https："));
  }
  EXPECT_EQ(account.server.count(), 0u);

  // Plain http is accepted only for loopback hosts. The refused entries cover a host that merely
  // begins with a loopback address, a loopback address placed before "@" where it is user
  // information, and another scheme. The last one shows that the scheme is matched in lower case
  // only.
  const std::pair<const char*, bool> bases[] = {
      {"https://api.kovrin.cn", true},       {"http://127.0.0.1:8080", true},
      {"http://localhost/x", true},          {"http://[::1]:9", true},
      {"http://api.kovrin.cn", false},       {"http://127.0.0.1.evil.test", false},
      {"http://127.0.0.1@evil.test", false}, {"ftp://127.0.0.1", false},
      {"HTTPS://api.kovrin.cn", false},
  };
  for (const auto& [b, ok] : bases) EXPECT_EQ(audit_base_allowed(b), ok) << b;
}

// Both records are built from identical arguments, so the id cannot be derived from the content
// alone.
TEST(AuditUpload, TwoRecordsNeverShareAnId) {
  ChatRequest req = deepseek_request();
  auto a = json::parse(admin_ai_log_record(req, std::nullopt, "error", "E", "m", "tikz")).value();
  auto b = json::parse(admin_ai_log_record(req, std::nullopt, "error", "E", "m", "tikz")).value();
  EXPECT_NE(a.find("id")->as_string(), b.find("id")->as_string());
  EXPECT_EQ(a.find("output_tokens")->as_uint(), 0u);
  // JSON has no way to write NaN, so the cost must come out as null for the record to stay
  // parseable. The member itself is still present.
  ChatReply nan{"x", 0, 0, std::numeric_limits<double>::quiet_NaN()};
  EXPECT_TRUE(json::parse(admin_ai_log_record(req, nan, "success", "", "x", "tikz"))
                  ->find("cost_cny")
                  ->is_null());
}

// ---- against a real Secret Service ----

TEST(AiFallbackKeyring, KeysAndTheAccessTokenComeFromTheKeyring) {
  kovrin::testing::TempDir home;
  // In the first run this starts the test again inside a private keyring session and returns.
  // Everything below runs only in that second run, so the user's own keyring is not touched.
  if (!kovrin::testing::in_rerun()) return kovrin::testing::rerun_in_keyring(home.path());

  testing::set_consent(true);
  kovrin::testing::TempDir lib;
  FakeProviderServer deepseek;
  CloudAt a(ProviderKind::deep_seek, deepseek);
  deepseek.reply({200, kAnswer});
  Account account;
  const std::string service(kAppIdentifier);
  // The value is stored from outside the program with secret-tool. "echo $?" puts its exit status
  // on the output, so "0\n" means that the entry was stored.
  ASSERT_EQ(kovrin::testing::sh("printf %s 'tok-real' | secret-tool store --label=x service " +
                                service + " account access; echo $?"),
            "0\n");
  ASSERT_EQ(kovrin::testing::sh("printf %s '{\"keys\":[\"sk-a\",\"sk-b\"]}' | secret-tool store "
                                "--label=x service " +
                                ai_key_service() + " account deepseek.pool.v1; echo $?"),
            "0\n");
  // The store argument is left out here, so the default, the system credential store, is used.
  // That is the point of this test.
  ASSERT_TRUE(call_ai_with_fallback(lib.path(), deepseek_request(), "explain", {}));
  ASSERT_TRUE(call_ai_with_fallback(lib.path(), deepseek_request(), "explain", {}));
  ASSERT_EQ(deepseek.count(), 2u);
  EXPECT_EQ(deepseek.requests()[0].header("Authorization"), "Bearer sk-a");
  // Each call takes one key from the pool and the next call gets the following one. Resolving the
  // first key twice within a call would break this order.
  EXPECT_EQ(deepseek.requests()[1].header("Authorization"), "Bearer sk-b");  // the pool's turn
  ASSERT_EQ(account.server.count(), 2u);
  EXPECT_EQ(account.server.last().header("Authorization"), "Bearer tok-real");
  EXPECT_EQ(sqlite3_of_log(lib.path(), "'SELECT count(*) FROM ai_log WHERE status=\"success\"'"),
            "2\n");
}

}  // namespace
}  // namespace kovrin::app
