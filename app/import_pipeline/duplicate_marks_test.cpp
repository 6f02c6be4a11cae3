/*
 * Checks how annotate_candidate_duplicates fills `duplicates` and `dup_hint` of staged candidates
 * from the questions of an open index. The fixture supplies a library folder with its index, put()
 * stores question files in it, and staged() builds the candidates that the call then changes in
 * place. The cases cover the hits and their order, a null index, and an index opened for a
 * different library root.
 */
#include <gtest/gtest.h>

#include "app/import_extract/candidate_notes.hpp"
#include "app/import_pipeline/text_staging.hpp"
#include "app/index/testing/index_test_util.hpp"

namespace kovrin::app {
namespace {

CandidateQuestion staged(std::string id) {
  CandidateQuestion c;
  c.item_id = std::move(id);
  c.tex = "\\begin{question}x\\end{question}";
  c.source_type = "text-ai";
  c.source_ref = "a.txt";
  c.status = "pending";
  c.created_at = "2025-01-01T00:00:00Z";
  return c;
}

class AnnotateDuplicates : public testutil::IndexFixture {};

TEST_F(AnnotateDuplicates, EveryHitInTheFindersOrderWithItsText) {
  const std::string body = "\\begin{question}同一道题\\end{question}";
  std::vector<std::string> sources;
  // Stored as c, a, b so that the expected order a, b, c cannot come from the order of insertion.
  for (const std::string id : {"c", "a", "b"}) {
    sources.push_back(testutil::question({"id: " + id, "subject: 数学"}, body));
    ASSERT_EQ(put(id + ".kvq", sources.back()), true);
  }
  std::vector<CandidateQuestion> cands = {staged("x"), staged("y")};
  // The META differs from the stored questions (another id, no subject) while the body is the
  // same; the expected similarity of 1.0 therefore rests on the body alone.
  cands[0].tex = testutil::question({"id: pending"}, body);
  cands[1].tex = testutil::question({"id: pending"}, "\\begin{question}别的题\\end{question}");
  annotate_candidate_duplicates(dir.path(), &*index, cands);
  ASSERT_EQ(cands[0].duplicates.size(), 3u);
  const std::vector<std::string> ids = {"a", "b", "c"};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(cands[0].duplicates[i].qid, ids[i]);
    EXPECT_EQ(cands[0].duplicates[i].similarity, 1.0);
    EXPECT_EQ(cands[0].duplicates[i].source, "local");
    EXPECT_NE(cands[0].duplicates[i].raw.find("id: " + ids[i]), std::string::npos);
  }
  ASSERT_TRUE(cands[0].dup_hint);
  EXPECT_EQ(cands[0].dup_hint->qid, "a");
  EXPECT_TRUE(cands[1].duplicates.empty());
  EXPECT_FALSE(cands[1].dup_hint);
}

TEST_F(AnnotateDuplicates, WithoutAnIndexNothingChanges) {
  std::vector<CandidateQuestion> cands = {staged("x")};
  annotate_candidate_duplicates(dir.path(), nullptr, cands);
  EXPECT_EQ(cands[0], staged("x"));
}

TEST_F(AnnotateDuplicates, AnotherLibrarysIndexMarksNothing) {
  const std::string body = "\\begin{question}同一道题\\end{question}";
  ASSERT_EQ(put("a.kvq", testutil::question({"id: a", "subject: 数学"}, body)), true);
  std::vector<CandidateQuestion> cands = {staged("x")};
  cands[0].tex = testutil::question({"id: pending"}, body);
  // A full copy, so the comparison after the call notices a change in any compared field, not only
  // in the duplicate marks.
  const std::vector<CandidateQuestion> before = cands;
  // The open index holds the question, but the candidates belong to another library.
  kovrin::testing::TempDir other;
  annotate_candidate_duplicates(other.path(), &*index, cands);
  EXPECT_EQ(cands, before);
  // The same library named through a link and a dot is still this one.
  std::filesystem::create_directory_symlink(dir.path(), other.path() / "link");
  // This path differs as text from dir.path() but leads to the same folder, so comparing the two
  // path strings would wrongly give no hit.
  annotate_candidate_duplicates(other.path() / "link" / ".", &*index, cands);
  ASSERT_EQ(cands[0].duplicates.size(), 1u);
  EXPECT_EQ(cands[0].duplicates[0].qid, "a");
}

}  // namespace
}  // namespace kovrin::app
