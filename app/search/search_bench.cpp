// Search latency on generated libraries of 10,000 and 100,000 questions: for each query the
// indexed search, the single statement it replaced, and the bare lookup: the same lookups
// made by one plain statement over the same index (each word's rows from the full-text
// indexes, the filters from the row table and `docs`), on the same connection, each reading
// every id. The bare lookup must select exactly the search's ids, in its order; a case where
// it does not is reported as an error. Reported per case: the median and 95th percentile of
// each, in microseconds, and the indexed search's median over the bare lookup's.
//   cmake --build build --target kovrin_app_bench &&
//   build/bin/kovrin_app_bench --benchmark_filter=Search
// or bench/search_bench.sh. KOVRIN_SEARCH_BENCH_DIR keeps the generated libraries between
// runs (they take a while to index).
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/index/lib_db.hpp"
#include "app/index/queries.hpp"
#include "app/index/sql.hpp"
#include "app/index/storage.hpp"
#include "app/index/testing/index_conn.hpp"
#include "app/search/query_builder.hpp"
#include "base/testing/temp_dir.hpp"
#include "base/text.hpp"

namespace {

using namespace kovrin;
using namespace kovrin::app;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const char* const kMathSentences[] = {
    "已知函数在区间上单调递增，求参数的取值范围。",
    "求函数的最大值和最小值。",
    "三角函数的图像与性质，求其周期。",
    "等差数列的前若干项和为定值，求通项公式。",
    "在三角形中，已知两边及其夹角，求第三边的长。",
    "抛物线的焦点在坐标轴上，求其标准方程。",
    "向量的数量积运算与夹角问题。",
    "导数的几何意义是切线的斜率。",
    "解不等式并写出解集。",
    "概率与统计在实际生活中的应用。",
};
const char* const kOtherSentences[] = {
    "牛顿第二定律指出物体加速度与合外力成正比。",
    "一辆汽车以恒定功率在平直公路上行驶。",
    "将铁粉加入到硫酸铜溶液中充分反应。",
    "细胞膜的结构特点是具有一定的流动性。",
    "阅读下面的材料，回答问题。",
    "古代诗人常借景抒情，以物喻志。",
    "电流通过导体时产生热量。",
    "光合作用的场所是叶绿体。",
};
const char* const kSubjects[] = {"数学", "数学", "数学", "数学", "物理",
                                 "物理", "化学", "生物", "语文", "数学"};
const char* const kTypes[] = {"单选题", "多选题", "填空题", "解答题"};
const char* const kTags[] = {"函数", "数列", "几何", "概率", "基础", "提高", "压轴", "易错"};

std::uint64_t g_seed = 20240601;
std::size_t next_rand() {
  g_seed = g_seed * 6364136223846793005ULL + 1442695040888963407ULL;
  return static_cast<std::size_t>(g_seed >> 33);
}

std::string question_text(int i) {
  const std::string id = "q" + std::to_string(1000000 + i);
  const std::string subject = kSubjects[next_rand() % 10];
  const std::string type = kTypes[next_rand() % 4];
  std::string text = "%%KOVRIN-META v=0.1\n%% id: " + id + "\n%% type: " + type +
                     "\n%% subject: " + subject + "\n%% chapter: 第" +
                     std::to_string(next_rand() % 12) + "章\n%% tags: [" + kTags[next_rand() % 8] +
                     ", " + kTags[next_rand() % 8] +
                     "]\n%% difficulty: " + std::to_string(next_rand() % 101) + "\n%% p_value: 0." +
                     std::to_string(next_rand() % 10) + "\n%%END-META\n";
  text += "\\begin{question}\n";
  const bool math = subject == "数学";
  const int sentences = 2 + static_cast<int>(next_rand() % 3);
  for (int s = 0; s < sentences; ++s)
    text += math ? kMathSentences[next_rand() % 10] : kOtherSentences[next_rand() % 8];
  text += "第" + std::to_string(i) + "题。\n";
  if (type == "单选题")
    text += "\\begin{choices}\n\\item 甲\n\\item* 乙\n\\item 丙\n\\item 丁\n\\end{choices}\n";
  else if (type == "多选题")
    text += "\\begin{choices}\n\\item* 甲\n\\item* 乙\n\\item 丙\n\\item 丁\n\\end{choices}\n";
  else if (type == "填空题")
    text += "答案为 \\fillin[1]。\n";
  text += "\\end{question}\n";
  return text;
}

// A generated library with its index, kept for the whole run.
struct Library {
  std::optional<testing::TempDir> temp;
  fs::path root;
  std::optional<LibIndex> index;
};

std::optional<std::int64_t> indexed_count(LibIndex& index) {
  auto c = index_counts(index);
  if (!c) return std::nullopt;
  return c->questions;
}

Library* library(int size) {
  static std::map<int, std::unique_ptr<Library>> libs;
  auto& slot = libs[size];
  if (slot) return slot.get();
  auto lib = std::make_unique<Library>();
  if (const char* keep = std::getenv("KOVRIN_SEARCH_BENCH_DIR"); keep && *keep) {
    lib->root = fs::path(keep) / ("lib-" + std::to_string(size));
  } else {
    lib->temp.emplace();
    lib->root = lib->temp->path();
  }
  auto opened = open_library_index(lib->root);
  if (!opened) return nullptr;
  lib->index.emplace(std::move(*opened));
  if (indexed_count(*lib->index) != size) {
    g_seed = 20240601;
    const auto started = Clock::now();
    for (int i = 0; i < size; ++i) {
      const std::string key = "items/q" + std::to_string(1000000 + i) + ".q/source.kvq";
      const std::string text = question_text(i);
      const fs::path path = lib->root / key;
      fs::create_directories(path.parent_path());
      std::ofstream(path, std::ios::binary) << text;
      std::vector<std::string> texts;
      push_if_question_source(text, texts);
      if (!reindex_file(*lib->index, path, key, text, texts)) return nullptr;
    }
    const double secs = std::chrono::duration<double>(Clock::now() - started).count();
    std::fprintf(stderr, "indexed %d generated questions in %.1f s\n", size, secs);
  }
  slot = std::move(lib);
  return slot.get();
}

struct Scenario {
  const char* name;
  const char* query;
  bool filters;
};

// One- and two-word queries as teachers type them: two-character words (the segmented path),
// longer words (the trigram table), one-character words and mixed words, with and without
// filters.
const Scenario kScenarios[] = {
    {"one_word", "函数", false},
    {"one_word_filtered", "函数", true},
    {"one_word_trigram", "三角函数", false},
    {"one_word_rare", "焦点", false},
    {"one_char", "求", false},
    {"one_char_filtered", "值", true},
    {"two_words", "函数 单调递增", false},
    {"two_words_filtered", "函数 单调递增", true},
    {"two_words_segmented", "函数 周期", false},
    {"two_words_segmented_filtered", "导数 斜率", true},
    {"mixed_word", "函数，", false},
    {"no_match", "量子", false},
};

BrowseQuery request_of(const Scenario& s) {
  BrowseQuery q;
  q.query = s.query;
  if (s.filters) {
    q.subject = "数学";
    q.type_filter = "单选题";
    q.difficulty_min = 20;
    q.difficulty_max = 80;
    q.tags = {"函数"};
  }
  return q;
}

// The rows whose text or search line holds `word`, from the indexes alone: the trigram phrase
// for three or more characters; for shorter words the trigrams that begin with it and the
// index of each text's last two characters, where no trigram begins. Exact for words of
// characters the trigram table folds to themselves alone, as the scenarios' words are.
std::string word_rows_sql(const std::string& w, std::vector<SqlParam>& params) {
  if (utf8_char_count(w) >= 3) {
    params.emplace_back("\"" + replace_all(w, "\"", "\"\"") + "\"");
    return "SELECT rowid FROM questions WHERE questions MATCH ?";
  }
  params.emplace_back(w);
  params.emplace_back(w + "\xf4\x8f\xbf\xbf");  // U+10FFFF: above every longer term
  std::string sql = "SELECT doc FROM temp.kovrin_trigram_terms WHERE term>=? AND term<? UNION ";
  if (utf8_char_count(w) == 2) {
    sql +=
        "SELECT rid FROM question_rowids WHERE tbl=0 AND (tail=? COLLATE NOCASE OR meta_tail=? "
        "COLLATE NOCASE)";
    params.emplace_back(w);
    params.emplace_back(w);
  } else {
    sql +=
        "SELECT rid FROM question_rowids WHERE tbl=0 AND (tail LIKE ? ESCAPE '\\' OR "
        "meta_tail LIKE ? ESCAPE '\\')";
    params.emplace_back("%" + escape_like(w) + "%");
    params.emplace_back("%" + escape_like(w) + "%");
  }
  return sql;
}

// The bare lookup of `q`: the rows of every word intersected, live files, the request's subject,
// type, tag and difficulty bounds as request_of sets them, in row order.
std::string bare_sql(const BrowseQuery& q, std::vector<SqlParam>& params) {
  std::string sql = "SELECT qid FROM question_rows WHERE " KOVRIN_LIVE_ROWS("src_file");
  if (q.subject) {
    sql += " AND subject=?";
    params.emplace_back(*q.subject);
  }
  if (q.type_filter == "单选题") sql += " AND kind='choice' AND choice_arity='single'";
  for (const std::string& tag : q.tags) {
    sql += " AND tags LIKE ? ESCAPE '\\'";
    params.emplace_back(tag_like_pattern(tag));
  }
  if (q.difficulty_min || q.difficulty_max) {
    sql +=
        " AND EXISTS (SELECT 1 FROM docs WHERE docs.qid=question_rows.qid AND "
        "docs.src_file=question_rows.src_file AND docs.difficulty>=? AND docs.difficulty<=?)";
    params.emplace_back(q.difficulty_min.value_or(0));
    params.emplace_back(q.difficulty_max.value_or(100));
  }
  for (const std::string& w : query_words(q.query.value_or(""))) {
    sql += " AND rid IN (";
    sql += word_rows_sql(w, params);
    sql += ")";
  }
  return sql + " ORDER BY rid";
}

bool bind_all(sqlite3_stmt* st, const std::vector<SqlParam>& params) {
  for (std::size_t i = 0; i < params.size(); ++i) {
    const int n = static_cast<int>(i + 1);
    int rc = SQLITE_OK;
    if (const auto* v = std::get_if<std::int64_t>(&params[i].value))
      rc = sqlite3_bind_int64(st, n, *v);
    else if (const auto* d = std::get_if<double>(&params[i].value))
      rc = sqlite3_bind_double(st, n, *d);
    else if (const auto* s = std::get_if<std::string>(&params[i].value))
      rc = sqlite3_bind_text(st, n, s->data(), static_cast<int>(s->size()), SQLITE_TRANSIENT);
    if (rc != SQLITE_OK) return false;
  }
  return true;
}

// Runs the bare lookup and reads every id.
std::vector<std::string> run_bare(sqlite3_stmt* st) {
  sqlite3_reset(st);
  std::vector<std::string> ids;
  while (sqlite3_step(st) == SQLITE_ROW)
    ids.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
  return ids;
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const std::size_t at = std::min(v.size() - 1, static_cast<std::size_t>(p * (v.size() - 1) + 0.5));
  return v[at];
}

double micros(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::micro>(b - a).count();
}

// Per query: the indexed search (search_questions), the statement it replaces
// (search_by_statement) and the bare lookup, interleaved so that all three see the same cache.
void BM_Search(benchmark::State& state) {
  const int size = static_cast<int>(state.range(0));
  const Scenario& sc = kScenarios[state.range(1)];
  Library* lib = library(size);
  if (!lib) {
    state.SkipWithError("could not build the library");
    return;
  }
  LibIndex& index = *lib->index;
  const BrowseQuery q = request_of(sc);

  std::vector<SqlParam> params;
  const std::string sql = bare_sql(q, params);
  sqlite3_stmt* bare = nullptr;
  if (!testing_conn(index).execute_batch(
          "CREATE VIRTUAL TABLE IF NOT EXISTS temp.kovrin_trigram_terms USING "
          "fts5vocab(main, questions, instance)") ||
      sqlite3_prepare_v3(testing_conn(index).raw(), sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT,
                         &bare, nullptr) != SQLITE_OK ||
      !bind_all(bare, params)) {
    sqlite3_finalize(bare);
    state.SkipWithError("bare lookup statement");
    return;
  }
  auto first = search_questions(index, q);
  auto reference = search_by_statement(index, q);
  if (!first || !reference || *first != *reference) {
    sqlite3_finalize(bare);
    state.SkipWithError("the indexed search and the statement disagree");
    return;
  }
  if (run_bare(bare) != *first) {
    sqlite3_finalize(bare);
    state.SkipWithError("the bare lookup selects other ids than the search");
    return;
  }

  std::vector<double> engine_us, reference_us, bare_us;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto ids = search_questions(index, q);
    auto t1 = Clock::now();
    benchmark::DoNotOptimize(ids);
    auto old = search_by_statement(index, q);
    auto t2 = Clock::now();
    benchmark::DoNotOptimize(old);
    auto bare_ids = run_bare(bare);
    auto t3 = Clock::now();
    benchmark::DoNotOptimize(bare_ids);
    engine_us.push_back(micros(t0, t1));
    reference_us.push_back(micros(t1, t2));
    bare_us.push_back(micros(t2, t3));
  }
  sqlite3_finalize(bare);
  state.counters["hits"] = static_cast<double>(first->size());
  state.counters["new_p50_us"] = percentile(engine_us, 0.5);
  state.counters["new_p95_us"] = percentile(engine_us, 0.95);
  state.counters["old_p50_us"] = percentile(reference_us, 0.5);
  state.counters["old_p95_us"] = percentile(reference_us, 0.95);
  state.counters["bare_p50_us"] = percentile(bare_us, 0.5);
  state.counters["bare_p95_us"] = percentile(bare_us, 0.95);
  state.counters["new_per_bare"] = percentile(engine_us, 0.5) / percentile(bare_us, 0.5);
  state.SetLabel(sc.name);
}

template <int Size>
void SearchArgs(benchmark::internal::Benchmark* b) {
  for (int s = 0; s < static_cast<int>(std::size(kScenarios)); ++s) b->Args({Size, s});
}

// Fewer runs on the large library: each of its full-text scans takes a good part of a second.
BENCHMARK(BM_Search)->Apply(SearchArgs<10000>)->Iterations(40)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Search)->Apply(SearchArgs<100000>)->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace
