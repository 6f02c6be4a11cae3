#include "app/index/dedup.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <unordered_set>

#include "app/index/testing/index_test_util.hpp"
#include "base/text.hpp"
#include "src/dedup.hpp"
#include "src/meta_scalar.hpp"
#include "src/parser.hpp"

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

// The duplicate check written the plain way, as it was before the check kept what it made: the
// same full-text query on the full-text table, then every row's comparison form made afresh and
// scored with trigram texts. The check must give exactly what this gives.
std::vector<DuplicateMatch> plainly_found_duplicates(Connection& conn, std::string_view source) {
  const std::string_view text = trim(source);
  const std::string blanked = blank_tex_comments(text);
  std::map<std::string, double> found;
  {
    auto st = conn.prepare(
        "SELECT qid FROM docs WHERE content_hash=?1 AND src_file NOT IN "
        "(SELECT path FROM files WHERE tombstoned=1)");
    EXPECT_TRUE(st.has_value());
    (void)st->bind_text(1, fnv1a64_hex(std::string_view(blanked).substr(body_offset(text))));
    while (*st->step()) found[*st->read_text(0)] = 1.0;
  }
  std::string subject;
  const ParsedMeta meta = parse_meta_block(text);
  if (auto it = meta.fields.find("subject"); it != meta.fields.end())
    subject = meta_scalar_text(it->second).value_or(std::string());
  std::vector<std::string> terms;
  if (!subject.empty()) {
    const std::vector<std::size_t> starts = char_offsets(blanked);
    const std::size_t n = starts.size() - 1;
    const std::size_t step = std::max<std::size_t>(1, n / 12);
    for (std::size_t i = 0; n >= 3 && i + 3 <= n && terms.size() < 12; i += step) {
      std::string term = blanked.substr(starts[i], starts[i + 3] - starts[i]);
      if (std::find(terms.begin(), terms.end(), term) == terms.end()) terms.push_back(term);
    }
  }
  if (!terms.empty()) {
    std::string query;
    for (const std::string& t : terms)
      query += (query.empty() ? "\"" : " OR \"") + replace_all(t, "\"", "\"\"") + "\"";
    auto st = conn.prepare(
        "SELECT qid, body FROM questions WHERE subject=?1 AND body MATCH ?2 AND qid<>'' AND "
        "src_file NOT IN "
        "(SELECT path FROM files WHERE tombstoned=1) LIMIT 256");
    EXPECT_TRUE(st.has_value());
    (void)st->bind_text(1, subject);
    (void)st->bind_text(2, query);
    const std::string norm = normalize_dedup_text(blanked);
    const std::vector<std::string> a_list = char_trigrams(norm);
    const std::unordered_set<std::string> a(a_list.begin(), a_list.end());
    while (*st->step()) {
      const std::string norm_b = normalize_dedup_text(*st->read_text(1));
      if (digit_signature(norm_b) != digit_signature(norm) || a.empty()) continue;
      const std::vector<std::string> b = char_trigrams(norm_b);
      if (b.empty()) continue;
      std::size_t common = 0;
      for (const std::string& t : b)
        if (a.contains(t)) ++common;
      const double sim = double(common) / double(a.size() + b.size() - common);
      if (sim < 0.75) continue;
      auto [it, inserted] = found.emplace(*st->read_text(0), sim);
      if (!inserted) it->second = std::max(it->second, sim);
    }
  }
  std::vector<DuplicateMatch> out;
  for (auto& [qid, sim] : found) out.push_back({qid, sim});
  std::stable_sort(out.begin(), out.end(), [](const DuplicateMatch& x, const DuplicateMatch& y) {
    return x.similarity > y.similarity;
  });
  if (out.size() > 3) out.resize(3);
  return out;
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

// A library of near-duplicates of one stem: more of one subject than the check scores (so which
// rows it reaches matters), changed by a few characters, by their numbers, by full-width
// punctuation, spaces and comments, some in another subject and one deleted. Every candidate
// gets the marks the plain scoring gives, on its first check and on a repeated one, and so it
// does when the row table the check reads is behind the full-text table.
TEST_F(DedupTest, MarksAreThoseOfThePlainScoringOnATableOfNearDuplicates) {
  const std::string stem = run_of(60);
  auto body = [](const std::string& text) {
    return "\\begin{question}" + text + "\\end{question}";
  };
  // The i-th variant of the stem: `k` of its characters replaced, from character `at` on.
  auto changed = [&](std::size_t k, std::size_t at, char32_t with) {
    std::vector<std::size_t> offs = char_offsets(stem);
    std::string out = stem.substr(0, offs[at]);
    for (std::size_t i = 0; i < k; ++i) append_utf8(out, with + static_cast<char32_t>(i));
    return out + stem.substr(offs[std::min(at + k, offs.size() - 1)]);
  };
  for (std::size_t i = 0; i < 400; ++i) {
    const std::string id = "q" + std::to_string(1000 + i);
    const std::size_t k = i % 20;
    add(id, i % 7 == 3 ? "物理" : "数学",
        body(changed(k, (i * 13) % 40, 0x6000 + static_cast<char32_t>(i * 20)) +
             (i % 11 == 5 ? " 共 12 题" : "")));
  }
  add("spaced", "数学", body(stem.substr(0, 30) + " 。  ，" + stem.substr(30) + "\n% 注释\n"));
  add("gone", "数学", body(stem));
  exec(conn(), "UPDATE files SET tombstoned=1 WHERE path='gone.kvq';");

  struct Case {
    const char* what;
    std::string text;
  } cases[] = {
      {"the stem", body(stem)},
      {"one character more", body(stem + "甲")},
      {"two replaced", body(changed(2, 10, 0x7000))},
      {"six replaced", body(changed(6, 25, 0x7100))},
      {"twelve replaced", body(changed(12, 5, 0x7200))},
      {"a number", body(stem + " 共 12 题")},
      {"another number", body(stem + " 共 13 题")},
      {"full-width and spaces", body(stem.substr(0, 30) + "．，  " + stem.substr(30))},
      {"a comment", body(stem) + "\n% 来源：期末\n"},
      {"a late variant", body(changed(19, (390 * 13) % 40, 0x6000 + 390 * 20))},
      {"unrelated", body(run_of(50, 0x8000))},
  };
  auto candidate = [](const std::string& subject, const std::string& text) {
    return question(subject.empty() ? std::vector<std::string>{"id: x"}
                                    : std::vector<std::string>{"id: x", "subject: " + subject},
                    text);
  };
  auto check_all = [&](std::string_view state) {
    for (const Case& c : cases) {
      for (const std::string subject : {"数学", "物理", ""}) {
        const std::string text = candidate(subject, c.text);
        const std::vector<DuplicateMatch> plain = plainly_found_duplicates(conn(), text);
        EXPECT_EQ(dups(text), plain) << state << ": " << c.what << " in " << subject;
        EXPECT_EQ(dups(text), plain) << state << ", again: " << c.what << " in " << subject;
      }
    }
  };
  check_all("rows in step");
  // The table must tell near-duplicates apart: some cases are marked, some are not.
  std::size_t marked = 0;
  for (const Case& c : cases) marked += !dups(candidate("数学", c.text)).empty();
  EXPECT_GT(marked, 3u);
  EXPECT_LT(marked, std::size(cases));
  exec(conn(), "DELETE FROM question_rows WHERE rid=(SELECT max(rid) FROM question_rows);");
  check_all("rows behind");
}

// The check scores the first 256 rows of the subject that the search gives (in row order),
// whichever of the text's terms found them: a near-duplicate after 255 other matching rows is
// marked, one after 256 is not, also when the rows before it match different parts of the text.
TEST_F(DedupTest, ScoresTheFirstTwoHundredFiftySixMatchingRows) {
  const std::vector<std::size_t> at = char_offsets(run_of(60));
  const std::string stem = run_of(60);
  const std::string head = stem.substr(0, at[20]);
  const std::string tail = stem.substr(at[40]);
  struct Case {
    std::size_t tail_rows;  // rows that share only the text's last third, written first
    std::size_t head_rows;  // rows that share only its first third, written next
    bool marked;
  } cases[] = {{0, 255, true}, {0, 256, false}, {156, 100, false}, {155, 100, true}};
  int n = 0;
  for (const Case& c : cases) {
    const std::string subject = "s" + std::to_string(n++);
    char32_t fill = 0x6000;
    auto filler = [&](std::size_t i, std::string_view kind, const std::string& text) {
      add(subject + "-" + std::string(kind) + std::to_string(i), subject, text);
    };
    for (std::size_t i = 0; i < c.tail_rows; ++i, fill += 64)
      filler(i, "t", run_of(60, fill) + tail);
    for (std::size_t i = 0; i < c.head_rows; ++i, fill += 64)
      filler(i, "h", head + run_of(60, fill));
    add(subject + "-late", subject, stem + "甲");
    const std::string text = question({"id: x", "subject: " + subject}, stem);
    auto got = dups(text);
    EXPECT_EQ(got, plainly_found_duplicates(conn(), text)) << c.tail_rows << "+" << c.head_rows;
    EXPECT_EQ(got.size(), c.marked ? 1u : 0u) << c.tail_rows << "+" << c.head_rows;
    if (c.marked && !got.empty()) {
      EXPECT_EQ(got[0].qid, subject + "-late");
    }
  }
}

// What a check keeps of the library's questions serves only while they are unchanged: a question
// rewritten in place (same full-text row), through this handle or another one on the same
// library, is scored as it is now, and a question added since is found.
TEST_F(DedupTest, AQuestionChangedBetweenTwoChecksIsScoredAsItIsNow) {
  const std::string stem = run_of(60);
  const std::string near = "\\begin{question}" + stem + "甲\\end{question}";
  const std::string far =
      "\\begin{question}" + stem.substr(0, 30) + run_of(40, 0x9000) + "\\end{question}";
  for (const bool other_handle : {false, true}) {
    SCOPED_TRACE(other_handle ? "through another handle" : "through this handle");
    const std::string subject = other_handle ? "化学" : "数学";
    const std::string id = other_handle ? "q2" : "q1";
    const std::string text =
        question({"id: x", "subject: " + subject}, "\\begin{question}" + stem + "\\end{question}");
    add(id, subject, near);
    const std::string rowid_sql = "SELECT rowid FROM questions WHERE qid='" + id + "'";
    const std::string rowid = testutil::value(conn(), rowid_sql);
    ASSERT_EQ(dups(text).size(), 1u);
    std::optional<LibIndex> other;
    if (other_handle) other.emplace(testutil::open_or_die(dir.path()));
    auto write = [&](const std::string& qid, const std::string& body) {
      const std::string source = question({"id: " + qid, "subject: " + subject}, body);
      const std::string key = qid + ".kvq";
      testutil::write_file(dir.path() / key, source);
      std::vector<std::string> texts;
      push_if_question_source(source, texts);
      Connection& c = other_handle ? testing_conn(*other) : conn();
      ASSERT_TRUE(reindex_file(c, dir.path() / key, key, source, texts).has_value());
    };
    write(id, far);
    ASSERT_EQ(testutil::value(conn(), rowid_sql), rowid);  // the same row, rewritten
    EXPECT_TRUE(dups(text).empty());
    write(id, near);
    EXPECT_EQ(dups(text).size(), 1u);
    write(id + "-new", near);  // a row the earlier searches could not find
    EXPECT_EQ(dups(text).size(), 2u);
  }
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
