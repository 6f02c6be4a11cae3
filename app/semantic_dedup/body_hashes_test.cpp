/*
 * Checks the preparation step against an in-memory SQLite table that the fixture creates and fills
 * by hand. Rows go in as raw blobs with a separately chosen dim, so the tests can store vectors
 * that fit as well as ones that don't.
 */
#include "app/semantic_dedup/body_hashes.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "base/hash.hpp"

namespace kovrin::app {
namespace {

class DedupBodyHashTest : public ::testing::Test {
 protected:
  // The table carries no key or constraint, so one qid can be stored several times, here under two
  // models.
  void SetUp() override {
    auto c = Connection::open(":memory:");
    ASSERT_TRUE(c);
    db.emplace(std::move(*c));
    ASSERT_TRUE(db->execute_batch(
        "CREATE TABLE question_embeddings(qid TEXT, provider_ident TEXT, model TEXT,"
        " body_hash TEXT, embedding BLOB, dim INTEGER);"));
  }
  void store(std::string_view qid, std::string_view hash, const std::string& blob, int dim,
             std::string_view model = "m") {
    auto st = db->prepare("INSERT INTO question_embeddings VALUES (?1, 'p', ?2, ?3, ?4, ?5)");
    ASSERT_TRUE(st->bind_text(1, qid));
    ASSERT_TRUE(st->bind_text(2, model));
    ASSERT_TRUE(st->bind_text(3, hash));
    ASSERT_TRUE(st->bind_blob(4, blob));
    ASSERT_TRUE(st->bind_int(5, dim));
    ASSERT_TRUE(st->execute());
  }
  // Shifting takes the low byte first whatever the host's byte order: 1.5f has the bits 0x3FC00000
  // and becomes 00 00 C0 3F.
  static std::string floats_le(std::vector<float> v) {
    std::string out;
    for (float f : v) {
      std::uint32_t bits;
      std::memcpy(&bits, &f, 4);
      for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((bits >> (8 * i)) & 0xff));
    }
    return out;
  }
  std::optional<Connection> db;
};

TEST_F(DedupBodyHashTest, HashesTrimmedBodiesAndAttachesCachedVectors) {
  const std::string hash_ab = fnv1a64_hex("题目 A");
  store("q1", hash_ab, floats_le({1.5f, -2.0f}), 2);
  // Same question and hash under a second model: if the lookup ignored the model, the one-element
  // vector could come back instead.
  store("q1", hash_ab, floats_le({9.0f}), 1, "other-model");
  auto r = semantic_dedup_body_hashes(
      {{"q1", "\u3000 题目 A \n"}, {"q2", " \t\u3000"}, {"q1", "题目 A"}}, *db, "p", "m");
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ((*r)[0], (PreparedQuestion{"q1", "题目 A", hash_ab, std::vector<float>{1.5f, -2.0f}}));
  // The blank body trims to nothing, and the hash of no bytes is the FNV-1a 64 starting value
  // itself.
  EXPECT_EQ((*r)[1], (PreparedQuestion{"q2", "", "cbf29ce484222325", std::nullopt}));
  EXPECT_EQ((*r)[2].embedding, (*r)[0].embedding);
  EXPECT_TRUE(semantic_dedup_body_hashes({}, *db, "p", "m").value().empty());
}

TEST_F(DedupBodyHashTest, WrongBlobSizeStopsTheWholeList) {
  // A dim of 2 calls for 2 * 4 = 8 bytes, one more than stored. The row of q1 is merely absent, so
  // the failure comes from the second question.
  store("q2", fnv1a64_hex("b"), std::string(7, '\0'), 2);
  auto r = semantic_dedup_body_hashes({{"q1", "a"}, {"q2", "b"}, {"q3", "c"}}, *db, "p", "m");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "embedding BLOB 字节数不匹配：期望 8（dim=2 * 4），实际 7");
}

TEST_F(DedupBodyHashTest, DatabaseErrorsPassThrough) {
  ASSERT_TRUE(db->execute_batch("DROP TABLE question_embeddings;"));
  auto r = semantic_dedup_body_hashes({{"q1", "a"}}, *db, "p", "m");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("no such table"), std::string::npos) << r.error();
}

}  // namespace
}  // namespace kovrin::app
