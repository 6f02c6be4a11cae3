// The indexed search against the statement it replaces: on a generated library (tombstoned
// files, two files holding one id, mixed scripts, one- and two-character texts, "%", "_",
// backslash and NUL in words) random requests must give the same ids in the same order from
// search_questions as from search_by_statement, before and after re-indexing edits (which
// also give some files one id twice) and on an index whose row index was filled by its
// migration; and the facets of each request's scope from the row table as from the full-text
// table.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "app/index/lib_db.hpp"
#include "app/index/storage.hpp"
#include "app/search/facets.hpp"
#include "app/search/query_builder.hpp"
#include "app/search/testing/search_test_util.hpp"
#include "base/text.hpp"

namespace kovrin::app {
namespace {

using searchtest::key_of;
using testutil::question;

// Pieces of question text: Chinese words that the segmenter keeps whole or cuts, Latin in
// both cases, Greek and Cyrillic with case, full-width forms, digits and the LIKE signs.
const std::vector<std::string> kPieces = {
    "函数",   "三角函数", "周期",  "数列",   "单调", "递增", "的",  "求",  "值", "反函数",
    "函",     "已知",     "区间",  "最大值", "abc",  "ABC",  "Abc", "x",   "X",  "y",
    "f(x)",   "a+b",      "AB",    "ab",     "Δ",    "δ",    "αβ",  "ΑΒ",  "Ж",  "ж",
    "ёЁ",     "ＡＢ",     "ａｂ",  "（",     "）",   "，",   "。",  "50%", "%",  "_",
    "a_b",    "\\",       "c:\\x", "\"",     "'",    "1",    "12",  "123", "½",  "①",
    "日本語", "café",     "CAFÉ",  "x²",     "-",    "*",    "^",
};
const std::vector<std::string> kSeparators = {"", "", " ", "，", "\n", "　"};
const std::vector<std::string> kSubjects = {"数学", "数学", "物理", "Math", ""};
const std::vector<std::string> kTypes = {"单选题", "多选题", "填空题", "解答题", "计算题"};
const std::vector<std::string> kTags = {"函数", "数列", "易错", "50%", "a_b", "基础"};

class SearchDiff : public searchtest::SearchFixture {
 protected:
  std::mt19937 rnd{20241219};

  std::size_t pick(std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rnd);
  }
  template <class T>
  const T& any(const std::vector<T>& v) {
    return v[pick(v.size())];
  }
  bool coin(int percent) { return static_cast<int>(pick(100)) < percent; }

  std::string body_text() {
    // Now and then a body of one or two characters: texts that hold no trigram.
    if (coin(3)) return coin(50) ? "x" : "函数";
    std::string out;
    const std::size_t n = 1 + pick(14);
    for (std::size_t i = 0; i < n; ++i) out += any(kPieces) + any(kSeparators);
    return out;
  }

  std::string source_text(std::string_view id, int version) {
    std::vector<std::string> meta{
        "id: " + std::string(id),
        "subject: " + any(kSubjects),
        "type: " + any(kTypes),
        "chapter: " + (coin(20) ? std::string() : "第" + std::to_string(pick(4)) + "章"),
        "difficulty: " + std::to_string(pick(101)),
        "p_value: 0." + std::to_string(pick(10)),
        "source: 期末" + std::to_string(2015 + pick(5)) + (coin(10) ? " Ab%" : ""),
    };
    if (!coin(15)) meta.push_back("tags: [" + any(kTags) + ", " + any(kTags) + "]");
    if (coin(40)) meta.push_back("points: [" + any(kPieces) + "]");
    std::string body = body_text();
    if (version > 0) body += "改" + std::to_string(version);
    std::string text = "\\begin{question}\n" + body + "\n";
    if (coin(30)) text += "\\begin{choices}\n\\item 甲\n\\item* 乙\n\\end{choices}\n";
    text += "\\end{question}";
    // Bodies keep their last characters: some end in a one- or two-character piece.
    if (coin(10)) text = "\\begin{question}\n" + body + "\\end{question}";
    return question(meta, text);
  }

  struct File {
    std::string key;
    std::vector<std::string> ids;
  };
  std::vector<File> files;
  std::vector<std::string> all_ids;
  std::vector<std::string> bodies;  // texts to cut query words from
  std::size_t chosen = 0;           // the text most words of one request come from

  void write(const File& f, int version) {
    std::string content;
    for (const std::string& id : f.ids) {
      const std::string one = source_text(id, version);
      bodies.push_back(one);
      content += one + "\n\n";
    }
    const auto path = dir.path() / f.key;
    testutil::write_file(path, content);
    // One question source per question, the way the file is split for the scan.
    std::vector<std::string> texts;
    std::size_t at = 0;
    while (true) {
      std::size_t next = content.find("\n\n%%KOVRIN-META", at);
      push_if_question_source(content.substr(at, next == std::string::npos ? next : next - at),
                              texts);
      if (next == std::string::npos) break;
      at = next + 2;
    }
    auto r = reindex_file(conn(), path, f.key, content, texts);
    ASSERT_TRUE(r.has_value()) << r.error();
  }

  void build(std::size_t count) {
    ASSERT_TRUE(conn().execute_batch("BEGIN").has_value());
    for (std::size_t i = 0; i < count; ++i) {
      const std::string id = "q" + std::to_string(i);
      all_ids.push_back(id);
      if (coin(8) && !files.empty()) {
        files.back().ids.push_back(id);  // a file of two questions
        continue;
      }
      files.push_back({key_of(id), {id}});
    }
    // Two files holding one id.
    for (std::size_t i = 0; i < count / 50; ++i)
      files.push_back({"dup/" + std::to_string(i) + ".kvq", {any(all_ids)}});
    for (const File& f : files) write(f, 0);
    ASSERT_TRUE(conn().execute_batch("COMMIT").has_value());
  }

  void tombstone_some(int percent) {
    std::vector<std::string> seen;
    std::unordered_set<std::string> gone;
    for (const File& f : files) {
      if (coin(percent))
        gone.insert(f.key);
      else
        seen.push_back(f.key);
    }
    auto r = tombstone_files(*index, seen, gone);
    ASSERT_TRUE(r.has_value()) << r.error();
  }

  // A word: a piece, a cut of a stored text, or a mix; now and then with NUL or LIKE signs.
  std::string word() {
    std::string w;
    switch (pick(4)) {
      case 0:
        w = any(kPieces);
        break;
      case 1:
      case 2: {
        const std::string& text = coin(70) ? bodies[chosen] : any(bodies);
        const std::size_t chars = utf8_char_count(text);
        const std::size_t from = pick(chars);
        const std::size_t len = 1 + pick(4);
        std::size_t pos = 0, i = 0, start = 0, end = text.size();
        while (pos < text.size()) {
          if (i == from) start = pos;
          if (i == from + len) {
            end = pos;
            break;
          }
          decode_utf8(text, pos);
          ++i;
        }
        w = text.substr(start, end - start);
        break;
      }
      default:
        w = any(kPieces) + any(kPieces);
    }
    // NUL between characters, and now and then inside one (broken UTF-8).
    if (coin(3)) w.insert(coin(50) ? w.size() : pick(w.size() + 1), 1, '\0');
    if (coin(3)) w += any(std::vector<std::string>{"%", "_", "\\"});
    return w;
  }

  BrowseQuery request() {
    BrowseQuery q;
    chosen = pick(bodies.size());
    if (!coin(5)) {
      std::string text;
      const std::size_t n = 1 + pick(coin(80) ? 2 : 4);
      for (std::size_t i = 0; i < n; ++i) text += (i ? " " : "") + word();
      q.query = text;
    }
    if (coin(25)) q.subject = any(kSubjects);
    if (coin(15)) q.type_filter = any(kTypes);
    if (coin(10)) q.types = {any(kTypes), any(kTypes)};
    if (coin(15)) q.tags = {any(kTags)};
    if (coin(5)) q.tag_mode = "any", q.tags.push_back(any(kTags));
    if (coin(5)) q.exclude_tags = {any(kTags)};
    if (coin(10)) q.exclude_ids = {any(all_ids), any(all_ids)};
    if (coin(10)) q.difficulty_min = static_cast<std::int64_t>(pick(60));
    if (coin(10)) q.difficulty_max = static_cast<std::int64_t>(40 + pick(61));
    if (coin(5)) q.chapter = "第" + std::to_string(pick(4)) + "章";
    if (coin(5)) q.knowledge_point = any(kPieces);
    if (coin(5)) q.source = "期末";
    const std::vector<std::string> kinds = {"",       "all",  "tag", "untagged", "unchaptered",
                                            "random", "trash"};
    q.sel_kind = coin(70) ? "" : any(kinds);
    if (q.sel_kind == "tag") q.sel_value = any(kTags);
    if (q.sel_kind == "trash") q.exclude_ids = {any(all_ids), any(all_ids), any(all_ids)};
    if (q.sel_kind == "random") q.seed = static_cast<std::int64_t>(pick(2000000)) - 1000000;
    const std::vector<std::string> sorts = {"",        "time",      "difficulty",
                                            "p_value", "relevance", "other"};
    q.sort = any(sorts);
    if (coin(20)) q.limit = std::vector<std::uint64_t>{0, 1, 5, 50}[pick(4)];
    return q;
  }

  // Runs `n` random requests through both paths; the share of them with a result.
  double compare(std::size_t n) {
    std::size_t hits = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const BrowseQuery q = request();
      auto want = search_by_statement(*index, q);
      auto got = search_questions(*index, q);
      EXPECT_TRUE(want.has_value()) << (want ? "" : want.error());
      EXPECT_TRUE(got.has_value())
          << (got ? "" : got.error()) << " query [" << q.query.value_or("") << "]";
      if (!want || !got) continue;
      EXPECT_EQ(*got, *want) << "query [" << q.query.value_or("(none)") << "] subject ["
                             << q.subject.value_or("(none)") << "] sort [" << q.sort
                             << "] selKind [" << q.sel_kind << "]";
      if (!want->empty()) ++hits;
      // The facets of the same scope from the row table and from the full-text table.
      if (i % 10 == 0) {
        auto facets = compute_facets(*index, q.subject, q.exclude_ids);
        auto reference =
            compute_facets_over(*index, FacetTable::Questions, q.subject, q.exclude_ids);
        EXPECT_TRUE(facets.has_value()) << (facets ? "" : facets.error());
        EXPECT_TRUE(reference.has_value()) << (reference ? "" : reference.error());
        if (facets && reference) {
          EXPECT_TRUE(*facets == *reference)
              << "facets of subject [" << q.subject.value_or("(none)") << "]";
        }
      }
      // The command line's order without a subject: one search split by subject, against
      // each subject's statement in turn.
      if (i % 7 == 0 && !q.subject) {
        auto split = search_in_subject_order(*index, q);
        auto subjects = subject_counts(*index);
        EXPECT_TRUE(split.has_value()) << (split ? "" : split.error().message);
        EXPECT_TRUE(subjects.has_value()) << (subjects ? "" : subjects.error());
        std::vector<std::string> each;
        bool parts = subjects.has_value();
        for (const NameCount& nc : subjects.value_or(std::vector<NameCount>{})) {
          BrowseQuery one = q;
          one.subject = nc.name;
          auto part = search_by_statement(*index, one);
          EXPECT_TRUE(part.has_value()) << (part ? "" : part.error());
          if (!part) parts = false;
          if (part) each.insert(each.end(), part->begin(), part->end());
        }
        if (split && parts) {
          EXPECT_EQ(*split, each) << "subject order of query [" << q.query.value_or("(none)")
                                  << "] sort [" << q.sort << "] selKind [" << q.sel_kind << "]";
        }
      }
      if (::testing::Test::HasFailure() && i > 0) break;
    }
    return static_cast<double>(hits) / static_cast<double>(n);
  }

  std::int64_t count(std::string_view sql) {
    auto st = conn().prepare(sql);
    EXPECT_TRUE(st.has_value());
    if (!st || !st->step().value_or(false)) return -1;
    return st->read_int(0).value_or(-1);
  }

  // The row index names every full-text row once, with its own id and file.
  void expect_row_index_in_step() {
    EXPECT_EQ(count("SELECT count(*) FROM question_rowids WHERE tbl=0"),
              count("SELECT count(*) FROM questions"));
    EXPECT_EQ(count("SELECT count(*) FROM question_rowids WHERE tbl=1"),
              count("SELECT count(*) FROM questions_jieba"));
    EXPECT_EQ(count("SELECT count(*) FROM question_rowids AS k JOIN questions AS q "
                    "ON q.rowid=k.rid AND q.qid=k.qid AND q.src_file=k.src_file WHERE k.tbl=0"),
              count("SELECT count(*) FROM questions"));
    EXPECT_EQ(count("SELECT count(*) FROM question_rows AS k JOIN questions AS q "
                    "ON q.rowid=k.rid AND q.qid IS k.qid AND q.src_file IS k.src_file AND "
                    "q.subject IS k.subject AND q.qtype IS k.qtype AND q.kind IS k.kind AND "
                    "q.choice_arity IS k.choice_arity AND q.chapter IS k.chapter AND "
                    "q.tags IS k.tags"),
              count("SELECT count(*) FROM questions"));
    EXPECT_EQ(count("SELECT count(*) FROM question_rows"), count("SELECT count(*) FROM questions"));
    EXPECT_EQ(count("SELECT count(*) FROM question_rowids AS k JOIN questions_jieba AS q "
                    "ON q.rowid=k.rid AND q.qid=k.qid AND q.src_file=k.src_file WHERE k.tbl=1"),
              count("SELECT count(*) FROM questions_jieba"));
  }
};

TEST_F(SearchDiff, SameIdsAsTheStatementOnAGeneratedLibrary) {
  build(2500);
  tombstone_some(5);
  expect_row_index_in_step();
  EXPECT_GT(compare(2000), 0.25);

  // Edits: a tenth of the files rewritten, some of them with another question count, and a
  // few removed; then the same comparison on the re-indexed rows.
  ASSERT_TRUE(conn().execute_batch("BEGIN").has_value());
  for (File& f : files) {
    if (!coin(10)) continue;
    if (coin(30)) f.ids.push_back("e" + std::to_string(pick(100000)));
    if (coin(5)) f.ids.push_back(f.ids.front());  // one id twice in one file
    write(f, 1 + static_cast<int>(pick(3)));
  }
  for (std::size_t i = 0; i < 20; ++i) {
    auto r = delete_file_from_index(conn(), any(files).key);
    ASSERT_TRUE(r.has_value()) << r.error();
  }
  ASSERT_TRUE(conn().execute_batch("COMMIT").has_value());
  expect_row_index_in_step();
  EXPECT_GT(compare(1000), 0.25);

  // An index written before the row index existed gets it from its migration.
  ASSERT_TRUE(conn()
                  .execute_batch("DROP TABLE question_rowids; DELETE FROM schema_meta WHERE "
                                 "k='create_question_row_tables_v1';")
                  .has_value());
  index.reset();
  auto reopened = open_library_index(dir.path());
  ASSERT_TRUE(reopened.has_value()) << reopened.error();
  index.emplace(std::move(*reopened));
  expect_row_index_in_step();
  EXPECT_GT(compare(500), 0.25);
}

// The query-size bound: the largest query text is searched, one more word or character is
// refused with the message, whatever the rest of the request.
TEST_F(SearchDiff, QueryTextsBeyondTheBoundAreRefused) {
  add("q1", {"subject: 数学"}, "\\begin{question}\n函数的周期\n\\end{question}\n");
  const auto run = [&](const std::string& text) {
    BrowseQuery q;
    q.query = text;
    return search_questions(*index, q);
  };
  std::string words;
  for (std::size_t i = 0; i < kMaxQueryWords; ++i) words += (i ? " " : "") + std::string("函数");
  auto at_bound = run(words);
  ASSERT_TRUE(at_bound.has_value()) << at_bound.error();
  EXPECT_EQ(*at_bound, std::vector<std::string>{"q1"});
  auto over = run(words + " 周期");
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), "搜索内容过长：最多 2000 个字符、200 个词，请缩短后再搜");

  // Characters, not bytes: 2000 Chinese characters are 6000 bytes.
  std::string chars;
  for (std::size_t i = 0; i < kMaxQueryChars / 2; ++i) chars += "函数";
  auto long_word = run(chars);
  ASSERT_TRUE(long_word.has_value()) << long_word.error();
  EXPECT_TRUE(long_word->empty());
  EXPECT_FALSE(run(chars + "数").has_value());
  // NUL parts words: 201 words joined by NUL are refused like 201 joined by spaces.
  std::string nul_words = words + std::string(1, '\0') + "周期";
  EXPECT_FALSE(run(nul_words).has_value());
}

}  // namespace
}  // namespace kovrin::app
