#include "app/index/embedding_cache.hpp"

#include <gtest/gtest.h>

#include "app/index/testing/index_test_util.hpp"
#include "base/hash.hpp"

namespace kovrin::app {
namespace {

using testutil::exec;
using testutil::LogCapture;
using testutil::question;
using testutil::value;

class EmbeddingTest : public testutil::IndexFixture {
 protected:
  void add(const std::string& id, const std::string& subject, const std::string& body) {
    ASSERT_EQ(put(id + ".kvq", question({"id: " + id, "subject: " + subject}, body)), true);
  }
  void store(std::string_view qid, std::string_view hash, std::string_view blob_sql,
             std::string_view dim_sql) {
    exec(conn(), "INSERT INTO question_embeddings VALUES ('" + std::string(qid) +
                     "', 'prov', 'emb', '" + std::string(hash) + "', " + std::string(blob_sql) +
                     ", " + std::string(dim_sql) + ")");
  }
  std::expected<std::optional<std::vector<float>>, IndexError> load(std::string_view qid,
                                                                    std::string_view hash) {
    return load_cached_embedding(testing_conn(*index), qid, "prov", "emb", hash);
  }
  std::string hash_of(const std::string& qid) {
    return library_body_hash(value(conn(), "SELECT body FROM questions WHERE qid='" + qid + "'"));
  }
  std::string cached_rows() {
    return value(conn(),
                 "SELECT group_concat(qid || '/' || model, ',') FROM "
                 "(SELECT * FROM question_embeddings ORDER BY qid, model)");
  }
};

TEST_F(EmbeddingTest, BlobIsLittleEndianSingles) {
  const std::vector<float> v = {1.0f, -2.5f};
  EXPECT_EQ(embedding_to_blob(v), std::string("\x00\x00\x80\x3f\x00\x00\x20\xc0", 8));
  EXPECT_EQ(embedding_to_blob({}), "");
}

TEST_F(EmbeddingTest, LoadChecksTheStoredForm) {
  store("ok", "h1", "X'0000803F000020C0'", "2");
  store("zero", "h1", "X''", "0");
  store("short", "h1", "X'00000000000000000000'", "3");
  store("text", "h1", "'abcd'", "1");
  EXPECT_EQ(load("ok", "h1").value(),
            (std::optional<std::vector<float>>(std::vector<float>{1.0f, -2.5f})));
  EXPECT_EQ(load("ok", "other-hash").value(), std::optional<std::vector<float>>());
  EXPECT_EQ(load("missing", "h1").value(), std::optional<std::vector<float>>());
  EXPECT_EQ(load("zero", "h1").value(), (std::optional<std::vector<float>>(std::vector<float>{})));
  auto bad = load("short", "h1");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), "embedding BLOB 字节数不匹配：期望 12（dim=3 * 4），实际 10");
  EXPECT_FALSE(load("text", "h1").has_value());
}

TEST_F(EmbeddingTest, EmbeddingTextIsTheTrimmedBlankedBody) {
  EXPECT_EQ(embedding_body_text(question({"id: a"}, "\n  题干 % 注\n")), "题干");
  EXPECT_EQ(embedding_body_text(question({"id: a"}, " \n")), "");
  EXPECT_EQ(library_body_hash(""), "cbf29ce484222325");
}

// Three candidates: one of each subject and one without; the AI step is played by hand.
class SemanticCommitTest : public EmbeddingTest {
 protected:
  void SetUp() override {
    EmbeddingTest::SetUp();
    add("m1", "数学", "函数题");
    add("m2", "数学", "数列题");
    add("p1", "物理", "力学题");
    cands = {{"数学", "候选一"}, {" 物理 ", "候选二"}, {std::nullopt, "候选三"}};
  }
  SemanticDedupOutcome prepared() {
    auto o = semantic_dedup_prepare(*index, cands, "prov", "emb");
    EXPECT_TRUE(o.has_value()) << o.error();
    return std::move(*o);
  }
  // What the computation would leave: matches for the first two and vectors for the library.
  SemanticDedupOutcome computed(SemanticDedupOutcome o) {
    o.matches[0] = SemanticMatch{"m1", 0.9};
    o.matches[1] = SemanticMatch{"p1", 0.95};
    o.unavailable[2] = true;
    for (const SubjectGroup& g : o.subject_groups)
      for (const SubjectQuestion& q : g.questions)
        o.computed.push_back({q.qid, "prov", "emb", q.body_hash, {0.5f, 0.25f}});
    o.computed.push_back({"p1", "prov", "other-model", hash_of("p1"), {1.0f}});
    return o;
  }
  std::vector<SemanticCandidate> cands;
};

TEST_F(SemanticCommitTest, PrepareSnapshotsCandidatesAndSubjects) {
  store("m1", hash_of("m1"), "X'0000803F'", "1");
  SemanticDedupOutcome o = prepared();
  ASSERT_EQ(o.candidates.size(), 3u);
  EXPECT_EQ(o.candidates[1].subject, std::optional<std::string>("物理"));
  EXPECT_EQ(o.candidates[0].body_hash, std::optional<std::string>(fnv1a64_hex("候选一")));
  EXPECT_EQ(o.candidates[2], (SemanticCandidateKey{std::nullopt, "候选三", fnv1a64_hex("候选三")}));
  ASSERT_EQ(o.subject_groups.size(), 2u);
  EXPECT_EQ(o.subject_groups[0].subject, "数学");
  EXPECT_EQ(o.subject_groups[0].members, (std::vector<std::size_t>{0}));
  ASSERT_EQ(o.subject_groups[0].questions.size(), 2u);
  EXPECT_EQ(o.subject_groups[0].questions[0].qid, "m1");
  EXPECT_EQ(o.subject_groups[0].questions[0].text, "函数题");
  EXPECT_EQ(o.subject_groups[0].questions[0].cached,
            (std::optional<std::vector<float>>(std::vector<float>{1.0f})));
  EXPECT_EQ(o.subject_groups[0].questions[1].cached, std::nullopt);
  EXPECT_FALSE(o.subject_groups[0].over_limit);
  EXPECT_EQ(o.matches.size(), 3u);
}

TEST_F(SemanticCommitTest, UnchangedIndexKeepsMatchesAndCachesVectorsOfTheSnapshotModel) {
  auto res = semantic_dedup_commit_cache(*index, computed(prepared()), cands);
  ASSERT_TRUE(res.has_value()) << res.error();
  EXPECT_EQ(res->matches[0], (SemanticMatch{"m1", 0.9}));
  EXPECT_EQ(res->matches[1], (SemanticMatch{"p1", 0.95}));
  EXPECT_EQ(res->unavailable, (std::vector<bool>{false, false, true}));
  EXPECT_EQ(cached_rows(), "m1/emb,m2/emb,p1/emb");
  EXPECT_EQ(load("m2", hash_of("m2")).value(),
            (std::optional<std::vector<float>>(std::vector<float>{0.5f, 0.25f})));
}

TEST_F(SemanticCommitTest, EditedQuestionWithdrawsItsSubjectOnly) {
  SemanticDedupOutcome o = computed(prepared());
  add("m2", "数学", "数列题（改）");
  auto res = semantic_dedup_commit_cache(*index, std::move(o), cands);
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->matches[0], std::nullopt);
  EXPECT_EQ(res->matches[1], (SemanticMatch{"p1", 0.95}));
  EXPECT_EQ(res->unavailable, (std::vector<bool>{true, false, true}));
  EXPECT_EQ(cached_rows(), "p1/emb");
}

TEST_F(SemanticCommitTest, ChangedCandidateIsWithdrawn) {
  SemanticDedupOutcome o = computed(prepared());
  cands[1].text = "候选二（改）";
  auto res = semantic_dedup_commit_cache(*index, std::move(o), cands);
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->matches[0], (SemanticMatch{"m1", 0.9}));
  EXPECT_EQ(res->matches[1], std::nullopt);
  EXPECT_EQ(res->unavailable, (std::vector<bool>{false, true, true}));
  EXPECT_EQ(cached_rows(), "m1/emb,m2/emb,p1/emb");  // the library questions are unchanged
}

TEST_F(SemanticCommitTest, OtherCandidateCountWithdrawsEverythingAndWritesNothing) {
  SemanticDedupOutcome o = computed(prepared());
  cands.pop_back();
  auto res = semantic_dedup_commit_cache(*index, std::move(o), cands);
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->matches, (std::vector<std::optional<SemanticMatch>>(2)));
  EXPECT_EQ(res->unavailable, (std::vector<bool>{true, true}));
  EXPECT_EQ(cached_rows(), "<null>");
}

TEST_F(SemanticCommitTest, CrossingFiveHundredQuestionsCountsAsChange) {
  // 500 questions of the subject at preparation, a 501st before the commit.
  exec(conn(),
       "WITH RECURSIVE n(i) AS (SELECT 3 UNION ALL SELECT i + 1 FROM n WHERE i < 500) "
       "INSERT INTO questions(qid, subject, src_file, body) "
       "SELECT printf('m%03d', i), '数学', 'bulk.kvq', 'b' || i FROM n;");
  SemanticDedupOutcome o = computed(prepared());
  ASSERT_EQ(o.subject_groups[0].questions.size(), 500u);
  ASSERT_FALSE(o.subject_groups[0].over_limit);
  exec(conn(),
       "INSERT INTO questions(qid, subject, src_file, body) "
       "VALUES ('m999', '数学', 'bulk.kvq', 'late');");
  auto res = semantic_dedup_commit_cache(*index, std::move(o), cands);
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->unavailable, (std::vector<bool>{true, false, true}));
  EXPECT_EQ(cached_rows(), "p1/emb");

  SemanticDedupOutcome again = prepared();
  EXPECT_TRUE(again.subject_groups[0].over_limit);
  EXPECT_EQ(again.subject_groups[0].questions.size(), 500u);
}

TEST_F(SemanticCommitTest, FailedCacheWriteStoresNothingAndKeepsTheResult) {
  exec(conn(),
       "CREATE TRIGGER no_m2 BEFORE INSERT ON question_embeddings WHEN NEW.qid='m2' "
       "BEGIN SELECT RAISE(ABORT, 'full'); END;");
  LogCapture log;
  auto res = semantic_dedup_commit_cache(*index, computed(prepared()), cands);
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->matches[0], (SemanticMatch{"m1", 0.9}));
  EXPECT_EQ(cached_rows(), "<null>");
  ASSERT_EQ(log.records.size(), 1u);
  EXPECT_EQ(log.records[0].message,
            "[import semantic dedup] 批量写入锁外计算的 embedding 缓存失败：full");
  exec(conn(), "BEGIN; COMMIT;");  // fails if the transaction was left open
}

TEST_F(SemanticCommitTest, SubjectReloadFailureIsTheError) {
  SemanticDedupOutcome o = computed(prepared());
  exec(conn(), "DROP TABLE questions;");
  auto res = semantic_dedup_commit_cache(*index, std::move(o), cands);
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error(), "no such table: questions");
}

}  // namespace
}  // namespace kovrin::app
