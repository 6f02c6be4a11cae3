// Re-indexing throughput: 10,000 generated question files re-indexed one by one into a fresh
// lib.db, beside a bare loop that runs the same inserts with precomputed values through the
// same kind of connection, one transaction per file as well.
//   cmake --build build --target kovrin_app_bench &&
//   build/bin/kovrin_app_bench --benchmark_filter=Reindex
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "app/index/index_internal.hpp"
#include "app/index/lib_db.hpp"
#include "app/index/segmenter.hpp"
#include "app/index/storage.hpp"
#include "base/hash.hpp"
#include "base/testing/temp_dir.hpp"
#include "src/dedup.hpp"
#include "src/meta_scalar.hpp"
#include "src/parser.hpp"

namespace {

using namespace kovrin;
using namespace kovrin::app;

// Generated ids are 100000 + i, so i = 7 gives q100007. The questions_per_s counters of both
// benchmarks multiply by this number, so each pass must handle the whole corpus.
constexpr int kQuestions = 10000;

// corpus() picks from these three arrays with the literals % 8, % 5 and % 4. A changed array
// length needs the matching literal changed: a shorter array would be read past its end, and added
// entries would never be picked.
const char* const kSentences[] = {
    "已知函数f(x)=x²-2x+3，求f(x)在区间[0,3]上的最大值和最小值。",
    "如图所示，在三角形ABC中，角C为直角，AC=3，BC=4，求AB的长。",
    "将一定质量的铁粉加入到硫酸铜溶液中，充分反应后过滤，得到滤渣和滤液。",
    "牛顿第二定律指出，物体加速度的大小跟作用力成正比，跟物体的质量成反比。",
    "阅读下面的材料，回答问题。古代诗人常借景抒情，以物喻志。",
    "设等差数列的前n项和为S，若第三项为5，第七项为13，求通项公式。",
    "下列关于细胞结构和功能的叙述，正确的是哪一项？",
    "一辆汽车以恒定功率在平直公路上行驶，所受阻力大小不变。",
};
const char* const kSubjects[] = {"数学", "物理", "化学", "生物", "语文"};
const char* const kTypes[] = {"单选题", "多选题", "填空题", "解答题"};

// keys[i] and contents[i] describe the same file. The files also exist under dir, because rows_of
// reads their size and time from disk and BM_ReindexFresh passes their paths to reindex_file.
struct Corpus {
  testing::TempDir dir;
  std::vector<std::string> keys;
  std::vector<std::string> contents;
};

// Builds the corpus at the first call and returns the same one afterwards, so both benchmarks
// index identical files. Both call it before their timed loops, which keeps generation out of the
// measurements.
const Corpus& corpus() {
  static Corpus* c = [] {
    auto* c = new Corpus;
    std::uint64_t seed = 42;
    // A linear congruential generator modulo 2^64. The fixed seed makes its sequence the same on
    // each run. The shift keeps the upper 31 bits, since the low bits of such a generator repeat
    // after short cycles and would show in the small remainders taken below.
    auto next = [&] {
      seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
      return static_cast<std::size_t>(seed >> 33);
    };
    for (int i = 0; i < kQuestions; ++i) {
      std::string id = "q" + std::to_string(100000 + i);
      std::string text = "%%KOVRIN-META v=0.1\n%% id: " + id + "\n%% type: " + kTypes[next() % 4] +
                         "\n%% subject: " + kSubjects[next() % 5] + "\n%% chapter: 第" +
                         std::to_string(next() % 12) + "章/第" + std::to_string(next() % 5) +
                         "节\n%% tags: [基础, 练习" + std::to_string(next() % 30) +
                         "]\n%% difficulty: " + std::to_string(next() % 101) + "\n%% p_value: 0." +
                         std::to_string(next() % 10) + "\n%% source: 期末" +
                         std::to_string(2015 + next() % 10) + "\n%%END-META\n";
      text += "\\begin{question}\n";
      for (int s = 0; s < 3; ++s) text += kSentences[next() % 8];
      // The running number makes each body different even when the same three sentences are drawn.
      // The choices block is the same in each file, whatever type the metadata names.
      text += "第" + std::to_string(i) +
              "题。\n\\begin{choices}\n\\item 甲\n\\item* 乙\n"
              "\\item 丙\n\\item 丁\n\\end{choices}\n\\end{question}\n";
      std::string key = "items/" + id + ".q/source.kvq";
      auto path = c->dir.path() / key;
      // Each question has its own directory, such as items/q100007.q, and opening an output stream
      // does not create missing directories.
      std::filesystem::create_directories(path.parent_path());
      // The temporary stream is closed at the end of this statement, so the file is complete
      // before anything reads its size. Binary mode keeps the bytes equal to those in contents.
      std::ofstream(path, std::ios::binary) << text;
      c->keys.push_back(std::move(key));
      c->contents.push_back(std::move(text));
    }
    return c;
  }();
  return *c;
}

// Values of the rows of one file, computed ahead for the bare loop.
struct Rows {
  std::string qid, subject, qtype, kind, arity, chapter, tags, blanked, search_meta, jieba, raw,
      content_hash, normalized_hash, source, points, file_hash;
  // An empty optional is stored as NULL through bind_opt, while a missing text field above is
  // stored as an empty string.
  std::optional<double> p_value, score;
  std::optional<std::int64_t> difficulty, year;
  std::int64_t flags = 0, mtime = 0, size = 0;
};

// Does the parsing, segmenting and hashing for one file ahead of time, so that BM_BareInserts has
// only binding and SQL left inside its timed loop.
Rows rows_of(const std::string& key, const std::string& content) {
  Rows r;
  std::vector<std::string> texts;
  push_if_question_source(content, texts);
  // at(0) throws if the content yielded no question text. The reference stays valid because texts
  // is not changed after this.
  const std::string& text = texts.at(0);
  ParsedMeta meta = parse_meta_block(text);
  // A field that is absent and one without a scalar text both become an empty string.
  auto text_of = [&](const char* k) {
    auto it = meta.fields.find(k);
    return it == meta.fields.end() ? std::string() : meta_scalar_text(it->second).value_or("");
  };
  r.qid = text_of("id");
  r.subject = text_of("subject");
  r.qtype = text_of("type");
  r.kind = std::string(question_kind_name(detect_question_kind(text)));
  if (auto m = infer_choice_mode(text)) r.arity = std::string(choice_mode_name(*m));
  r.chapter = text_of("chapter");
  auto tags = meta.fields.find("tags");
  r.tags = tag_list_of(tags == meta.fields.end() ? nullptr : &tags->second);
  r.blanked = blank_tex_comments(text);
  // The offset is found in the raw text but applied to the blanked one, which relies on blanking
  // keeping byte positions.
  std::string body = r.blanked.substr(body_offset(text));
  DocFilters f = parse_doc_filters(meta.fields);
  r.difficulty = f.difficulty;
  r.year = f.year;
  r.score = f.score;
  r.source = f.source;
  r.points = f.points;
  r.p_value = p_value_of_meta(meta.fields);
  r.flags = content_flags_of(text, body, meta.fields);
  r.search_meta =
      r.qid + " " + r.qtype + " " + r.chapter + " " + r.tags + " " + r.source + " " + r.points;
  // The metadata is segmented together with the text, so the word table can also match a chapter
  // or a tag.
  r.jieba = segment_for_search(r.blanked + " " + r.search_meta);
  r.raw = text;
  // The two content hashes cover the body only, whereas file_hash covers the whole file, so a
  // change of metadata alone alters just file_hash.
  r.content_hash = fnv1a64_hex(body);
  r.normalized_hash = fnv1a64_hex(normalize_dedup_text(body));
  r.file_hash = fnv1a64_hex(content);
  struct stat st {};
  ::stat((corpus().dir.path() / key).c_str(), &st);
  r.mtime = st.st_mtim.tv_sec;
  r.size = st.st_size;
  return r;
}

// The casts to void give both branches of the conditional one type and drop the bind results.
void bind_opt(Statement& st, int i, std::optional<double> v) {
  v ? (void)st.bind_float(i, *v) : (void)st.bind_null(i);
}
void bind_opt(Statement& st, int i, std::optional<std::int64_t> v) {
  v ? (void)st.bind_int(i, *v) : (void)st.bind_null(i);
}

void BM_ReindexFresh(benchmark::State& state) {
  const Corpus& c = corpus();
  // The question texts are extracted before the loop, so this step is not part of the measured
  // time.
  std::vector<std::vector<std::string>> texts(c.contents.size());
  for (std::size_t i = 0; i < c.contents.size(); ++i)
    push_if_question_source(c.contents[i], texts[i]);
  for (auto _ : state) {
    // Creating the directory and opening the library are not timed. Each iteration starts with an
    // empty library, so no pass meets rows of an earlier one.
    state.PauseTiming();
    // Declared before index so that on an early return the index is destroyed first and its
    // directory after it.
    std::optional<testing::TempDir> root;
    root.emplace();
    std::optional<LibIndex> index;
    if (auto opened = open_library_index(root->path()); opened) {
      index.emplace(std::move(*opened));
    } else {
      state.SkipWithError(opened.error().message.c_str());
      return;
    }
    state.ResumeTiming();
    for (std::size_t i = 0; i < c.keys.size(); ++i) {
      auto r = reindex_file(index_internal::conn_of(*index), c.dir.path() / c.keys[i], c.keys[i],
                            c.contents[i], texts[i]);
      // An error and a false result both end the benchmark, since a file left out would make the
      // rate look better than it is.
      if (!r || !*r) {
        state.SkipWithError("reindex failed");
        return;
      }
    }
    state.PauseTiming();
    // The library is closed before the directory holding it is removed.
    index.reset();
    root.reset();
    state.ResumeTiming();
  }
  // kIsRate divides by the measured time: 3 iterations make 30,000 questions, so 6 seconds in
  // total would show 5,000 per second.
  state.counters["questions_per_s"] = benchmark::Counter(
      static_cast<double>(kQuestions) * state.iterations(), benchmark::Counter::kIsRate);
}

void BM_BareInserts(benchmark::State& state) {
  const Corpus& c = corpus();
  std::vector<Rows> rows;
  // Filled in key order, so rows[i] belongs to c.keys[i] in the loop below.
  for (std::size_t i = 0; i < c.keys.size(); ++i) rows.push_back(rows_of(c.keys[i], c.contents[i]));
  for (auto _ : state) {
    state.PauseTiming();
    std::optional<testing::TempDir> root;
    root.emplace();
    std::optional<LibIndex> index;
    if (auto opened = open_library_index(root->path()); opened) {
      index.emplace(std::move(*opened));
    } else {
      state.SkipWithError(opened.error().message.c_str());
      return;
    }
    // The reference points into index and must not be used after index.reset() below.
    Connection& conn = index_internal::conn_of(*index);
    state.ResumeTiming();
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const Rows& r = rows[i];
      (void)conn.execute_batch("BEGIN DEFERRED");
      // The first of five statements that share one transaction per file. A plain INSERT is enough
      // because the library is new in each iteration.
      auto q = conn.prepare_cached(
          "INSERT INTO questions(qid, subject, qtype, kind, choice_arity, chapter, tags, "
          "src_file, body, search_meta) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)");
      (void)q->bind_text(1, r.qid);
      (void)q->bind_text(2, r.subject);
      (void)q->bind_text(3, r.qtype);
      (void)q->bind_text(4, r.kind);
      (void)q->bind_text(5, r.arity);
      (void)q->bind_text(6, r.chapter);
      (void)q->bind_text(7, r.tags);
      (void)q->bind_text(8, c.keys[i]);
      (void)q->bind_text(9, r.blanked);
      (void)q->bind_text(10, r.search_meta);
      (void)q->execute();
      auto j = conn.prepare_cached(
          "INSERT INTO questions_jieba(qid, subject, src_file, body_jieba) VALUES (?1, ?2, ?3, "
          "?4)");
      (void)j->bind_text(1, r.qid);
      (void)j->bind_text(2, r.subject);
      (void)j->bind_text(3, c.keys[i]);
      (void)j->bind_text(4, r.jieba);
      (void)j->execute();
      auto d = conn.prepare_cached(
          "INSERT OR REPLACE INTO docs(qid, src_file, raw, content_hash, p_value, difficulty, "
          "year, score, source, points, content_flags) "
          "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)");
      (void)d->bind_text(1, r.qid);
      (void)d->bind_text(2, c.keys[i]);
      (void)d->bind_text(3, r.raw);
      (void)d->bind_text(4, r.content_hash);
      bind_opt(*d, 5, r.p_value);
      bind_opt(*d, 6, r.difficulty);
      bind_opt(*d, 7, r.year);
      bind_opt(*d, 8, r.score);
      (void)d->bind_text(9, r.source);
      (void)d->bind_text(10, r.points);
      (void)d->bind_int(11, r.flags);
      (void)d->execute();
      // One statement writes two rows, one per hash scheme, with the question id bound once for
      // each.
      auto h = conn.prepare_cached(
          "INSERT OR REPLACE INTO docs_hashes(qid, scheme, value) VALUES (?1, ?2, ?3), (?4, ?5, "
          "?6)");
      (void)h->bind_text(1, r.qid);
      (void)h->bind_text(2, "byte_exact");
      (void)h->bind_text(3, r.content_hash);
      (void)h->bind_text(4, r.qid);
      (void)h->bind_text(5, "normalized");
      (void)h->bind_text(6, r.normalized_hash);
      (void)h->execute();
      auto f = conn.prepare_cached(
          "INSERT OR REPLACE INTO files(path, mtime, size, hash, tombstoned) "
          "VALUES (?1, ?2, ?3, ?4, 0)");
      (void)f->bind_text(1, c.keys[i]);
      (void)f->bind_int(2, r.mtime);
      (void)f->bind_int(3, r.size);
      (void)f->bind_text(4, r.file_hash);
      (void)f->execute();
      (void)conn.execute_batch("COMMIT");
    }
    state.PauseTiming();
    index.reset();
    root.reset();
    state.ResumeTiming();
  }
  state.counters["questions_per_s"] = benchmark::Counter(
      static_cast<double>(kQuestions) * state.iterations(), benchmark::Counter::kIsRate);
}

// Three fixed iterations give both benchmarks the same amount of work. Wall-clock time is used so
// that waiting for the disk counts too, which CPU time would leave out.
BENCHMARK(BM_ReindexFresh)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_BareInserts)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
