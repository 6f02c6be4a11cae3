#include "app/index/dedup.hpp"

#include <gtest/gtest.h>

#include "app/index/testing/index_test_util.hpp"
#include "base/text.hpp"

namespace kovrin::app {
namespace {

using testutil::exec;
using testutil::question;

// `n` distinct CJK characters starting at `first`, so that every trigram is distinct.
std::string run_of(std::size_t n, char32_t first = 0x4E00) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) append_utf8(s, first + static_cast<char32_t>(i));
  return s;
}

class DedupTest : public testutil::IndexFixture {
 protected:
  // Indexes a library question `id` of `subject` whose body is `body`, in its own file.
  void add(const std::string& id, const std::string& subject, const std::string& body) {
    std::vector<std::string> meta = {"id: " + id};
    if (!subject.empty()) meta.push_back("subject: " + subject);
    ASSERT_EQ(put(id + ".kvq", question(meta, body)), true);
  }
  std::vector<DuplicateMatch> dups(const std::string& text) {
    auto r = find_duplicate_candidates(*index, text);
    EXPECT_TRUE(r.has_value()) << r.error();
    return r.value_or(std::vector<DuplicateMatch>{});
  }
};

TEST_F(DedupTest, SameBodyMatchesByHashWhateverTheMeta) {
  add("a", "数学", "\\begin{question}同一题\\end{question}");
  add("b", "物理", "\\begin{question}另一题\\end{question}");
  EXPECT_EQ(dups(question({"id: x", "year: 2020"}, "\\begin{question}同一题\\end{question}")),
            (std::vector<DuplicateMatch>{{"a", 1.0}}));
  // Found by hash and by text: still 1.0.
  EXPECT_EQ(dups(question({"id: x", "subject: 数学"}, "\\begin{question}同一题\\end{question}")),
            (std::vector<DuplicateMatch>{{"a", 1.0}}));
}

// The index keeps each question's text trimmed, so a candidate that ends in a line break (as
// every file written by an editor does) is still the same question.
TEST_F(DedupTest, WhiteSpaceAroundTheSourceDoesNotHideAHashMatch) {
  add("a", "", "\\begin{question}同一题\\end{question}");
  const std::string same = question({"id: x"}, "\\begin{question}同一题\\end{question}");
  for (const std::string& text : {same + "\n", same + "\r\n\n", "\n  " + same + " \n"}) {
    EXPECT_EQ(dups(text), (std::vector<DuplicateMatch>{{"a", 1.0}})) << text;
  }
}

TEST_F(DedupTest, WithoutSubjectOnlyHashMatchesCount) {
  const std::string s = run_of(40);
  add("a", "数学", s + "甲");
  EXPECT_EQ(dups(question({"id: x"}, s)), std::vector<DuplicateMatch>{});
  EXPECT_EQ(dups(s), std::vector<DuplicateMatch>{});  // no META block at all
  EXPECT_EQ(dups(question({"id: x", "subject: 数学"}, s)).size(), 1u);
}

// Jaccard boundary: |A| = cand - 2 trigrams, |B| = lib - 2, A a subset of B.
TEST_F(DedupTest, JaccardThresholdIncludesExactlyThreeQuarters) {
  struct Case {
    std::size_t cand_chars;
    std::size_t lib_chars;
    bool found;
  } cases[] = {
      {5, 6, true},         // 3 / 4
      {3002, 4002, true},   // 3000 / 4000
      {3001, 4002, false},  // 2999 / 4000 = 0.74975
      {4, 6, false},        // 2 / 4
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string subject = "s" + std::to_string(n++);
    add(subject + "-lib", subject, run_of(c.lib_chars));
    auto got = dups(question({"id: x", "subject: " + subject}, run_of(c.cand_chars)));
    if (c.found) {
      ASSERT_EQ(got.size(), 1u) << c.cand_chars;
      EXPECT_EQ(got[0].qid, subject + "-lib");
      EXPECT_DOUBLE_EQ(got[0].similarity, double(c.cand_chars - 2) / double(c.lib_chars - 2));
    } else {
      EXPECT_TRUE(got.empty()) << c.cand_chars << " " << got.size();
    }
  }
}

TEST_F(DedupTest, DifferentNumbersNeverMatchByText) {
  const std::string s = run_of(60);
  add("twelve", "数学", s + " 12 个");
  EXPECT_TRUE(dups(question({"id: x", "subject: 数学"}, s + " 13 个")).empty());
  // Numbers in brackets and solutions do not count.
  auto same = dups(question({"id: x", "subject: 数学"}, s + " 12 个[3]"));
  ASSERT_EQ(same.size(), 1u);
  EXPECT_EQ(same[0].qid, "twelve");
}

TEST_F(DedupTest, KeepsTheThreeMostSimilarTiesByAscendingId) {
  const std::string s = run_of(40);
  add("qb", "数学", s + run_of(2, 0x5000));
  add("qc", "数学", s + run_of(5, 0x5100));
  add("qd", "数学", s + run_of(1, 0x5200));
  add("qa", "数学", s + run_of(2, 0x5300));
  auto got = dups(question({"id: x", "subject: 数学"}, s));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].qid, "qd");
  EXPECT_DOUBLE_EQ(got[0].similarity, 38.0 / 39.0);
  EXPECT_EQ(got[1].qid, "qa");
  EXPECT_EQ(got[2].qid, "qb");
  EXPECT_DOUBLE_EQ(got[1].similarity, 38.0 / 40.0);
}

TEST_F(DedupTest, QuotesInSampledTermsAreEscaped) {
  std::string s;
  for (int i = 0; i < 80; ++i) s += "a\"" + run_of(1, 0x4E00 + static_cast<char32_t>(i));
  add("quoted", "数学", s + "尾");
  auto got = dups(question({"id: x", "subject: 数学"}, s));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].qid, "quoted");
}

TEST_F(DedupTest, DeletedFilesAreNeverReturned) {
  const std::string s = run_of(40);
  add("same", "数学", s);
  add("near", "数学", s + "甲");
  exec(conn(), "UPDATE files SET tombstoned=1;");
  EXPECT_TRUE(dups(question({"id: x", "subject: 数学"}, s)).empty());
  auto h = find_same_content_hash(*index, question_content_hash(question({"id: x"}, s)), "");
  ASSERT_TRUE(h.has_value());
  EXPECT_TRUE(h->empty());
}

TEST_F(DedupTest, SameContentHashLeavesOutTheGivenId) {
  add("a", "数学", "\\begin{question}题\\end{question}");
  add("b", "", "\\begin{question}题\\end{question}");
  const std::string hash = question_content_hash("\\begin{question}题\\end{question}");
  auto all = find_same_content_hash(*index, hash, "");
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->size(), 2u);
  auto others = find_same_content_hash(*index, hash, "a");
  ASSERT_TRUE(others.has_value());
  EXPECT_EQ(*others, (std::vector<HashMatch>{{"b", "b.kvq"}}));
}

// Hash rows outlive a recreation of the index; only rows of live questions are read.
TEST_F(DedupTest, HashTableReadsJoinLiveQuestions) {
  add("live", "数学", "\\begin{question}题 A\\end{question}");
  add("dead", "数学", "\\begin{question}题 A\\end{question}");
  const std::string hash = question_content_hash("\\begin{question}题 A\\end{question}");
  exec(conn(), "INSERT INTO docs_hashes VALUES ('removed-long-ago', 'byte_exact', '" + hash +
                   "'); UPDATE files SET tombstoned=1 WHERE path='dead.kvq';");
  auto got = find_qids_by_hash(*index, "byte_exact", hash);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, (std::vector<std::string>{"live"}));
  auto norm = find_qids_by_hash(*index, "normalized", hash);
  ASSERT_TRUE(norm.has_value());
  EXPECT_TRUE(norm->empty());
}

}  // namespace
}  // namespace kovrin::app
