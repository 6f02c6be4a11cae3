/*
 * Drives the chat clients end to end through chat_with_provider, with a fake server standing in
 * for the providers. The fixture points the cloud addresses and the local endpoints at that
 * server; a test then sets a canned reply, makes a call, and checks both the result and the
 * recorded request. Tables of cases hold the rules by which the clients differ, such as paths,
 * headers, JSON bodies and the judgement of empty or cut-off replies. The address overrides and
 * the shared clients' time limits live outside the fixture, so tests that change them put them
 * back.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <set>

#include "app/ai_providers/chat_dispatch.hpp"
#include "app/ai_providers/gemini_chat.hpp"
#include "app/ai_providers/key_check.hpp"
#include "app/ai_providers/local_servers.hpp"
#include "app/ai_providers/openai_chat.hpp"
#include "app/ai_providers/provider_table.hpp"
#include "app/ai_providers/testing/fake_provider_server.hpp"
#include "base/testing/fake_credential_store.hpp"

namespace kovrin::app {
namespace {

using std::chrono::milliseconds;
using testing::CannedReply;
using testing::FakeProviderServer;

constexpr ProviderKind kCloud[] = {
    ProviderKind::open_ai, ProviderKind::anthropic, ProviderKind::gemini,  ProviderKind::deep_seek,
    ProviderKind::qwen,    ProviderKind::zhipu,     ProviderKind::kimi_cn, ProviderKind::kimi_intl};

// A minimal successful reply in each of four wire formats. All say the same thing, the text "好"
// with 3 input and 4 output tokens, so one set of checks serves all providers. A kind without a
// case of its own gets the OpenAI shape.
std::string ok_body(ProviderKind kind) {
  switch (kind) {
    case ProviderKind::anthropic:
      return R"({"content":[{"type":"text","text":"好"}],"usage":{"input_tokens":3,"output_tokens":4}})";
    case ProviderKind::gemini:
      return R"({"candidates":[{"content":{"parts":[{"text":"好"}]}}],"usageMetadata":{"promptTokenCount":3,"candidatesTokenCount":4}})";
    case ProviderKind::ollama:
      return R"({"message":{"role":"assistant","content":"好"},"prompt_eval_count":3,"eval_count":4})";
    default:
      return R"({"choices":[{"message":{"content":"好"},"finish_reason":"stop"}],"usage":{"prompt_tokens":3,"completion_tokens":4}})";
  }
}

// Every cloud provider points at one fake server; MiMo, Ollama and LM Studio are given its
// address as their endpoint settings.
class ChatClients : public ::testing::Test {
 protected:
  // The loop must run first: it gives all cloud providers the bare server address, and the three
  // lines after it replace that for the providers whose base address carries a path. In the other
  // order the loop would undo them.
  void SetUp() override {
    for (ProviderKind k : kCloud) set_cloud_base_address_for_test(k, server.url());
    set_cloud_base_address_for_test(ProviderKind::gemini, server.url("/v1beta"));
    set_cloud_base_address_for_test(ProviderKind::qwen, server.url("/compatible-mode"));
    set_cloud_base_address_for_test(ProviderKind::zhipu, server.url("/api/paas/v4"));
    forget_lmstudio_binding_check();
  }
  // The overrides outlive the fixture object, so they are cleared here, while the server they
  // point to still exists; its destructor runs only after TearDown.
  void TearDown() override {
    for (ProviderKind k : kCloud) set_cloud_base_address_for_test(k, std::nullopt);
  }

  // The three addresses are passed in the order Ollama, MiMo, LM Studio. They have the same type,
  // so a swap would compile and show only as a wrong path. The default key suits tests that are
  // not about keys.
  std::expected<ChatReply, AiError> chat(const ChatRequest& r,
                                         std::optional<std::string_view> key = "sk-test") {
    return chat_with_provider(r, key, server.url("/"), server.url("/mimo/v1"), server.url("/v1"),
                              store);
  }
  static ChatRequest request(ProviderKind kind, std::string model = "m") {
    return {.model = std::move(model), .prompt = "题目", .provider = {kind}};
  }

  FakeProviderServer server;
  kovrin::testing::FakeCredentialStore store;
};

struct Served {
  ProviderKind kind;
  const char* path;
};
// The paths show what a client adds to its base address. Qwen's base "/compatible-mode" gains
// "/v1/chat/completions", while Zhipu's "/api/paas/v4" and MiMo's "/mimo/v1" already hold their
// version and gain only "/chat/completions". The Gemini path contains the model "m" that request()
// uses by default.
constexpr Served kServed[] = {
    {ProviderKind::open_ai, "/v1/chat/completions"},
    {ProviderKind::anthropic, "/v1/messages"},
    {ProviderKind::gemini, "/v1beta/models/m:generateContent"},
    {ProviderKind::deep_seek, "/v1/chat/completions"},
    {ProviderKind::qwen, "/compatible-mode/v1/chat/completions"},
    {ProviderKind::zhipu, "/api/paas/v4/chat/completions"},
    {ProviderKind::kimi_cn, "/v1/chat/completions"},
    {ProviderKind::kimi_intl, "/v1/chat/completions"},
    {ProviderKind::mi_lm, "/mimo/v1/chat/completions"},
    {ProviderKind::ollama, "/api/chat"},
    {ProviderKind::lm_studio, "/v1/chat/completions"},
};

TEST_F(ChatClients, EachProviderIsServedAtItsPathWithItsReply) {
  for (const Served& s : kServed) {
    server.reply({200, ok_body(s.kind)});
    // Drops the requests recorded for the previous provider, so that the count below must be
    // exactly 1; the reply set on the line above stays in force.
    server.clear();
    auto r = chat(request(s.kind));
    ASSERT_TRUE(r) << provider_ident({s.kind}) << ": " << ai_error_message(r.error());
    EXPECT_EQ(r->text, "好");
    EXPECT_EQ(r->input_tokens, 3u);
    EXPECT_EQ(r->output_tokens, 4u);
    EXPECT_EQ(r->cost_cny, 0);
    ASSERT_EQ(server.count(), 1u);
    EXPECT_EQ(server.last().method, "POST");
    EXPECT_EQ(server.last().path, s.path) << provider_ident({s.kind});
  }
}

TEST_F(ChatClients, StatusTableForEveryClient) {
  struct Expect {
    AiErrorKind kind;
    std::string text;
  };
  // For most statuses the three columns agree. They part at 400, where the body matters: the
  // OpenAI-compatible clients recognise a content filter or quote the body, Gemini gives the
  // provider's message, and the rest report only "HTTP 400".
  struct Row {
    int status;
    std::string body;
    Expect classified;     // by the shared rule
    Expect openai_family;  // OpenAI-compatible chat
    Expect gemini;
  } rows[] = {
      {401,
       "{}",
       {AiErrorKind::Unauthorized, ""},
       {AiErrorKind::Unauthorized, ""},
       {AiErrorKind::Unauthorized, ""}},
      {402, "{}", {AiErrorKind::Quota, ""}, {AiErrorKind::Quota, ""}, {AiErrorKind::Quota, ""}},
      {403,
       "{}",
       {AiErrorKind::Unauthorized, ""},
       {AiErrorKind::Unauthorized, ""},
       {AiErrorKind::Unauthorized, ""}},
      {404,
       "{}",
       {AiErrorKind::Unknown, "HTTP 404"},
       {AiErrorKind::Unknown, "HTTP 404"},
       {AiErrorKind::Unknown, "HTTP 404"}},
      {429,
       "{}",
       {AiErrorKind::RateLimited, ""},
       {AiErrorKind::RateLimited, ""},
       {AiErrorKind::RateLimited, ""}},
      {503,
       "{}",
       {AiErrorKind::ServerError, ""},
       {AiErrorKind::ServerError, ""},
       {AiErrorKind::ServerError, ""}},
      {400,
       R"({"error":{"message":"Input may contain sensitive content","code":"Data_Inspection_Failed"}})",
       {AiErrorKind::Unknown, "HTTP 400"},
       {AiErrorKind::ContentFilter, ""},
       {AiErrorKind::Unknown, "Input may contain sensitive content"}},
      {400,
       R"({"error":{"message":"bad request"}})",
       {AiErrorKind::Unknown, "HTTP 400"},
       {AiErrorKind::Unknown, R"(HTTP 400: {"error":{"message":"bad request"}})"},
       {AiErrorKind::Unknown, "bad request"}},
  };
  for (const Row& row : rows) {
    server.reply({row.status, row.body});
    for (const Served& s : kServed) {
      // True for OpenAI, DeepSeek, Qwen, both Kimi services and MiMo. Zhipu and LM Studio also
      // answer at a chat/completions path, yet their errors follow the shared rule, so they are
      // excluded here along with Anthropic, Gemini and Ollama.
      const bool openai = s.kind != ProviderKind::anthropic && s.kind != ProviderKind::gemini &&
                          s.kind != ProviderKind::zhipu && s.kind != ProviderKind::ollama &&
                          s.kind != ProviderKind::lm_studio;
      const Expect& want = s.kind == ProviderKind::gemini ? row.gemini
                           : openai                       ? row.openai_family
                                                          : row.classified;
      auto r = chat(request(s.kind));
      ASSERT_FALSE(r) << row.status << " " << provider_ident({s.kind});
      EXPECT_EQ(r.error().kind, want.kind) << row.status << " " << provider_ident({s.kind});
      EXPECT_EQ(r.error().text, want.text) << row.status << " " << provider_ident({s.kind});
    }
  }
}

TEST_F(ChatClients, RequestBodiesByteForByte) {
  // Sets all the fields that can reach a body, which fixes the order of the keys. The purpose and
  // the model name together bring in the "thinking" block. The temperature must print as 0.1,
  // although the float 0.1f widened to double is about 0.10000000149.
  ChatRequest full = request(ProviderKind::deep_seek, "deepseek-v4-flash");
  full.system_prompt = "你是老师";
  full.temperature = 0.1f;
  full.max_tokens = 512;
  full.json_mode = true;
  full.purpose = AiPurpose::extract;

  // JSON mode adds response_format by itself; the missing temperature must leave no key behind,
  // not a null.
  ChatRequest json_only = request(ProviderKind::open_ai, "gpt");
  json_only.json_mode = true;
  json_only.max_tokens = 100;

  ChatRequest empty_system = request(ProviderKind::qwen);
  // An empty string is not the same as no prompt: the optional is set, so a system message with
  // empty content is still sent.
  empty_system.system_prompt = "";

  // The Messages API takes the system prompt as a top-level key, not as a message. No max_tokens
  // is set here, yet the expected body holds 1024, the client's own default. JSON mode leaves no
  // trace in this body.
  ChatRequest anthropic = request(ProviderKind::anthropic, "claude");
  anthropic.system_prompt = "系统";
  anthropic.temperature = 0.5f;
  anthropic.json_mode = true;

  ChatRequest zhipu = request(ProviderKind::zhipu, "glm");
  zhipu.system_prompt = "s";
  // A whole number must keep its fraction in the output, as 1.0 and not 1.
  zhipu.temperature = 1.0f;
  zhipu.max_tokens = 8;
  zhipu.json_mode = true;

  // The three Ollama requests build on each other, adding one setting at a time. The "options"
  // object must be absent when neither setting is given, and then hold only those that are. The
  // token budget travels as num_predict, and JSON mode does not show in the body.
  ChatRequest ollama_bare = request(ProviderKind::ollama, "qwen2.5");
  ollama_bare.json_mode = true;
  ChatRequest ollama_budget = ollama_bare;
  ollama_budget.max_tokens = 64;
  ChatRequest ollama_both = ollama_budget;
  ollama_both.temperature = 0.25f;

  // Built up in the same way: generationConfig appears only once a budget or a temperature exists,
  // and the system prompt goes into systemInstruction ahead of the contents. JSON mode alone
  // changes nothing in the body.
  ChatRequest gemini_bare = request(ProviderKind::gemini, "gemini");
  gemini_bare.json_mode = true;
  ChatRequest gemini_budget = gemini_bare;
  gemini_budget.max_tokens = 512;
  ChatRequest gemini_full = gemini_budget;
  gemini_full.system_prompt = "s";
  gemini_full.temperature = 0.1f;

  ChatRequest lmstudio = request(ProviderKind::lm_studio, "local");
  lmstudio.max_tokens = 2;

  ChatRequest not_finite = request(ProviderKind::kimi_intl, "k");
  // JSON has no way to write NaN. The expected body carries null, so the key stays and the
  // document remains valid.
  not_finite.temperature = std::numeric_limits<float>::quiet_NaN();

  struct Case {
    const char* name;
    ChatRequest request;
    const char* body;
  } cases[] = {
      {"deepseek extract, everything", full, R"({
  "model": "deepseek-v4-flash",
  "messages": [
    {
      "role": "system",
      "content": "你是老师"
    },
    {
      "role": "user",
      "content": "题目"
    }
  ],
  "temperature": 0.1,
  "max_tokens": 512,
  "response_format": {
    "type": "json_object"
  },
  "thinking": {
    "type": "disabled"
  }
})"},
      {"json mode without temperature", json_only, R"({
  "model": "gpt",
  "messages": [
    {
      "role": "user",
      "content": "题目"
    }
  ],
  "max_tokens": 100,
  "response_format": {
    "type": "json_object"
  }
})"},
      {"empty system prompt", empty_system, R"({
  "model": "m",
  "messages": [
    {
      "role": "system",
      "content": ""
    },
    {
      "role": "user",
      "content": "题目"
    }
  ]
})"},
      {"messages api", anthropic, R"({
  "model": "claude",
  "max_tokens": 1024,
  "messages": [
    {
      "role": "user",
      "content": "题目"
    }
  ],
  "temperature": 0.5,
  "system": "系统"
})"},
      {"zhipu", zhipu, R"({
  "model": "glm",
  "messages": [
    {
      "role": "system",
      "content": "s"
    },
    {
      "role": "user",
      "content": "题目"
    }
  ],
  "temperature": 1.0,
  "max_tokens": 8,
  "response_format": {
    "type": "json_object"
  }
})"},
      {"ollama without options", ollama_bare, R"({
  "model": "qwen2.5",
  "messages": [
    {
      "role": "user",
      "content": "题目"
    }
  ],
  "stream": false
})"},
      {"ollama with a budget only", ollama_budget, R"({
  "model": "qwen2.5",
  "messages": [
    {
      "role": "user",
      "content": "题目"
    }
  ],
  "stream": false,
  "options": {
    "num_predict": 64
  }
})"},
      {"ollama with both options", ollama_both, R"({
  "model": "qwen2.5",
  "messages": [
    {
      "role": "user",
      "content": "题目"
    }
  ],
  "stream": false,
  "options": {
    "temperature": 0.25,
    "num_predict": 64
  }
})"},
      {"gemini bare", gemini_bare, R"({
  "contents": [
    {
      "parts": [
        {
          "text": "题目"
        }
      ]
    }
  ]
})"},
      {"gemini with a budget", gemini_budget, R"({
  "contents": [
    {
      "parts": [
        {
          "text": "题目"
        }
      ]
    }
  ],
  "generationConfig": {
    "maxOutputTokens": 512
  }
})"},
      {"gemini full", gemini_full, R"({
  "systemInstruction": {
    "parts": [
      {
        "text": "s"
      }
    ]
  },
  "contents": [
    {
      "parts": [
        {
          "text": "题目"
        }
      ]
    }
  ],
  "generationConfig": {
    "temperature": 0.1,
    "maxOutputTokens": 512
  }
})"},
      {"lm studio", lmstudio, R"({
  "model": "local",
  "messages": [
    {
      "role": "user",
      "content": "题目"
    }
  ],
  "max_tokens": 2
})"},
      {"temperature that is not finite", not_finite, R"({
  "model": "k",
  "messages": [
    {
      "role": "user",
      "content": "题目"
    }
  ],
  "temperature": null
})"},
  };
  for (const Case& c : cases) {
    server.reply({200, ok_body(c.request.provider.kind)});
    auto r = chat(c.request);
    ASSERT_TRUE(r) << c.name << ": " << ai_error_message(r.error());
    // Compares whole strings, so key order, the two-space indent and the number format all count.
    // A change of JSON settings in a client shows up here even if the meaning of the body stays
    // the same.
    EXPECT_EQ(server.last().body, c.body) << c.name;
  }
}

TEST_F(ChatClients, HeadersCarryTheCleanedKeyInEachProvidersForm) {
  // The absent list matters as much as the headers: a key must travel only in the form its
  // provider expects. Ollama is handed a key like the others and still must send no Authorization.
  struct Case {
    ProviderKind kind;
    std::vector<std::pair<std::string, std::string>> headers;
    std::vector<std::string> absent;
  } cases[] = {
      {ProviderKind::open_ai,
       {{"Authorization", "Bearer sk-test"}, {"Content-Type", "application/json"}},
       {"x-api-key", "User-Agent"}},
      {ProviderKind::anthropic,
       {{"x-api-key", "sk-test"},
        {"anthropic-version", "2023-06-01"},
        {"Content-Type", "application/json"}},
       {"Authorization"}},
      {ProviderKind::gemini,
       {{"x-goog-api-key", "sk-test"}, {"Content-Type", "application/json"}},
       {"Authorization"}},
      {ProviderKind::zhipu, {{"Authorization", "Bearer sk-test"}}, {}},
      {ProviderKind::ollama, {{"Content-Type", "application/json"}}, {"Authorization"}},
      {ProviderKind::lm_studio, {{"Authorization", "Bearer sk-test"}}, {}},
  };
  for (const Case& c : cases) {
    server.reply({200, ok_body(c.kind)});
    // The key is wrapped in plain spaces and an ideographic space, which takes three bytes in
    // UTF-8. The headers above expect "sk-test" alone, so a trim that knows only ASCII blanks
    // would fail.
    ASSERT_TRUE(chat(request(c.kind), "  sk-test \u3000"));
    auto got = server.last();
    for (const auto& [name, value] : c.headers)
      EXPECT_EQ(got.header(name), value) << provider_ident({c.kind}) << " " << name;
    for (const auto& name : c.absent)
      EXPECT_FALSE(got.has_header(name)) << provider_ident({c.kind}) << " " << name;
  }
  // LM Studio without a token sends no Authorization at all.
  server.reply({200, ok_body(ProviderKind::lm_studio)});
  ASSERT_TRUE(chat(request(ProviderKind::lm_studio), std::nullopt));
  EXPECT_FALSE(server.last().has_header("Authorization"));
}

TEST_F(ChatClients, UnusableKeysAndCustomProvidersSendNothing) {
  for (ProviderKind k : {ProviderKind::open_ai, ProviderKind::anthropic, ProviderKind::gemini,
                         ProviderKind::zhipu, ProviderKind::deep_seek, ProviderKind::mi_lm}) {
    // Three kinds of unusable key: none at all, one that is empty after trimming, and one with a
    // line break inside, which trimming cannot remove and which has no place in a header line.
    for (std::optional<std::string_view> key :
         {std::optional<std::string_view>(), std::optional<std::string_view>(" \t "),
          std::optional<std::string_view>("sk-\n1")}) {
      auto r = chat(request(k), key);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, AiErrorKind::Unauthorized) << provider_ident({k});
    }
  }
  // LM Studio works without a token, so a missing one is no error there. A token that is present
  // but holds a control character is still refused and not silently left out.
  auto lm = chat(request(ProviderKind::lm_studio), "tok\x01");
  ASSERT_FALSE(lm);
  EXPECT_EQ(lm.error().kind, AiErrorKind::Unauthorized);
  auto custom = chat({.model = "m", .prompt = "p", .provider = {ProviderKind::custom, "mine"}});
  ASSERT_FALSE(custom);
  EXPECT_EQ(custom.error().kind, AiErrorKind::Unimplemented);
  // Covers all the calls above at once: the refusals came from the client itself, before anything
  // went to the server.
  EXPECT_EQ(server.count(), 0u);
}

TEST_F(ChatClients, OpenAiCompatibleReplyJudgement) {
  const std::string exhausted = "模型在生成正文前耗尽输出额度；请降低单窗口大小或换用非推理模型";
  const std::string empty = "provider 返回空正文；本次调用未产出可导入内容";
  const std::string usage = R"(,"usage":{"prompt_tokens":7,"completion_tokens":9})";
  // The order of judgement shows in the cases. A content filter wins even when text is present. A
  // finish by length is OutputTruncated if there is text, and EmptyResponse with advice about the
  // budget if there is none. Blank or missing content with another finish is EmptyResponse with
  // the plain message. Successful text keeps its surrounding spaces, and only the first choice is
  // read.
  struct Case {
    std::string body;
    std::optional<std::string> text;  // success
    AiErrorKind kind = AiErrorKind::Unknown;
    std::string error_text = {};
    std::uint32_t in = 0, out = 0;
  } cases[] = {
      {R"({"choices":[{"message":{"content":" answer "},"finish_reason":"stop"}]})", " answer "},
      {R"({"choices":[{"message":{"content":"a"}},{"message":{"content":"b"}}]})", "a"},
      {R"({"choices":[]})", std::nullopt, AiErrorKind::Unknown, "响应缺 choices"},
      {R"({"choices":[{"message":{"content":"x"},"finish_reason":"content_filter"}]})",
       std::nullopt, AiErrorKind::ContentFilter},
      {R"({"choices":[{"message":{"content":"part"},"finish_reason":"length"}])" + usage + "}",
       std::nullopt, AiErrorKind::OutputTruncated, "", 7, 9},
      {R"({"choices":[{"message":{"content":null},"finish_reason":"length"}])" + usage + "}",
       std::nullopt, AiErrorKind::EmptyResponse, exhausted, 7, 9},
      {R"({"choices":[{"message":{"content":"  \n "},"finish_reason":"stop"}]})", std::nullopt,
       AiErrorKind::EmptyResponse, empty},
      {R"({"choices":[{"message":{}}]})", std::nullopt, AiErrorKind::EmptyResponse, empty},
      {"  \n"
       R"({"choices":[{"message":{"content":"ok"}}]})"
       "\n ",
       "ok"},
  };
  for (const Case& c : cases) {
    server.reply({200, c.body});
    auto r = chat(request(ProviderKind::open_ai));
    if (c.text) {
      ASSERT_TRUE(r) << c.body << ": " << ai_error_message(r.error());
      EXPECT_EQ(r->text, *c.text);
      continue;
    }
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().kind, c.kind) << c.body;
    EXPECT_EQ(r.error().text, c.error_text) << c.body;
    // A failed call can still have used tokens: the replies with usage must hand 7 and 9 on
    // through the error, and those without it leave both at 0.
    EXPECT_EQ(r.error().input_tokens, c.in) << c.body;
    EXPECT_EQ(r.error().output_tokens, c.out) << c.body;
  }
  // These are parse failures and not judgements. A missing "choices" differs from the empty list
  // above, which has a message of its own. Text after the document and a key given twice are also
  // refused.
  for (std::string bad : {std::string(R"({"id":"x"})"), std::string(R"({"choices":[]} x)"),
                          std::string(R"({"choices":[{"message":{"content":"a","content":"b"}}]})"),
                          std::string("not json")}) {
    server.reply({200, bad});
    auto r = chat(request(ProviderKind::open_ai));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, AiErrorKind::Unknown) << bad;
    EXPECT_TRUE(r.error().text.starts_with("解析 OpenAI-compatible 响应失败：")) << r.error().text;
  }
}

TEST_F(ChatClients, OpenAiStatus400KeepsTheFirst200Characters) {
  std::string body;
  // The sign takes three bytes in UTF-8, so the body has 1500 bytes and the expected part 600. A
  // cut at 200 bytes would keep only 66 signs and split the next one.
  for (int i = 0; i < 500; ++i) body += "错";
  server.reply({400, body, "text/plain"});
  auto r = chat(request(ProviderKind::kimi_cn));
  ASSERT_FALSE(r);
  std::string first;
  for (int i = 0; i < 200; ++i) first += "错";
  EXPECT_EQ(r.error().text, "HTTP 400: " + first);
  // The bytes 0xff and 0xfe never occur in valid UTF-8. Each becomes one replacement character, so
  // the error text stays valid whatever the provider sends.
  server.reply({400, "\xff bad \xfe", "text/plain"});
  EXPECT_EQ(chat(request(ProviderKind::kimi_cn)).error().text, "HTTP 400: \uFFFD bad \uFFFD");
}

// A provider that repeats the request's key in its error body: no error text holds the key.
TEST_F(ChatClients, AKeyEchoedInAnErrorBodyNeverReachesTheErrorText) {
  const std::string key = "sk-echo-4f9a2c7d1e8b6a30";
  // Each provider's header form of the key, repeated in a 400 body; the second copy sits
  // across the 200-character cut of the OpenAI-style clients.
  server.respond_with(
      [&](const testing::RecordedRequest& r) -> std::optional<testing::CannedReply> {
        std::string seen = r.header("Authorization");
        if (seen.empty()) seen = r.header("x-api-key");
        if (seen.empty()) seen = "key " + r.header("x-goog-api-key");
        // In the Bearer form the JSON opening takes 21 characters, "bad key " 8, "Bearer " 7 and
        // the key 24, which makes 60. With 129 dots and a space the second copy starts after 190
        // characters, so a cut at 200 made before the key is removed would leave its first ten
        // characters, which the searches below would find.
        const std::string message = "bad key " + seen + std::string(129, '.') + " " + key;
        return testing::CannedReply{
            400, R"({"error":{"message":")" + message + R"(","status":"FAILED_PRECONDITION"}})"};
      });
  for (const Served& s : kServed) {
    if (s.kind == ProviderKind::ollama) continue;  // sends no key
    auto r = chat(request(s.kind), key);
    ASSERT_FALSE(r) << provider_ident({s.kind});
    const std::string text = ai_error_message(r.error());
    // Looks for two separate pieces of the key, its start and a stretch from the middle, so a
    // partly removed key is noticed as well as a whole one.
    EXPECT_EQ(text.find("4f9a2c7d"), std::string::npos) << provider_ident({s.kind}) << ": " << text;
    EXPECT_EQ(text.find("sk-echo"), std::string::npos) << provider_ident({s.kind}) << ": " << text;
  }
  // The OpenAI-style text keeps the rest of what the provider said.
  auto r = chat(request(ProviderKind::deep_seek), key);
  ASSERT_FALSE(r);
  EXPECT_TRUE(
      r.error().text.starts_with(R"(HTTP 400: {"error":{"message":"bad key Bearer [REDACTED]...)"))
      << r.error().text;
  auto g = chat(request(ProviderKind::gemini), key);
  ASSERT_FALSE(g);
  // Gemini's key arrives in a header without a prefix, and the server put "key " in front of it,
  // hence the doubled word. Both copies must be replaced while the text around them is kept.
  EXPECT_TRUE(g.error().text.starts_with("bad key key [REDACTED]...")) << g.error().text;
  EXPECT_TRUE(g.error().text.ends_with("... [REDACTED]")) << g.error().text;
}

// Redirects are never followed; the error says so instead of failing to parse the reply.
TEST_F(ChatClients, ARedirectIsReportedAsRefused) {
  FakeProviderServer elsewhere;
  const std::string location = elsewhere.url("/v1/chat/completions");
  server.reply({302, "", "text/plain", {{"Location", location}}});
  const std::string want = "AI 服务要求重定向（HTTP 302，Location: " + location +
                           "），为保护 API key 未跟随；请检查服务地址是否填写正确";
  // The refusal is made below the chat clients, so the eleven providers must hand on the same text
  // unchanged. A client that tried to read the empty 302 body would give its own parse message
  // instead.
  for (const Served& s : kServed) {
    auto r = chat(request(s.kind));
    ASSERT_FALSE(r) << provider_ident({s.kind});
    EXPECT_EQ(r.error().kind, AiErrorKind::Unknown) << provider_ident({s.kind});
    EXPECT_EQ(r.error().text, want) << provider_ident({s.kind});
    EXPECT_EQ(ai_error_message(r.error()), "未知错误：" + want);
  }
  EXPECT_EQ(elsewhere.count(), 0u);
  // A key check on a redirecting service does not pass.
  auto checked = check_key_by_listing_models({ProviderKind::deep_seek}, "sk-test", std::nullopt,
                                             std::nullopt, std::nullopt, store);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().text, want);
}

TEST(DeepSeekThinkingRule, OnlyExtractOnV4AndFlashModels) {
  // The cases fit this rule: one leading "deepseek/" may be dropped, and what remains must be
  // exactly "deepseek-flash" or begin with "deepseek-v4-". So "deepseek-v4" without the second
  // hyphen fails, as do a doubled prefix and upper-case letters. Provider and purpose must match
  // too.
  struct Case {
    ProviderKind kind;
    AiPurpose purpose;
    const char* model;
    bool disabled;
  } cases[] = {
      {ProviderKind::deep_seek, AiPurpose::extract, "deepseek-v4-flash", true},
      {ProviderKind::deep_seek, AiPurpose::extract, "deepseek/deepseek-v4-pro", true},
      {ProviderKind::deep_seek, AiPurpose::extract, "deepseek-flash", true},
      {ProviderKind::deep_seek, AiPurpose::extract, "deepseek/deepseek-flash", true},
      {ProviderKind::deep_seek, AiPurpose::extract, "deepseek-chat", false},
      {ProviderKind::deep_seek, AiPurpose::extract, "deepseek-v4", false},
      {ProviderKind::deep_seek, AiPurpose::extract, "deepseek-flash-2", false},
      {ProviderKind::deep_seek, AiPurpose::extract, "DeepSeek-V4-x", false},
      {ProviderKind::deep_seek, AiPurpose::extract, "deepseek/deepseek/deepseek-flash", false},
      {ProviderKind::deep_seek, AiPurpose::polish, "deepseek-v4-flash", false},
      {ProviderKind::qwen, AiPurpose::extract, "deepseek-v4-flash", false},
  };
  for (const Case& c : cases) {
    ChatRequest r{.model = c.model, .provider = {c.kind}, .purpose = c.purpose};
    EXPECT_EQ(deepseek_thinking_disabled(r), c.disabled) << c.model;
    // The rule is also checked in the body itself, so the predicate and the client that builds the
    // request cannot drift apart.
    EXPECT_EQ(openai_chat_body(r).find("\"thinking\"") != std::string::npos, c.disabled);
  }
}

TEST_F(ChatClients, GenerateContentReplyJudgement) {
  // Texts of several parts are joined and parts without text skipped, so "a" and "b" give "ab".
  // Unlike the OpenAI-compatible clients, this one accepts blank text cut off by MAX_TOKENS. A
  // blockReason counts even when it is empty. On a 400, INVALID_ARGUMENT with a message about the
  // API key means Unauthorized, while the same message under another status is passed on as text.
  struct Case {
    int status;
    std::string body;
    std::optional<std::string> text;
    AiErrorKind kind = AiErrorKind::Unknown;
    std::string error_text = {};
  } cases[] = {
      {200,
       R"({"candidates":[{"content":{"parts":[{"text":"a"},{"inlineData":{}},{"text":"b"}]}}]})",
       "ab"},
      {200, R"({"candidates":[{"content":{"parts":[{"text":" "}]},"finishReason":"MAX_TOKENS"}]})",
       " "},
      {200, R"({"candidates":[],"promptFeedback":{"blockReason":""}})", std::nullopt,
       AiErrorKind::ContentFilter},
      {200, R"({"candidates":[]})", std::nullopt, AiErrorKind::Unknown, "Gemini 响应无 candidates"},
      {200, R"({})", std::nullopt, AiErrorKind::Unknown, "Gemini 响应无 candidates"},
      {200, R"({"candidates":[{"content":{"parts":[{"text":"x"}]},"finishReason":"SAFETY"}]})",
       std::nullopt, AiErrorKind::ContentFilter},
      {200, R"({"candidates":[{"finishReason":"STOP"}]})", std::nullopt, AiErrorKind::Unknown,
       "Gemini 响应无 text 内容"},
      {400, R"({"error":{"message":"Bad API Key","status":"INVALID_ARGUMENT"}})", std::nullopt,
       AiErrorKind::Unauthorized},
      {400, R"({"error":{"message":"Bad API Key","status":"FAILED_PRECONDITION"}})", std::nullopt,
       AiErrorKind::Unknown, "Bad API Key"},
      {400, "not json", std::nullopt, AiErrorKind::Unknown, "HTTP 400"},
      {400, "{}", std::nullopt, AiErrorKind::Unknown, ""},
  };
  for (const Case& c : cases) {
    server.reply({c.status, c.body});
    auto r = chat(request(ProviderKind::gemini));
    if (c.text) {
      ASSERT_TRUE(r) << c.body << ": " << ai_error_message(r.error());
      EXPECT_EQ(r->text, *c.text);
      // These replies carry no usage data, and its absence must give 0 and not a parse failure.
      EXPECT_EQ(r->input_tokens, 0u);
      continue;
    }
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().kind, c.kind) << c.body;
    EXPECT_EQ(r.error().text, c.error_text) << c.body;
  }
  // A repeated "text" key makes the whole reply unreadable; neither of the two values is picked.
  server.reply({200, R"({"candidates":[{"content":{"parts":[{"text":"a","text":"b"}]}}]})"});
  EXPECT_TRUE(
      chat(request(ProviderKind::gemini)).error().text.starts_with("解析 Gemini 响应失败："));
}

TEST_F(ChatClients, GenerateContentModelGoesIntoThePathWithOnlyUnsafeCharactersEscaped) {
  // A raw "?" would start the query and "#" a fragment, so the server would see a shortened model
  // name. The "%" is escaped too, or "%d" would read as a broken escape. The slash must stay,
  // because names such as "tunedModels/my-model" span two path segments.
  struct Case {
    const char* model;
    const char* path;
  } cases[] = {
      {"m-1", "/v1beta/models/m-1:generateContent"},
      {"tunedModels/my-model", "/v1beta/models/tunedModels/my-model:generateContent"},
      {"a?b#c%d e", "/v1beta/models/a%3Fb%23c%25d%20e:generateContent"},
  };
  server.reply({200, ok_body(ProviderKind::gemini)});
  for (const Case& c : cases) {
    ASSERT_TRUE(chat(request(ProviderKind::gemini, c.model)));
    EXPECT_EQ(server.last().path, c.path) << c.model;
  }
}

TEST_F(ChatClients, MessagesZhipuOllamaAndLmStudioReplyRules) {
  // These clients are more lenient about empty text than the OpenAI-compatible ones: Zhipu with
  // empty content and LM Studio with no choices at all both succeed with "". Anthropic joins its
  // text blocks and accepts a max_tokens stop, but a reply without a text block is an error, and a
  // refusal counts as filtered even when it has text.
  struct Case {
    ProviderKind kind;
    std::string body;
    std::optional<std::string> text;
    AiErrorKind kind_of_error = AiErrorKind::Unknown;
    std::string error_text = {};
  } cases[] = {
      {ProviderKind::anthropic,
       R"({"content":[{"type":"text","text":"a"},{"type":"tool_use"},{"type":"text","text":"b"}],"stop_reason":"max_tokens"})",
       "ab"},
      {ProviderKind::anthropic, R"({"content":[{"type":"thinking","text":"x"}]})", std::nullopt,
       AiErrorKind::Unknown, "Anthropic 响应无 text 块"},
      {ProviderKind::anthropic,
       R"({"content":[{"type":"text","text":"a"}],"stop_reason":"refusal"})", std::nullopt,
       AiErrorKind::ContentFilter},
      {ProviderKind::zhipu,
       R"({"choices":[{"message":{"content":"x"},"finish_reason":"sensitive"}]})", std::nullopt,
       AiErrorKind::ContentFilter},
      {ProviderKind::zhipu, R"({"choices":[{"message":{"content":""},"finish_reason":"length"}]})",
       ""},
      {ProviderKind::zhipu, R"({"choices":[]})", std::nullopt, AiErrorKind::Unknown,
       "Zhipu 响应缺 choices"},
      {ProviderKind::ollama, R"({"done":true})", std::nullopt, AiErrorKind::Unknown,
       "Ollama 响应缺 message"},
      {ProviderKind::lm_studio, R"({"choices":[]})", ""},
      {ProviderKind::lm_studio, R"({"choices":[{"message":{}}]})", ""},
  };
  for (const Case& c : cases) {
    server.reply({200, c.body});
    auto r = chat(request(c.kind));
    if (c.text) {
      ASSERT_TRUE(r) << c.body << ": " << ai_error_message(r.error());
      EXPECT_EQ(r->text, *c.text);
      EXPECT_EQ(r->input_tokens, 0u);  // no usage in these replies
      continue;
    }
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().kind, c.kind_of_error) << c.body;
    EXPECT_EQ(r.error().text, c.error_text) << c.body;
  }
  // Here the shape itself is wrong: a required key is missing, a number stands where text belongs,
  // or the document is incomplete. Compare Zhipu's missing content, a parse failure, with its
  // empty content above, a success.
  struct Bad {
    ProviderKind kind;
    const char* body;
    const char* prefix;
  } bad[] = {
      {ProviderKind::anthropic, R"({"usage":{}})", "解析 Anthropic 响应失败："},
      {ProviderKind::zhipu, R"({"choices":[{"message":{}}]})", "解析 Zhipu 响应失败："},
      {ProviderKind::ollama, R"({"message":{"content":1}})", "解析 Ollama 响应失败："},
      {ProviderKind::lm_studio, R"([)", "解析 LM Studio 响应失败："},
  };
  for (const Bad& b : bad) {
    server.reply({200, b.body});
    auto r = chat(request(b.kind));
    ASSERT_FALSE(r) << b.body;
    EXPECT_EQ(r.error().kind, AiErrorKind::Unknown);
    EXPECT_TRUE(r.error().text.starts_with(b.prefix)) << r.error().text;
  }
}

TEST_F(ChatClients, LocalEndpointsAreNormalisedToOneUrl) {
  server.reply({200, ok_body(ProviderKind::lm_studio)});
  // An address that ends in "/v1", with or without a slash, must not gain a second "/v1", and one
  // without it must get it.
  for (std::string ep : {server.url("/v1"), server.url("/v1/"), server.url()}) {
    ASSERT_TRUE(
        chat_with_provider(request(ProviderKind::lm_studio), std::nullopt, {}, {}, ep, store));
    EXPECT_EQ(server.last().path, "/v1/chat/completions") << ep;
  }
  server.reply({200, ok_body(ProviderKind::ollama)});
  // Any trailing slashes are dropped before the path is added, so even "//" does not lead to
  // "///api/chat".
  for (std::string ep : {server.url(), server.url("/"), server.url("//")}) {
    ASSERT_TRUE(chat_with_provider(request(ProviderKind::ollama), std::nullopt, ep, {}, {}, store));
    EXPECT_EQ(server.last().path, "/api/chat") << ep;
  }
}

TEST_F(ChatClients, MimoNeedsAnEndpointAndItsBindingBeforeAnythingIsSent) {
  // Separators only are no address either; no key is bound to one.
  for (std::optional<std::string_view> ep :
       {std::optional<std::string_view>(), std::optional<std::string_view>("   "),
        std::optional<std::string_view>(" /// ")}) {
    auto r = chat_with_provider(request(ProviderKind::mi_lm), "sk", {}, ep, {}, store);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, AiErrorKind::Unknown);
    EXPECT_EQ(r.error().text, "小米 MiMo endpoint 尚未配置");
  }
  // A refused call must leave no binding behind, or the key would later count as belonging to an
  // address that was never usable.
  EXPECT_FALSE(store.get(ai_key_service(), "milm.endpoint"));
  // Binds both keys to addresses other than the fake server, as if the endpoint setting had been
  // changed after the key was saved. The calls below must then stop with EndpointChanged before
  // the key leaves.
  store.put(ai_key_service(), "milm.endpoint", "https://mimo.example/v1");
  store.put(ai_key_service(), "lm_studio.endpoint", "http://127.0.0.1:1/");
  auto mimo = chat(request(ProviderKind::mi_lm), "sk");
  ASSERT_FALSE(mimo);
  EXPECT_EQ(mimo.error().kind, AiErrorKind::EndpointChanged);
  // The message names the address the key is bound to, and the next line checks that the text is
  // shown as it stands, without a general prefix.
  EXPECT_NE(mimo.error().text.find("https://mimo.example/v1"), std::string::npos);
  EXPECT_EQ(ai_error_message(mimo.error()), mimo.error().text);
  auto lm = chat(request(ProviderKind::lm_studio), "tok");
  ASSERT_FALSE(lm);
  EXPECT_EQ(lm.error().kind, AiErrorKind::EndpointChanged);
  EXPECT_EQ(server.count(), 0u);

  // An unbound key is bound to the normalised endpoint and then sent there.
  store.put(ai_key_service(), "milm.endpoint", server.url("/mimo/v1"));
  server.reply({200, ok_body(ProviderKind::mi_lm)});
  // The stored address has no outer spaces or trailing slashes, while the one passed here has
  // both. The call succeeds only if the two are compared after normalising.
  ASSERT_TRUE(chat_with_provider(request(ProviderKind::mi_lm), "sk", {},
                                 "  " + server.url("/mimo/v1//") + " ", {}, store));
  EXPECT_EQ(server.last().path, "/mimo/v1/chat/completions");
}

TEST(AiHttpFailures, RefusedConnectionIsNetwork) {
  int port;
  {
    // The server lives only inside this block. It picks a port, and once it is gone nothing
    // listens there, so the later connection is refused at once instead of running into the time
    // limit.
    FakeProviderServer gone;
    port = std::stoi(gone.url().substr(gone.url().rfind(':') + 1));
  }
  ChatRequest r{.model = "m", .prompt = "p", .provider = {ProviderKind::ollama}};
  auto reply = chat_with_provider(r, {}, "http://127.0.0.1:" + std::to_string(port), {}, {});
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().kind, AiErrorKind::Network);
  EXPECT_TRUE(ai_error_message(reply.error()).starts_with("网络异常：")) << reply.error().text;
  EXPECT_EQ(ai_error_message(reply.error()).find("sk-"), std::string::npos);
}

// The shared clients' limits are shortened for the test; a server that never answers must end
// each call with TIMEOUT at its purpose's limit, not before.
TEST(AiHttpFailures, SilentServerTimesOutAtThePurposesLimit) {
  // The three limits are far enough apart for the measured time to tell which shared client made a
  // call. OpenAI moves from the standard to the long client for extraction, Gemini and Anthropic
  // stay on the standard one, and Ollama uses the long one even for solving.
  const milliseconds standard(400), long_limit(1500);
  set_shared_ai_http_limits_for_test(milliseconds(200), standard, long_limit);
  testing::SilentServer silent;
  struct Case {
    ProviderKind kind;
    AiPurpose purpose;
    milliseconds limit;
  } cases[] = {
      {ProviderKind::open_ai, AiPurpose::solve, standard},
      {ProviderKind::open_ai, AiPurpose::extract, long_limit},
      {ProviderKind::gemini, AiPurpose::extract, standard},
      {ProviderKind::anthropic, AiPurpose::extract, standard},
      {ProviderKind::ollama, AiPurpose::solve, long_limit},
  };
  for (ProviderKind k : kCloud) set_cloud_base_address_for_test(k, silent.url());
  for (const Case& c : cases) {
    ChatRequest r{.model = "m", .prompt = "p", .provider = {c.kind}, .purpose = c.purpose};
    const auto start = std::chrono::steady_clock::now();
    // The silent server is passed as the Ollama address; the cloud providers reach it through the
    // overrides set before the loop.
    auto reply = chat_with_provider(r, "sk", silent.url(), {}, {});
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind, AiErrorKind::Timeout)
        << provider_ident({c.kind}) << " " << reply.error().text;
    // libcurl's own clock may end the call a fraction of a millisecond before ours says so.
    EXPECT_GE(took, c.limit - milliseconds(2)) << provider_ident({c.kind});
    // The upper bound leaves room for a slow machine and still separates the clients: a standard
    // call must end before 1300 ms, below the long limit of 1500 ms.
    EXPECT_LT(took, c.limit + milliseconds(900)) << provider_ident({c.kind});
  }
  for (ProviderKind k : kCloud) set_cloud_base_address_for_test(k, std::nullopt);
  // The shared clients last for the whole process, so their usual limits are put back for the
  // tests that follow.
  set_shared_ai_http_limits_for_test(std::chrono::seconds(5), std::chrono::seconds(30),
                                     std::chrono::seconds(120));
}

TEST_F(ChatClients, ReplyBodyLimit) {
  const std::string head = R"({"choices":[{"message":{"content":")", tail = R"("}}]})";
  // The head has 35 bytes and the tail 5, so 10485720 letters fill the reply to exactly 10485760
  // bytes. The limit applies to the whole JSON document, not to the text inside it.
  std::string at_limit =
      head + std::string(kAiReplyBodyLimit - head.size() - tail.size(), 'a') + tail;
  ASSERT_EQ(at_limit.size(), kAiReplyBodyLimit);
  server.reply({200, at_limit});
  auto ok = chat(request(ProviderKind::open_ai));
  ASSERT_TRUE(ok) << ai_error_message(ok.error());
  EXPECT_EQ(ok->text.size(), kAiReplyBodyLimit - head.size() - tail.size());

  // One letter more makes 10485761 bytes. The HTTP client then reports a body error and holds no
  // body, so what is tested is how each chat client treats that.
  std::string over =
      head + std::string(kAiReplyBodyLimit + 1 - head.size() - tail.size(), 'a') + tail;
  server.reply({200, over});
  // The OpenAI-compatible client counts a body it cannot hold as a failed exchange (retried);
  auto compat = chat(request(ProviderKind::open_ai));
  ASSERT_FALSE(compat);
  EXPECT_EQ(compat.error().kind, AiErrorKind::Network) << compat.error().text;
  // the clients that parse as they read count it as a parse failure.
  struct Case {
    ProviderKind kind;
    const char* prefix;
  } cases[] = {{ProviderKind::zhipu, "解析 Zhipu 响应失败："},
               {ProviderKind::lm_studio, "解析 LM Studio 响应失败："},
               {ProviderKind::anthropic, "解析 Anthropic 响应失败："},
               {ProviderKind::gemini, "解析 Gemini 响应失败："},
               {ProviderKind::ollama, "解析 Ollama 响应失败："}};
  for (const Case& c : cases) {
    auto r = chat(request(c.kind));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, AiErrorKind::Unknown) << c.prefix;
    EXPECT_TRUE(r.error().text.starts_with(c.prefix)) << r.error().text;
  }
}

TEST_F(ChatClients, ConnectionsAreReusedBetweenCalls) {
  server.reply({200, ok_body(ProviderKind::open_ai)});
  std::set<int> peers;
  // The calls run one after another, and a handle is back in the pool before its call returns, so
  // the next call finds it idle and well within its 10 seconds.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(chat(request(ProviderKind::open_ai)));
  // One connection (one client port) serves all five calls.
  for (const auto& r : server.requests()) peers.insert(r.remote_port);
  EXPECT_EQ(peers.size(), 1u);
}

}  // namespace
}  // namespace kovrin::app
