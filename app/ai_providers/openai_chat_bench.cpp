// The cost of one OpenAI-compatible chat call through the client beside a bare libcurl loop
// that sends the same request over one reused handle, both against a fake server on loopback
// that answers at once. Run on demand:
//   cmake --build build --target kovrin_app_bench
//   build/bin/kovrin_app_bench --benchmark_filter='BM_(ChatClient|BareCurlLoop)'
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include "app/ai_providers/openai_chat.hpp"
#include "app/ai_providers/provider_table.hpp"
#include "app/ai_providers/testing/fake_provider_server.hpp"

namespace kovrin::app {
namespace {

// Fixed for both benchmarks, so each run makes the same number of calls whatever a call costs.
constexpr int kCalls = 10000;
// Non-blank text with a "stop" finish takes the client through its whole success path; a reply
// judged an error would mark the benchmark as skipped.
const char* const kReply =
    R"({"id":"c","choices":[{"index":0,"message":{"role":"assistant","content":"答案是 2。"},"finish_reason":"stop"}],"usage":{"prompt_tokens":20,"completion_tokens":6}})";

// With purpose solve the client uses the standard HTTP client and the body carries no "thinking"
// member.
ChatRequest bench_request() {
  return {.model = "deepseek-chat",
          .prompt = "1+1 等于几？",
          .system_prompt = "你是数学老师",
          .provider = {ProviderKind::deep_seek},
          .temperature = 0.1f,
          .max_tokens = 256,
          .purpose = AiPurpose::solve};
}

testing::FakeProviderServer& server() {
  static testing::FakeProviderServer s;
  // The initializer of this static runs once, so the reply is set on first use and both benchmarks
  // then share one server.
  static bool ready = [] {
    s.reply({200, kReply});
    return true;
  }();
  (void)ready;
  return s;
}

void BM_ChatClient(benchmark::State& state) {
  const std::string base = server().url();
  const ChatRequest request = bench_request();
  for (auto _ : state) {
    auto reply = chat_openai_compatible(request, "sk-bench", base);
    if (!reply) state.SkipWithError(ai_error_message(reply.error()).c_str());
    benchmark::DoNotOptimize(reply);
  }
  // The server records each request it receives; without this, 10000 more would pile up with every
  // run.
  server().clear();
}

// libcurl may deliver one body in several pieces, hence the append. Returning any number other
// than the size it passed would abort the transfer.
std::size_t sink(char* data, std::size_t size, std::size_t n, void* userp) {
  static_cast<std::string*>(userp)->append(data, size * n);
  return size * n;
}

void BM_BareCurlLoop(benchmark::State& state) {
  const std::string url = openai_compatible_url(server().url(), "chat/completions");
  // URL and body come from the same helpers the client uses, so both sides send the same request
  // content.
  const std::string body = openai_chat_body(bench_request());
  CURL* c = curl_easy_init();
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Authorization: Bearer sk-bench");
  headers = curl_slist_append(headers, "Content-Type: application/json");
  // An empty "Expect:" stops libcurl from adding that header itself and waiting for a 100
  // Continue.
  headers = curl_slist_append(headers, "Expect:");
  std::string out;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  // libcurl keeps only the pointer, so `body` must outlive every transfer in the loop.
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, sink);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &out);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  for (auto _ : state) {
    // The callback appends, so the previous reply has to be removed first.
    out.clear();
    if (curl_easy_perform(c) != CURLE_OK) state.SkipWithError("curl failed");
    benchmark::DoNotOptimize(out);
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(c);
  server().clear();
}

// The two are registered alternately and twice, so warm-up or drift shows as a gap between two
// runs of the same benchmark.
BENCHMARK(BM_BareCurlLoop)->Iterations(kCalls)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ChatClient)->Iterations(kCalls)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareCurlLoop)->Iterations(kCalls)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ChatClient)->Iterations(kCalls)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kovrin::app
