/*
 * Exercises the two forms of the embedding duplicate check against a small question library. The
 * snapshot form takes the search state and locks it itself; the inline form is handed a lock the
 * caller already holds, and also saves the batch to the candidate store. Questions go into the
 * fixture's index with add(), then state() moves that index into the search state, so adding has
 * to come first. Embeddings come from a loopback server or from a callback passed in place of the
 * service, and the verdict is read from the flags left on the candidates. Several tests close,
 * swap or lock the index while a request is under way, to pin down that the lock is not held
 * across the service call.
 */
#include "app/import_verify/embedding_gate.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

// Before the fixture below: its helpers name kovrin::testing as "testing".
#include "app/index/testing/index_test_util.hpp"
//
#include "app/ai_providers/ai_http.hpp"
#include "app/import_store/candidate_store.hpp"
#include "app/import_verify/testing/verify_fixture.hpp"
#include "base/json/reader.hpp"
#include "base/testing/wait_until.hpp"

namespace kovrin::app {
namespace {

using testing::FakeChatServer;
using testing::FakeScript;
using testutil::question;

constexpr std::string_view kModel = "text-embedding-3-small";
const Provider kOpenAi{ProviderKind::open_ai};

// The TeX header carries no subject, so the subject under test is the record's own field; nullopt
// stands for a candidate that has none.
CandidateQuestion candidate(const std::string& id, std::optional<std::string> subject,
                            const std::string& body) {
  CandidateQuestion c;
  c.item_id = id;
  c.tex = question({"id: pending"}, body);
  c.subject = std::move(subject);
  c.confidence = 0.9;
  c.source_type = "text-ai";
  c.status = "pending";
  c.created_at = "2026-01-01T00:00:00Z";
  return c;
}

// The argument is pasted in as raw JSON, so the caller supplies the quotes itself. This lets a
// test pass null, a quoted blank, or a fragment that breaks the document.
std::string settings_json(const std::string& embedding_model) {
  return R"({"default_provider":{"kind":"open_ai"},"ollama_endpoint":"","lmstudio_endpoint":"",)"
         R"("milm_endpoint":"","selected_model":null,"embedding_model":)" +
         embedding_model + "}";
}

class EmbeddingGate : public testutil::IndexFixture {
 protected:
  // Tests start with consent given and a model configured, so one that expects a note about the
  // settings has to take one of these away first.
  void SetUp() override {
    testutil::IndexFixture::SetUp();
    testing::set_consent(true);
    // Both spellings are set because HTTP clients differ in which one they read; without them a
    // proxy configured on the machine could swallow the requests to the loopback servers.
    for (const char* name : {"no_proxy", "NO_PROXY"}) ::setenv(name, "127.0.0.1,localhost", 1);
    write_settings("\"text-embedding-3-small\"");
  }
  // The address override outlives a single test, so it is dropped here; otherwise the next test
  // would talk to a server that is already gone.
  void TearDown() override { set_cloud_base_address_for_test(ProviderKind::open_ai, std::nullopt); }
  void write_settings(const std::string& model) {
    kovrin::testing::write_file(dir.path() / ".index" / "ai-settings.json", settings_json(model));
  }
  // Writes through the fixture's index, which state() moves away, so calls belong before the first
  // state(). The ASSERT leaves only this helper on failure, not the calling test.
  void add(const std::string& id, const std::string& subject, const std::string& body) {
    ASSERT_EQ(put(id + ".kvq", question({"id: " + id, "subject: " + subject}, body)), true);
  }
  // The search state holding this fixture's index (moved in).
  SearchState& state() {
    // The move happens once, on the first call; later calls return the same state, whatever a test
    // has since put into it.
    if (!state_) {
      state_.emplace();
      // The guard ends with this block, before the return, so the caller can take the lock at
      // once.
      auto held = state_->lock();
      (*held)->emplace(std::move(*index));
    }
    return *state_;
  }
  // Counts the rows of the vector cache in the given lib.db. The tests use it to tell which
  // library's database the vectors were written to.
  std::size_t cached(LibIndex& in) {
    return std::stoul(
        testutil::value(testing_conn(in), "SELECT count(*) FROM question_embeddings"));
  }

  // The caller's guard the inline gate is handed.
  static SearchState::Guard held(SearchState& s) { return std::move(*s.lock()); }

  kovrin::testing::FakeCredentialStore store_;
  // Empty until state() is first called; a test that never calls it leaves the index in the
  // fixture.
  std::optional<SearchState> state_;
};

// Each case trips one check that comes before the network and expects exactly one info flag naming
// it. No fake server is started, so a case that got past its check would not produce the expected
// note.
TEST_F(EmbeddingGate, EveryStopBeforeTheRequestsIsOneNote) {
  struct Case {
    std::string name;
    bool consent;
    std::string model_json;
    Provider provider;
    std::optional<std::string> key;
    std::string note;
  };
  // The note is compared as a prefix because the one for unreadable settings ends in a colon and
  // goes on with the parser's message. In that last case the argument "{" gives an inner object
  // closed by the final brace and leaves the outer one open; consent is off as well, so it also
  // shows that the settings error is reported ahead of consent. A key of blanks counts as no key
  // and, with nothing in the pool, ends in the missing key note.
  const Case cases[] = {
      {"consent off", false, "\"m\"", kOpenAi, "sk", "AI 未启用，未执行 embedding 语义查重"},
      {"blank model", true, "\"  \"", kOpenAi, "sk",
       "未配置 embedding_model，未执行 embedding 语义查重"},
      {"no model", true, "null", kOpenAi, "sk",
       "未配置 embedding_model，未执行 embedding 语义查重"},
      {"anthropic", true, "\"m\"", Provider{ProviderKind::anthropic}, "sk",
       "当前 provider anthropic 不支持 embedding，未执行语义查重"},
      {"blank key, empty pool", true, "\"m\"", kOpenAi, "   ",
       "未找到当前 AI provider 的 key，未执行 embedding 语义查重"},
      {"broken settings, consent off", false, "{", kOpenAi, "sk",
       "无法读取 AI 设置，未执行 embedding 语义查重："},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::set_consent(c.consent);
    write_settings(c.model_json);
    std::vector<CandidateQuestion> batch = {candidate("a", "数学", "甲"),
                                            candidate("b", "数学", "乙")};
    // This candidate already carries a flag with the same code, and must come out with that one
    // alone: the earlier reason stays and no second note is added.
    batch[1].flags.push_back({"SEMANTIC_DEDUP_UNAVAILABLE", "早先的", "info"});
    dedup_candidates_by_embedding_snapshot(dir.path(), state(), batch, {c.provider, c.key}, store_);
    ASSERT_EQ(batch[0].flags.size(), 1u);
    EXPECT_EQ(batch[0].flags[0].code, "SEMANTIC_DEDUP_UNAVAILABLE");
    EXPECT_TRUE(batch[0].flags[0].reason.starts_with(c.note)) << batch[0].flags[0].reason;
    EXPECT_EQ(batch[0].flags[0].severity, "info");
    EXPECT_EQ(batch[1].flags,
              (std::vector<Flag>{{"SEMANTIC_DEDUP_UNAVAILABLE", "早先的", "info"}}));
  }
  // An empty batch reads nothing and gets nothing.
  std::vector<CandidateQuestion> none;
  dedup_candidates_by_embedding_snapshot(dir.path(), state(), none, {kOpenAi, "sk"}, store_);
  EXPECT_TRUE(none.empty());
}

// Pins the threshold as inclusive. Against the candidate vector (1, 0) the cosine is x divided by
// the length: 17² + 10.53565² is 289 + 111 = 400, so m1 gives 17 / 20 = 0.85, while the slightly
// larger second part of p1 gives about 0.8499.
TEST_F(EmbeddingGate, ACosineOf085FlagsAnd08499DoesNot) {
  add("m1", "数学", "题一");
  add("p1", "物理", "题三");
  FakeScript script;
  script.vectors = {
      {"题一", {17, 10.535653114318848}}, {"题三", {17, 10.540120220313481}}, {"候选", {1, 0}}};
  FakeChatServer server(script);
  ASSERT_TRUE(server.up());
  set_cloud_base_address_for_test(ProviderKind::open_ai, server.url());
  // The choice below passes no key, so the one used has to come from this pool.
  testing::put_pool(store_, "openai", R"(["sk-pool"])");
  // The three candidates share one text and differ in subject. The second would reach 0.85 against
  // m1, so its empty flag list also shows that questions of another subject are not compared; the
  // third has no subject and gets a note in place of a comparison.
  std::vector<CandidateQuestion> batch = {candidate("a", "数学", "候选"),
                                          candidate("b", "物理", "候选"),
                                          candidate("c", std::nullopt, "候选")};
  dedup_candidates_by_embedding_snapshot(dir.path(), state(), batch, {kOpenAi, std::nullopt},
                                         store_);
  EXPECT_EQ(
      batch[0].flags,
      (std::vector<Flag>{{"SEMANTIC_DUPLICATE",
                          "与题库题目 m1 的 embedding 语义相似度为 0.850，请人工确认", "warn"}}));
  EXPECT_TRUE(batch[1].flags.empty());
  EXPECT_EQ(
      batch[2].flags,
      (std::vector<Flag>{{"SEMANTIC_DEDUP_UNAVAILABLE",
                          "候选缺少可用于 embedding 语义查重的学科或正文，需人工审核", "info"}}));
  auto held = state().lock();
  // Two rows are m1 and p1; the candidates' own vectors are not stored.
  EXPECT_EQ(cached((*held)->value()), 2u);  // the library vectors went into this lib.db
  bool embedded = false;
  for (const auto& r : server.records())
    embedded = embedded || r.find("path")->as_string() == "/v1/embeddings";
  EXPECT_TRUE(embedded);
}

// The callback stands in for the service and changes the index while the gate waits for vectors.
// Whether the library was closed or replaced, the candidate must get the same closed note and no
// duplicate flag.
TEST_F(EmbeddingGate, AnIndexClosedOrSwitchedBetweenTheLocksDropsTheResult) {
  add("m1", "数学", "题一");
  kovrin::testing::TempDir other_root;
  for (bool switched : {false, true}) {
    SCOPED_TRACE(switched);
    std::optional<LibIndex> other;
    if (switched) other.emplace(testutil::open_or_die(other_root.path()));
    std::optional<LibIndex> parked;
    EmbedBatchFn embed =
        [&](const EmbeddingRequest& r) -> std::expected<std::vector<std::vector<float>>, AiError> {
      if (!parked) {  // at the first request only; the library texts and the candidates follow
        // Taking the lock here works only because the gate has let go of it before asking for
        // embeddings.
        auto held = state().lock();
        // Moving from an optional leaves it engaged with a moved-from index, so the reset that
        // follows is what makes the state really empty. The index is parked so that the next round
        // can have it back.
        parked = std::move(**held);
        (*held)->reset();
        if (switched) (*held)->emplace(std::move(*other));
      }
      // Equal vectors give a similarity of 1, so a result that was wrongly kept would show up as a
      // duplicate flag.
      return std::vector<std::vector<float>>(r.texts.size(), std::vector<float>{1, 0});
    };
    std::vector<CandidateQuestion> batch = {candidate("a", "数学", "候选")};
    dedup_candidates_by_embedding_snapshot(dir.path(), state(), batch, {kOpenAi, "sk"}, store_,
                                           embed);
    EXPECT_EQ(batch[0].flags,
              (std::vector<Flag>{{"SEMANTIC_DEDUP_UNAVAILABLE",
                                  "题库索引在语义查重期间关闭，结果未采用，需人工审核", "info"}}));
    auto held = state().lock();
    if (switched) {
      // Vectors computed for the first library must not land in the database that took its place.
      EXPECT_EQ(cached((*held)->value()), 0u);  // nothing in the other lib.db
    }
    (*held)->reset();
    (*held)->emplace(std::move(*parked));
  }
}

// An index is open here, but it belongs to another folder than the candidates. It holds a question
// with the candidate's exact text, so comparing against it would be noticed.
TEST_F(EmbeddingGate, AnotherLibrarysIndexIsNoIndexAndAsksNoEmbeddings) {
  add("m1", "数学", "候选");
  // The candidates' library is a second one; the state holds the fixture's index.
  kovrin::testing::TempDir candidates_root;
  // The second folder gets valid settings of its own, which leaves the index as the one thing that
  // can stop the comparison.
  kovrin::testing::write_file(candidates_root.path() / ".index" / "ai-settings.json",
                              settings_json("\"text-embedding-3-small\""));
  std::size_t asked = 0;
  EmbedBatchFn embed =
      [&](const EmbeddingRequest& r) -> std::expected<std::vector<std::vector<float>>, AiError> {
    ++asked;
    return std::vector<std::vector<float>>(r.texts.size(), std::vector<float>{1, 0});
  };
  std::vector<CandidateQuestion> batch = {candidate("a", "数学", "候选")};
  dedup_candidates_by_embedding_snapshot(candidates_root.path(), state(), batch, {kOpenAi, "sk"},
                                         store_, embed);
  EXPECT_EQ(batch[0].flags,
            (std::vector<Flag>{{"SEMANTIC_DEDUP_UNAVAILABLE",
                                "题库索引尚未就绪，未执行 embedding 语义查重", "info"}}));
  EXPECT_EQ(asked, 0u);
  auto held = state().lock();
  EXPECT_EQ(cached((*held)->value()), 0u);  // nothing of theirs in this lib.db
}

// The two flags are independent: the match found within the first 500 questions is reported, and
// the note on limited coverage comes after it.
TEST_F(EmbeddingGate, ASubjectOf600GivesPartialAfterDuplicate) {
  // Padding to four digits makes the ids sort as text in the order of i, so q0007 is the eighth
  // and well inside the 500 that are covered.
  for (int i = 0; i < 600; ++i) add(fmt::format("q{:04}", i), "数学", fmt::format("题{}", i));
  FakeScript script;
  script.vectors = {{"题7", {1, 0}}, {"候选", {1, 0}}};
  FakeChatServer server(script);
  ASSERT_TRUE(server.up());
  set_cloud_base_address_for_test(ProviderKind::open_ai, server.url());
  std::vector<CandidateQuestion> batch = {candidate("a", "数学", "候选")};
  dedup_candidates_by_embedding_snapshot(dir.path(), state(), batch, {kOpenAi, "sk"}, store_);
  ASSERT_EQ(batch[0].flags.size(), 2u);
  EXPECT_EQ(batch[0].flags[0].code, "SEMANTIC_DUPLICATE");
  EXPECT_EQ(batch[0].flags[0].reason,
            "与题库题目 q0007 的 embedding 语义相似度为 1.000，请人工确认");
  EXPECT_EQ(
      batch[0].flags[1],
      (Flag{"SEMANTIC_DEDUP_PARTIAL",
            "同学科题目超过 500 道，本次 embedding 语义查重仅覆盖前 500 道，请人工确认", "info"}));
}

// The second id has capitals and a space, so its save fails: x-1 is already stored by then and
// stays, x-3 is never reached. The call returns the save error and does not roll back.
TEST_F(EmbeddingGate, TheInlineGateSavesInOrderUntilTheFirstFailure) {
  std::vector<std::string> stages;
  std::vector<CandidateQuestion> batch = {candidate("x-1", "数学", "甲"),
                                          candidate("BAD ID", "数学", "乙"),
                                          candidate("x-3", "数学", "丙")};
  bool annotated = false;
  // Holds no index, which is why the annotate callback receives a null pointer; it is called all
  // the same.
  SearchState none;
  auto saved = dedup_candidates_by_embedding(
      dir.path(), none, held(none), batch, true, EmbeddingChoice{kOpenAi, "sk"},
      [&](std::string_view s) { stages.emplace_back(s); },
      [&](LibIndex* in, std::vector<CandidateQuestion>&) { annotated = in == nullptr; }, store_);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "非法 id（仅允许小写字母/数字/连字符）：BAD ID");
  EXPECT_TRUE(annotated);
  // The failure happens during the second stage, so both stages have been announced.
  EXPECT_EQ(stages, (std::vector<std::string>{"deduplicating", "staging"}));
  auto first = load_candidate(dir.path(), "x-1");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->flags,
            (std::vector<Flag>{{"SEMANTIC_DEDUP_UNAVAILABLE",
                                "题库索引尚未就绪，未执行 embedding 语义查重", "info"}}));
  EXPECT_FALSE(load_candidate(dir.path(), "x-3"));
  EXPECT_TRUE(none.lock().has_value());  // the lock is free again, and not poisoned
}

// With ai_structured false the batch skips the comparison and is saved without flags, though the
// text, index and service are the same as in the flagged round.
TEST_F(EmbeddingGate, TheInlineGateComparesUnderTheCallersIndexOnlyForAiStructuredText) {
  add("m1", "数学", "题一");
  FakeScript script;
  script.vectors = {{"题一", {1, 0}}, {"候选", {1, 0}}};
  FakeChatServer server(script);
  ASSERT_TRUE(server.up());
  set_cloud_base_address_for_test(ProviderKind::open_ai, server.url());
  for (bool ai_structured : {true, false}) {
    SCOPED_TRACE(ai_structured);
    // Both rounds use the id y-1, so the second save replaces the first; a flag left over from
    // round one would fail the empty check.
    std::vector<CandidateQuestion> batch = {candidate("y-1", "数学", "候选")};
    auto saved =
        dedup_candidates_by_embedding(dir.path(), state(), held(state()), batch, ai_structured,
                                      EmbeddingChoice{kOpenAi, "sk"}, {}, {}, store_);
    ASSERT_TRUE(saved) << saved.error();
    const auto stored = load_candidate(dir.path(), "y-1");
    ASSERT_TRUE(stored);
    if (ai_structured) {
      EXPECT_EQ(stored->flags,
                (std::vector<Flag>{{"SEMANTIC_DUPLICATE",
                                    "与题库题目 m1 的 embedding 语义相似度为 1.000，请人工确认",
                                    "warn"}}));
    } else {
      EXPECT_TRUE(stored->flags.empty());
    }
  }
}

// The inline gate asks for the index before anything else: without one the batch is noted so
// even when the settings would have stopped the comparison too; with one, the settings' note.
TEST_F(EmbeddingGate, TheInlineGateNotesAMissingIndexBeforeTheSettings) {
  struct Case {
    std::string name;
    bool with_index;
    bool consent;
    std::string model_json;
    std::string note;
  };
  const Case cases[] = {
      {"no index, consent off", false, false, "\"m\"",
       "题库索引尚未就绪，未执行 embedding 语义查重"},
      {"no index, no model", false, true, "null", "题库索引尚未就绪，未执行 embedding 语义查重"},
      {"index, consent off", true, false, "\"m\"", "AI 未启用，未执行 embedding 语义查重"},
      {"index, no model", true, true, "null", "未配置 embedding_model，未执行 embedding 语义查重"},
  };
  SearchState none;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::set_consent(c.consent);
    write_settings(c.model_json);
    // The fixture's index moves into its state at the first case that wants one; the cases without
    // an index use a separate state that stays empty.
    SearchState& s = c.with_index ? state() : none;
    std::vector<CandidateQuestion> batch = {candidate("n-1", "数学", "甲")};
    ASSERT_TRUE(dedup_candidates_by_embedding(dir.path(), s, held(s), batch, true,
                                              EmbeddingChoice{kOpenAi, "sk"}, {}, {}, store_));
    // The flags are set on the caller's batch itself, not just on the stored copies.
    EXPECT_EQ(batch[0].flags, (std::vector<Flag>{{"SEMANTIC_DEDUP_UNAVAILABLE", c.note, "info"}}));
  }
}

// A loopback embedding service that holds every reply back until the test lets the replies go,
// or at most the state wait's time limit, which it then notes.
class SlowEmbeddingServer {
 public:
  SlowEmbeddingServer() {
    server_.Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
      // Counted before the wait, so a test can see that a request has arrived while its reply is
      // still held.
      ++received;
      {
        std::unique_lock lock(mu_);
        // wait_for with a predicate returns false only if the limit passed and the replies were
        // still not released, so a release just in time is not noted as a timeout.
        if (!cv_.wait_for(lock, kovrin::testing::kStateWaitLimit, [&] { return released_; }))
          held_to_the_limit_ = true;
      }
      auto body = json::parse(req.body);
      std::string out = R"({"data":[)";
      const json::Value* input = body ? body->find("input") : nullptr;
      // One vector for each input, since the client expects as many as it sent; two inputs give
      // {"data":[{"embedding":[1,0]},{"embedding":[1,0]}]}. They are all equal, so any pair
      // compares as 1.000.
      for (std::size_t i = 0; input && i < input->as_array().size(); ++i)
        out += i ? R"(,{"embedding":[1,0]})" : R"({"embedding":[1,0]})";
      out += "]}";
      res.set_content(out, "application/json");
      // Counted after the hold, so zero means that no handler has got past its wait yet.
      ++answered;
    });
    // Binding before the thread starts fixes the port, so url() is valid as soon as the
    // constructor returns.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The order matters. Handlers still waiting are let go first, then the client's idle connections
  // are closed, because a server worker may stay with a kept-alive connection; only then can
  // stopping and joining finish promptly. Destroying the thread unjoined would end the process.
  ~SlowEmbeddingServer() {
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
  // Written by the server's handler threads and read by the test's threads without the mutex,
  // hence atomic.
  std::atomic<int> received{0};
  std::atomic<int> answered{0};

 private:
  // Guards the two flags below; mutable so that the const query can lock it.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  bool held_to_the_limit_ = false;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

// While the embedding service has not answered, a search takes the search state and reads the
// index; the gate still compares, caches and saves under the lock it takes back.
TEST_F(EmbeddingGate, TheInlineGateLetsASearchThroughWhileTheServiceWaits) {
  add("m1", "数学", "题一");
  SlowEmbeddingServer server;
  set_cloud_base_address_for_test(ProviderKind::open_ai, server.url());
  SearchState& s = state();
  // Lets the search thread leave its loop if the gate returns without sending a request; otherwise
  // the join would never end.
  std::atomic<bool> gate_done{false};
  // Stays at -1 if the search got the lock only after the gate had finished, which keeps that case
  // apart from the expected 0.
  std::atomic<int> answered_when_searched{-1};
  std::string searched;
  // The service answers only once the search has read the index: a gate that kept the lock
  // keeps the search out until the service gives up waiting.
  std::thread search([&] {
    // The thread does not touch the lock before a request has arrived, so it cannot get in ahead
    // of the gate, which starts out holding it.
    while (server.received == 0 && !gate_done)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    auto in = s.lock();  // waits here for as long as the gate keeps the lock
    if (gate_done) return;
    answered_when_searched = server.answered.load();
    searched = testutil::value(testing_conn((*in)->value()), "SELECT count(*) FROM files");
    // Released only after the read, which proves the search finished while the first reply was
    // still outstanding.
    server.release();
  });
  std::vector<CandidateQuestion> batch = {candidate("s-1", "数学", "候选")};
  auto saved = dedup_candidates_by_embedding(dir.path(), s, held(s), batch, true,
                                             EmbeddingChoice{kOpenAi, "sk"}, {}, {}, store_);
  gate_done = true;
  // Joined before the first ASSERT, since an early return with a running thread would end the
  // process. The join also makes the plain string safe to read.
  search.join();
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(answered_when_searched, 0) << "the search waited for the embedding service";
  EXPECT_FALSE(server.held_to_the_limit()) << "the gate held the lock through the call";
  EXPECT_EQ(searched, "1");
  EXPECT_EQ(server.received, 2);  // the library question, then the candidate
  const auto stored = load_candidate(dir.path(), "s-1");
  ASSERT_TRUE(stored);
  EXPECT_EQ(
      stored->flags,
      (std::vector<Flag>{{"SEMANTIC_DUPLICATE",
                          "与题库题目 m1 的 embedding 语义相似度为 1.000，请人工确认", "warn"}}));
  auto in = s.lock();
  // One row for m1: after taking the lock back the gate stored the library vector, and not the
  // candidate's.
  EXPECT_EQ(cached((*in)->value()), 1u);
}

// The library closed or another one opened while the lock was let go: no duplicate flag, the
// closed note, nothing in the other library's lib.db, and the candidates are still saved.
TEST_F(EmbeddingGate, TheInlineGateDropsAResultWhenTheIndexWentAwayMeanwhile) {
  add("m1", "数学", "题一");
  kovrin::testing::TempDir other_root;
  for (bool switched : {false, true}) {
    SCOPED_TRACE(switched);
    std::optional<LibIndex> other;
    if (switched) other.emplace(testutil::open_or_die(other_root.path()));
    std::optional<LibIndex> parked;
    EmbedBatchFn embed =
        [&](const EmbeddingRequest& r) -> std::expected<std::vector<std::vector<float>>, AiError> {
      if (!parked) {  // at the first request; a lock held by the gate would hang here
        auto in = state().lock();
        parked = std::move(**in);
        (*in)->reset();
        if (switched) (*in)->emplace(std::move(*other));
      }
      return std::vector<std::vector<float>>(r.texts.size(), std::vector<float>{1, 0});
    };
    std::vector<CandidateQuestion> batch = {candidate("c-1", "数学", "候选")};
    auto saved =
        dedup_candidates_by_embedding(dir.path(), state(), held(state()), batch, true,
                                      EmbeddingChoice{kOpenAi, "sk"}, {}, {}, store_, embed);
    ASSERT_TRUE(saved) << saved.error();
    const auto stored = load_candidate(dir.path(), "c-1");
    ASSERT_TRUE(stored);
    // Read back from the store, so this shows that the note was added before the candidate was
    // saved.
    EXPECT_EQ(stored->flags,
              (std::vector<Flag>{{"SEMANTIC_DEDUP_UNAVAILABLE",
                                  "题库索引在语义查重期间关闭，结果未采用，需人工审核", "info"}}));
    auto in = state().lock();
    if (switched) {
      // The switched-in library is still open at this point and must have received no vectors.
      EXPECT_EQ(cached((*in)->value()), 0u);
    }
    (*in)->reset();
    (*in)->emplace(std::move(*parked));
  }
}

}  // namespace
}  // namespace kovrin::app
