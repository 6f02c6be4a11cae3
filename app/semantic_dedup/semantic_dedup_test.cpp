#include "app/semantic_dedup/semantic_dedup.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "app/ai_providers/provider_table.hpp"
#include "app/index/testing/index_test_util.hpp"
#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "base/testing/wait_until.hpp"

namespace kovrin::app {
namespace {

using testutil::question;
using Vec = std::vector<float>;

const Provider kOpenAi{ProviderKind::open_ai};
constexpr std::string_view kModel = "text-embedding-3-small";

// The vectors an embedding provider gives: a fixed one per text, (1, 0) for any other text.
// It records the texts of every request.
class Embedder {
 public:
  std::map<std::string, Vec> vectors;
  std::optional<AiError> fail_on_call;  // fail the call with this number (from 0)…
  std::size_t fail_at = 0;
  std::optional<std::size_t> short_at;  // …or answer it one vector short

  std::expected<std::vector<Vec>, AiError> operator()(const EmbeddingRequest& r) {
    std::lock_guard lock(mu_);
    const std::size_t call = requests_.size();
    requests_.push_back(r.texts);
    if (fail_on_call && call == fail_at) return std::unexpected(*fail_on_call);
    std::vector<Vec> out;
    for (const auto& t : r.texts) {
      auto it = vectors.find(t);
      out.push_back(it == vectors.end() ? Vec{1, 0} : it->second);
    }
    if (short_at && call == *short_at) out.pop_back();
    return out;
  }
  std::vector<std::vector<std::string>> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::vector<std::size_t> sizes() const {
    std::vector<std::size_t> s;
    for (const auto& r : requests()) s.push_back(r.size());
    return s;
  }
  EmbedBatchFn fn() {
    return [this](const EmbeddingRequest& r) { return (*this)(r); };
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::vector<std::string>> requests_;
};

class SemanticDedupTest : public testutil::IndexFixture {
 protected:
  void add(const std::string& id, const std::string& subject, const std::string& body) {
    ASSERT_EQ(put(id + ".kvq", question({"id: " + id, "subject: " + subject}, body)), true);
  }
  std::string cand(const std::string& body) { return question({"id: c"}, body); }

  // Both forms, each on a fresh copy of the embedder's settings; they must agree.
  SemanticDedupResult three_step(std::span<const SemanticCandidate> in, Embedder& e) {
    auto snap = semantic_dedup_prepare(*index, in, "openai", kModel);
    EXPECT_TRUE(snap.has_value());
    auto out =
        semantic_dedup_compute(std::move(*snap), kOpenAi, kModel, "sk", std::nullopt, e.fn());
    EXPECT_TRUE(out.has_value()) << out.error();
    auto res = semantic_dedup_commit_cache(*index, std::move(*out), in);
    EXPECT_TRUE(res.has_value());
    return *res;
  }
  SemanticDedupResult one_call(std::span<const SemanticCandidate> in, Embedder& e) {
    auto res = semantic_dedup_candidates(*index, in, kOpenAi, kModel, "sk", std::nullopt, e.fn());
    EXPECT_TRUE(res.has_value()) << res.error();
    return *res;
  }
  std::size_t cached_count() {
    return std::stoul(testutil::value(conn(), "SELECT count(*) FROM question_embeddings"));
  }
};

TEST(BestSemanticMatch, ThresholdLengthsTiesAndZeros) {
  const Vec c{1, 0};
  // Neighbouring floats on either side of 0.85.
  const Vec at{17, 10.535653114318848f}, below{17, 10.535654067993164f};
  EXPECT_GE(best_semantic_match(c, {{"a", at}})->similarity, 0.85);
  EXPECT_EQ(best_semantic_match(c, {{"b", below}}), std::nullopt);
  EXPECT_EQ(best_semantic_match(c, {{"z", {0, 0}}}), std::nullopt);
  EXPECT_EQ(best_semantic_match({0, 0}, {{"x", {1, 0}}}), std::nullopt);
  EXPECT_EQ(best_semantic_match({}, {{"x", {}}}), std::nullopt);
  EXPECT_EQ(best_semantic_match(c, {{"long", {1, 0, 0}}}), std::nullopt);
  // Equal similarity: the later entry; a better one wins wherever it stands.
  EXPECT_EQ(best_semantic_match(c, {{"first", {2, 0}}, {"second", {3, 0}}})->qid, "second");
  auto best = best_semantic_match(c, {{"best", {1, 0}}, {"near", at}});
  EXPECT_EQ(best->qid, "best");
  EXPECT_DOUBLE_EQ(best->similarity, 1.0);
}

TEST_F(SemanticDedupTest, MatchesWithinTheSubjectAtTheBoundary) {
  add("m1", "数学", "题一");
  add("m2", "数学", "题二");
  add("p1", "物理", "题三");
  Embedder e;
  e.vectors = {{"题一", {17, 10.535653114318848f}},
               {"题二", {17, 10.535654067993164f}},
               {"题三", {1, 0}},
               {"候选", {1, 0}},
               {"远", {0, 1}}};
  const std::vector<SemanticCandidate> in = {
      {" 数学 ", cand("候选")}, {"物理", cand("远")},
      {"数学", cand("远")},     {"  ", cand("候选")},
      {"化学", cand("候选")},   {"数学", question({"id: c"}, "% 只有注释\n")}};
  for (bool three : {true, false}) {
    testutil::exec(conn(), "DELETE FROM question_embeddings");
    Embedder run;
    run.vectors = e.vectors;
    SemanticDedupResult r = three ? three_step(in, run) : one_call(in, run);
    ASSERT_TRUE(r.matches[0]) << three;
    EXPECT_EQ(r.matches[0]->qid, "m1");  // 题二 is just below 0.85
    EXPECT_EQ(r.matches[1], std::nullopt);
    EXPECT_EQ(r.matches[2], std::nullopt);
    EXPECT_EQ(r.matches[4], std::nullopt);  // no library question of that subject
    EXPECT_EQ(r.unavailable, (std::vector<bool>{false, false, false, true, false, true}));
    EXPECT_EQ(r.partial, std::vector<bool>(6, false));
    // Subjects in byte order (数 < 物), library texts before candidate texts, 化学 sends nothing.
    EXPECT_EQ(run.requests(), (std::vector<std::vector<std::string>>{
                                  {"题一", "题二"}, {"候选", "远"}, {"题三"}, {"远"}}))
        << three;
  }
}

TEST_F(SemanticDedupTest, CachedVectorsAreReusedWhileTheTextIsUnchanged) {
  add("m1", "数学", "题一");
  add("m2", "数学", "题二");
  const std::vector<SemanticCandidate> in = {{"数学", cand("候选")}};
  for (bool three : {true, false}) {
    testutil::exec(conn(), "DELETE FROM question_embeddings");
    ASSERT_TRUE(put("m2.kvq", question({"id: m2", "subject: 数学"}, "题二")));
    Embedder first;
    three ? three_step(in, first) : one_call(in, first);
    EXPECT_EQ(first.requests().front(), (std::vector<std::string>{"题一", "题二"}));
    EXPECT_EQ(cached_count(), 2u);

    Embedder second;
    three ? three_step(in, second) : one_call(in, second);
    EXPECT_EQ(second.requests(), (std::vector<std::vector<std::string>>{{"候选"}})) << three;

    add("m2", "数学", "题二（改）");
    Embedder third;
    third.vectors = {{"题二（改）", {5, 5}}};
    three ? three_step(in, third) : one_call(in, third);
    EXPECT_EQ(third.requests().front(), (std::vector<std::string>{"题二（改）"})) << three;
    EXPECT_EQ(cached_count(), 2u);  // the row of m2 was replaced
    EXPECT_EQ(testutil::value(conn(), "SELECT body_hash FROM question_embeddings WHERE qid='m2'"),
              library_body_hash("题二（改）"));
  }
}

TEST_F(SemanticDedupTest, BatchesOfAtMost100AndTheSubjectLimit) {
  for (int i = 0; i < 501; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "q%03d", i);
    add(id, "数学", std::string("题") + id);
  }
  std::vector<SemanticCandidate> in;
  for (int i = 0; i < 150; ++i) in.push_back({"数学", cand("候选" + std::to_string(i))});
  for (bool three : {true, false}) {
    testutil::exec(conn(), "DELETE FROM question_embeddings");
    Embedder e;
    SemanticDedupResult r = three ? three_step(in, e) : one_call(in, e);
    EXPECT_EQ(e.sizes(), (std::vector<std::size_t>{100, 100, 100, 100, 100, 100, 50})) << three;
    EXPECT_EQ(r.partial, std::vector<bool>(150, true));  // 501 questions: only 500 compared
    EXPECT_EQ(cached_count(), 500u);
    for (const auto& req : e.requests())
      for (const auto& t : req) EXPECT_NE(t, "题q500");
  }
  // Exactly 500 questions: not partial.
  testutil::exec(conn(), "DELETE FROM questions WHERE qid='q500'");
  Embedder e;
  EXPECT_EQ(one_call(in, e).partial, std::vector<bool>(150, false));
}

TEST_F(SemanticDedupTest, FailedBatchesMarkTheRestPartial) {
  for (int i = 0; i < 250; ++i)
    add("q" + std::to_string(1000 + i), "数学", "题" + std::to_string(i));
  add("p1", "物理", "题p");
  std::vector<SemanticCandidate> in;
  for (int i = 0; i < 250; ++i) in.push_back({"数学", cand("候选" + std::to_string(i))});
  in.push_back({"物理", cand("候选p")});
  for (bool three : {true, false}) {
    // Library batch 2 of 数学 fails: the subject is not compared, its first batch is cached.
    testutil::exec(conn(), "DELETE FROM question_embeddings");
    testutil::LogCapture logs;
    Embedder lib_fail;
    lib_fail.fail_on_call = AiError{AiErrorKind::RateLimited};
    lib_fail.fail_at = 1;
    SemanticDedupResult r = three ? three_step(in, lib_fail) : one_call(in, lib_fail);
    EXPECT_EQ(lib_fail.sizes(), (std::vector<std::size_t>{100, 100, 1, 1})) << three;
    EXPECT_EQ(std::count(r.partial.begin(), r.partial.end(), true), 250);
    EXPECT_FALSE(r.partial[250]);
    EXPECT_EQ(cached_count(), 101u);
    ASSERT_FALSE(logs.records.empty());
    EXPECT_EQ(logs.records[0].message,
              "[import semantic dedup] 语义查重 embedding 调用失败（学科=数学）：provider "
              "速率限制，请稍后重试，本学科候选转人工审核");

    // Candidate batch 2 of 数学 answers 99 of 100: it and batch 3 are partial, batch 3 unsent.
    testutil::exec(conn(), "DELETE FROM question_embeddings");
    testutil::LogCapture logs2;
    Embedder cand_short;
    cand_short.short_at = 4;  // calls 0-2 library, 3.. candidates
    SemanticDedupResult r2 = three ? three_step(in, cand_short) : one_call(in, cand_short);
    EXPECT_EQ(cand_short.sizes(), (std::vector<std::size_t>{100, 100, 50, 100, 100, 1, 1}))
        << three;
    for (int i = 0; i < 250; ++i) EXPECT_EQ(r2.partial[i], i >= 100) << i;
    bool counted = false;
    for (const auto& rec : logs2.records)
      counted |=
          rec.message ==
          "[import semantic dedup] 候选语义查重 embedding 数量不匹配（学科=数学）：期望 100，"
          "实际 99，转人工审核";
    EXPECT_TRUE(counted);
  }
}

TEST_F(SemanticDedupTest, ComputeRefusesAnotherModelWithoutSending) {
  add("m1", "数学", "题一");
  const std::vector<SemanticCandidate> in = {{"数学", cand("候选")}};
  Embedder e;
  auto snap = semantic_dedup_prepare(*index, in, "openai", kModel);
  ASSERT_TRUE(snap);
  auto other = semantic_dedup_compute(*snap, kOpenAi, "other-model", "sk", std::nullopt, e.fn());
  EXPECT_EQ(other.error(), "语义查重快照的 provider/model 与锁外请求不一致");
  auto other_provider =
      semantic_dedup_compute(*snap, {ProviderKind::qwen}, kModel, "sk", std::nullopt, e.fn());
  EXPECT_FALSE(other_provider.has_value());
  EXPECT_TRUE(e.requests().empty());
  Embedder none;
  EXPECT_EQ(one_call({}, none).matches.size(), 0u);
  EXPECT_TRUE(none.requests().empty());
}

// A fake embedding provider on 127.0.0.1: every text gets (1, 0) except "远" (0, 1). Each reply
// is held back until the test lets the replies go, or at most the state wait's time limit,
// which the fake then notes.
class FakeEmbeddingServer {
 public:
  FakeEmbeddingServer() {
    ::setenv("no_proxy", "127.0.0.1", 1);  // a proxy of the machine must not take the requests
    ::setenv("NO_PROXY", "127.0.0.1", 1);
    server_.Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
      ++received;
      {
        std::unique_lock lock(mu_);
        if (!cv_.wait_for(lock, kovrin::testing::kStateWaitLimit, [&] { return released_; }))
          held_to_the_limit_ = true;
      }
      auto body = json::parse(req.body);
      std::string out = R"({"data":[)";
      const json::Value* input = body ? body->find("input") : nullptr;
      for (std::size_t i = 0; input && i < input->as_array().size(); ++i) {
        if (i) out += ",";
        out += input->as_array()[i].as_string() == "远" ? R"({"embedding":[0,1]})"
                                                        : R"({"embedding":[1,0]})";
      }
      out += "]}";
      res.set_content(out, "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~FakeEmbeddingServer() {
    release();
    close_idle_ai_connections_for_test();
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Lets every reply go, those waiting and those to come.
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  // Whether a reply went only because it had waited to the limit.
  bool held_to_the_limit() const {
    std::lock_guard lock(mu_);
    return held_to_the_limit_;
  }
  std::atomic<int> received{0};

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  bool held_to_the_limit_ = false;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

TEST_F(SemanticDedupTest, TheThreeStepsLeaveTheLockFreeDuringTheAiCall) {
  add("m1", "数学", "题一");
  FakeEmbeddingServer server;
  set_cloud_base_address_for_test(ProviderKind::open_ai, server.url());
  SearchState state;
  (*state.lock())->emplace(std::move(*index));
  index.reset();

  // The service answers only once another thread has taken the state while it waited: a call
  // that kept the lock keeps that thread out until the service gives up waiting.
  std::atomic<bool> done{false};
  std::atomic<bool> locked_while_waiting{false};
  std::thread other([&] {
    while (server.received == 0 && !done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    auto held = state.lock();  // blocks if the AI call holds the lock
    locked_while_waiting = !done && server.received > 0;
    server.release();
    // Held a little longer: the call takes the lock back only after this.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  });
  const std::vector<SemanticCandidate> in = {{"数学", cand("候选")}, {"数学", cand("远")}};
  auto r = semantic_dedup_unlocked(state, in, kOpenAi, kModel, "sk", std::nullopt);
  done = true;
  other.join();
  set_cloud_base_address_for_test(ProviderKind::open_ai, std::nullopt);
  EXPECT_TRUE(locked_while_waiting);
  EXPECT_FALSE(server.held_to_the_limit()) << "the state was held through the AI call";
  ASSERT_TRUE(r.has_value()) << r.error();
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ((*r)->matches[0], (SemanticMatch{"m1", 1.0}));
  EXPECT_EQ((*r)->matches[1], std::nullopt);
  EXPECT_EQ(server.received, 2);
  // The vector of m1 was cached by the commit.
  auto held = state.lock();
  EXPECT_EQ(
      testutil::value(testing_conn((*held)->value()), "SELECT count(*) FROM question_embeddings"),
      "1");
}

TEST_F(SemanticDedupTest, AResultForAnIndexThatWentAwayIsDropped) {
  add("m1", "数学", "题一");
  SearchState state;
  (*state.lock())->emplace(std::move(*index));
  index.reset();
  Embedder e;
  EmbedBatchFn closing = [&](const EmbeddingRequest& r) {
    (*state.lock())->reset();  // the library is closed while the AI works
    return e(r);
  };
  const std::vector<SemanticCandidate> in = {{"数学", cand("候选")}};
  auto r = semantic_dedup_unlocked(state, in, kOpenAi, kModel, "sk", std::nullopt, closing);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->has_value());
  SearchState empty;
  EXPECT_EQ(semantic_dedup_unlocked(empty, in, kOpenAi, kModel, "sk", std::nullopt, e.fn()).error(),
            "题库尚未加载");
}

}  // namespace
}  // namespace kovrin::app
