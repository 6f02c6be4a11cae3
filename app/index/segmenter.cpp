#include "app/index/segmenter.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>

#include "app/index/segmenter_internal.hpp"
#include "base/log.hpp"
#include "base/text.hpp"

namespace kovrin::app {
namespace internal {
namespace {

// Bump when the cut itself changes, so every index built by the older cut is rebuilt.
constexpr std::string_view kSegmenterName = "kovrin-jieba-search-hmm/1";

constexpr std::uint32_t kBlobFormat = 2;
constexpr std::size_t kHeaderSize = 88;
constexpr std::uint32_t kMaxCodePoint = 0x10FFFF;
constexpr double kNotAWord = std::numeric_limits<double>::infinity();
constexpr char32_t kHanFirst = 0x4E00;
constexpr char32_t kHanLast = 0x9FD5;
constexpr char32_t kRootTableSize = 0x10000;

enum State : std::uint8_t { kB = 0, kM = 1, kE = 2, kS = 3 };
// The two states that may precede each state.
constexpr std::array<std::array<std::uint8_t, 2>, 4> kPrev = {{
    {kE, kS},  // B
    {kM, kB},  // M
    {kB, kM},  // E
    {kS, kE},  // S
}};
// jieba breaks ties between equally probable states by the state's letter (B < E < M < S).
constexpr std::array<std::uint8_t, 4> kLetterRank = {0, 2, 1, 3};

bool is_han(char32_t c) noexcept { return c >= kHanFirst && c <= kHanLast; }
bool is_ascii_digit(char32_t c) noexcept { return c >= '0' && c <= '9'; }
bool is_ascii_alnum(char32_t c) noexcept {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
// The characters of the runs that go through the dictionary; everything else is cut into
// single characters (a "\r\n" pair stays one token).
bool is_word_char(char32_t c) noexcept {
  switch (c) {
    case '+':
    case '#':
    case '&':
    case '.':
    case '_':
    case '%':
    case '-':
      return true;
    default:
      return is_han(c) || is_ascii_alnum(c);
  }
}

// The bytes a long text is cut in at a time: the work of a cut (code points, their offsets,
// the ranges and the tokens) takes some thirty bytes per character, which for a question of a
// megabyte would be held on every indexing thread at once.
constexpr std::size_t kPieceBytes = std::size_t{16} << 10;

// Where the piece of `text` that starts at `start` ends: right after a character that ends a
// token whatever follows it (one outside the words and not a carriage return, which may pair
// with a line feed), the last one within kPieceBytes, else the first one past them, else at the
// end. Every piece boundary is then a token boundary of the whole text, and the pieces' tokens
// are the text's tokens in order. A byte below 0x80 is always a character of its own (no
// sequence of several bytes takes it in, not even a broken one), so such a byte is looked for
// first; only a piece without one is read character by character as the cut reads it.
std::size_t piece_end(std::string_view text, std::size_t start) {
  if (text.size() - start <= kPieceBytes) return text.size();
  for (std::size_t pos = start + kPieceBytes; pos > start; --pos) {
    const auto byte = static_cast<unsigned char>(text[pos - 1]);
    if (byte < 0x80 && byte != '\r' && !is_word_char(byte)) return pos;
  }
  std::size_t pos = start;
  std::size_t cut = start;
  while (pos < text.size()) {
    const auto byte = static_cast<unsigned char>(text[pos]);
    char32_t c = byte;
    if (byte < 0x80) {
      ++pos;
    } else {
      c = decode_utf8(text, pos);
    }
    if (c != '\r' && !is_word_char(c)) cut = pos;
    if (pos - start >= kPieceBytes && cut > start) return cut;
  }
  return text.size();
}

template <typename T>
T read_at(std::span<const unsigned char> blob, std::size_t offset) noexcept {
  T value;
  std::memcpy(&value, blob.data() + offset, sizeof(T));
  return value;
}

// The `count` values of T that the header places at the offset it keeps at `field`; empty
// when the section is misaligned or does not fit in the blob.
template <typename T>
std::optional<std::span<const T>> section(std::span<const unsigned char> blob, std::size_t field,
                                          std::uint64_t count) noexcept {
  const auto offset = read_at<std::uint64_t>(blob, field);
  if (offset < kHeaderSize || offset > blob.size() || offset % alignof(T) != 0 ||
      count > (blob.size() - offset) / sizeof(T)) {
    return std::nullopt;
  }
  // The blob holds these values in exactly this representation (gen_segmenter_data.py).
  return std::span<const T>(reinterpret_cast<const T*>(blob.data() + offset),
                            static_cast<std::size_t>(count));
}

}  // namespace

// The text being cut as code points, with the byte offset of each one (and of the end) in
// the source, and the scratch space of the cut. One per thread is reused by every cut, so
// cutting many short texts does not allocate each time.
struct Segmenter::Work {
  std::string_view source;
  std::vector<char32_t> cps;
  std::vector<std::size_t> offsets;
  std::vector<Range> ranges;
  std::vector<double> prob;
  std::vector<std::size_t> last;
  std::vector<std::array<std::uint8_t, 4>> back;
  std::vector<std::uint8_t> path;

  void load(std::string_view s) {
    source = s;
    cps.clear();
    offsets.clear();
    ranges.clear();
    std::size_t pos = 0;
    while (pos < s.size()) {
      offsets.push_back(pos);
      const auto byte = static_cast<unsigned char>(s[pos]);
      if (byte < 0x80) {
        cps.push_back(byte);
        ++pos;
      } else {
        cps.push_back(decode_utf8(s, pos));
      }
    }
    offsets.push_back(s.size());
  }
  std::string_view view(Range r) const {
    return source.substr(offsets[r.begin], offsets[r.end] - offsets[r.begin]);
  }
  // Hands back the memory of an unusually long text instead of keeping it for the thread.
  void trim() {
    constexpr std::size_t kKeep = std::size_t{1} << 16;
    if (cps.capacity() > kKeep || ranges.capacity() > kKeep || prob.capacity() > kKeep ||
        back.capacity() > kKeep) {
      *this = Work();
    }
  }
};

Segmenter::Work& Segmenter::thread_work() {
  thread_local Work work;
  return work;
}

std::expected<Segmenter, IndexError> Segmenter::from_blob(std::span<const unsigned char> blob,
                                                          Check check) {
  static_assert(std::endian::native == std::endian::little, "the blob is little-endian");
  static_assert(sizeof(Node) == 8 && sizeof(char32_t) == 4 && sizeof(std::array<double, 4>) == 32);
  const auto fail = [](const char* what) { return std::unexpected(std::string(what)); };
  if (blob.size() < kHeaderSize || std::memcmp(blob.data(), "KSEG", 4) != 0) {
    return fail("bad magic");
  }
  if (read_at<std::uint32_t>(blob, 4) != kBlobFormat) return fail("unknown format");
  if (reinterpret_cast<std::uintptr_t>(blob.data()) % 8 != 0) return fail("misaligned blob");
  const auto total = read_at<std::uint64_t>(blob, 8);
  const auto nodes = read_at<std::uint32_t>(blob, 16);
  const auto freqs = read_at<std::uint32_t>(blob, 20);
  const auto han = read_at<std::uint32_t>(blob, 24);
  if (total == 0 || nodes == 0 || nodes == UINT32_MAX || freqs == 0 ||
      han != kHanLast - kHanFirst + 1 || read_at<std::uint32_t>(blob, 28) != 0 ||
      read_at<std::uint64_t>(blob, 80) != blob.size()) {
    return fail("bad header");
  }
  const auto tree = section<Node>(blob, 32, std::uint64_t{nodes} + 1);
  const auto cps = section<char32_t>(blob, 40, nodes);
  const auto freq = section<std::uint64_t>(blob, 48, freqs);
  const auto root = section<std::uint32_t>(blob, 56, kRootTableSize);
  const auto hmm = section<double>(blob, 64, 20);
  const auto emit = section<std::array<double, 4>>(blob, 72, han);
  if (!tree || !cps || !freq || !root || !hmm || !emit) return fail("bad section bounds");
  if ((*tree)[0].first_child != 1 || (*tree)[nodes].first_child != nodes) {
    return fail("bad trie shape");
  }

  if (check == Check::kFull) {
    const auto& t = *tree;
    const auto& c = *cps;
    if (t[0].freq != 0 || t[nodes].freq != 0 || c[0] != 0) return fail("bad trie root");
    for (std::uint32_t i = 0; i < nodes; ++i) {
      // Children come after their parent and the ranges follow each other.
      if (t[i].first_child <= i || t[i + 1].first_child < t[i].first_child) {
        return fail("bad trie shape");
      }
      if (t[i].freq >= freqs) return fail("bad frequency index");
      // Siblings must be strictly ascending for the child search.
      for (std::uint32_t k = t[i].first_child; k < t[i + 1].first_child; ++k) {
        if (c[k] > kMaxCodePoint || (k > t[i].first_child && c[k] <= c[k - 1])) {
          return fail("bad trie code points");
        }
      }
    }
    const auto& f = *freq;
    if (f[0] != 0) return fail("bad frequencies");
    for (std::size_t k = 1; k < f.size(); ++k) {
      if (f[k] <= f[k - 1]) return fail("bad frequencies");
    }
    // The table must name exactly the root's children below U+10000.
    std::size_t listed = 0;
    for (char32_t cp = 0; cp < kRootTableSize; ++cp) {
      const std::uint32_t k = (*root)[cp];
      if (k == 0) continue;
      if (k >= t[1].first_child || c[k] != cp) return fail("bad root table");
      ++listed;
    }
    for (std::uint32_t k = t[0].first_child; k < t[1].first_child; ++k) {
      if (c[k] < kRootTableSize) --listed;
    }
    if (listed != 0) return fail("bad root table");
  }

  Segmenter s;
  s.nodes_ = *tree;
  s.cp_ = *cps;
  s.root_child_ = *root;
  s.emit_ = *emit;
  s.log_total_ = std::log(static_cast<double>(total));
  // The same arithmetic as jieba's log(freq) - log(total), so routes tie exactly as there.
  s.weights_.resize(freqs);
  s.weights_[0] = kNotAWord;
  for (std::size_t k = 1; k < freqs; ++k) {
    s.weights_[k] = std::log(static_cast<double>((*freq)[k])) - s.log_total_;
  }
  std::copy_n(hmm->begin(), 4, s.start_.begin());
  for (std::size_t a = 0; a < 4; ++a) std::copy_n(hmm->begin() + 4 + 4 * a, 4, s.trans_[a].begin());
  return s;
}

std::uint32_t Segmenter::child(std::uint32_t node, char32_t cp) const noexcept {
  if (node == 0 && cp < kRootTableSize) return root_child_[cp];
  const std::uint32_t b = nodes_[node].first_child;
  const std::uint32_t e = nodes_[node + 1].first_child;
  const char32_t* first = cp_.data() + b;
  const char32_t* last = cp_.data() + e;
  const char32_t* it =
      (e - b <= 8) ? std::find(first, last, cp) : std::lower_bound(first, last, cp);
  return (it != last && *it == cp) ? static_cast<std::uint32_t>(it - cp_.data()) : 0;
}

std::uint32_t Segmenter::find(const char32_t* cps, std::size_t n) const noexcept {
  std::uint32_t node = 0;
  for (std::size_t i = 0; i < n; ++i) {
    node = child(node, cps[i]);
    if (node == 0) return 0;
  }
  return node;
}

bool Segmenter::is_word(const char32_t* cps, std::size_t n) const noexcept {
  const std::uint32_t node = find(cps, n);
  return node != 0 && nodes_[node].freq != 0;
}

void Segmenter::cut_ranges(Work& work) const {
  const auto& cps = work.cps;
  auto& out = work.ranges;
  const std::size_t n = cps.size();
  std::size_t i = 0;
  while (i < n) {
    if (is_word_char(cps[i])) {
      std::size_t j = i + 1;
      while (j < n && is_word_char(cps[j])) ++j;
      cut_dag(work, i, j);
      i = j;
    } else if (cps[i] == '\r' && i + 1 < n && cps[i + 1] == '\n') {
      out.push_back({i, i + 2});
      i += 2;
    } else {
      out.push_back({i, i + 1});
      ++i;
    }
  }
}

// The most probable route through the dictionary words of [begin, end), found from the
// right; runs of single characters on it go to the HMM unless the run is a word itself.
void Segmenter::cut_dag(Work& work, std::size_t begin, std::size_t end) const {
  const char32_t* cps = work.cps.data() + begin;
  const std::size_t n = end - begin;
  auto& prob = work.prob;
  auto& last = work.last;
  prob.resize(n + 1);
  last.resize(n);
  prob[n] = 0;
  for (std::size_t idx = n; idx-- > 0;) {
    double best = 0;
    std::size_t best_last = idx;
    bool found = false;
    std::uint32_t node = 0;
    for (std::size_t i = idx; i < n; ++i) {
      node = child(node, cps[i]);
      if (node == 0) break;
      const double w = weight(node);
      if (w == kNotAWord) continue;
      const double p = w + prob[i + 1];
      // On equal probability the longer word wins, as in jieba.
      if (!found || p >= best) {
        best = p;
        best_last = i;
        found = true;
      }
    }
    if (!found) best = (0.0 - log_total_) + prob[idx + 1];
    prob[idx] = best;
    last[idx] = best_last;
  }

  auto& out = work.ranges;
  const auto flush = [&](std::size_t a, std::size_t b) {
    if (b - a == 1) {
      out.push_back({begin + a, begin + b});
    } else if (!is_word(cps + a, b - a)) {
      cut_unknown(work, begin + a, begin + b);
    } else {
      for (std::size_t k = a; k < b; ++k) out.push_back({begin + k, begin + k + 1});
    }
  };
  std::size_t x = 0;
  std::size_t run = 0;
  bool in_run = false;
  while (x < n) {
    const std::size_t y = last[x] + 1;
    if (y - x == 1) {
      if (!in_run) run = x;
      in_run = true;
    } else {
      if (in_run) flush(run, x);
      in_run = false;
      out.push_back({begin + x, begin + y});
    }
    x = y;
  }
  if (in_run) flush(run, n);
}

// A run outside the dictionary: Han stretches through the HMM; in the rest, each stretch of
// ASCII letters and digits (with an optional ".digits" and "%") is a token, and the
// characters between such stretches stay together.
void Segmenter::cut_unknown(Work& work, std::size_t begin, std::size_t end) const {
  const auto& cps = work.cps;
  auto& out = work.ranges;
  std::size_t i = begin;
  while (i < end) {
    std::size_t j = i;
    if (is_han(cps[i])) {
      while (j < end && is_han(cps[j])) ++j;
      cut_hmm(work, i, j);
      i = j;
      continue;
    }
    while (j < end && !is_han(cps[j])) ++j;
    std::size_t pending = i;
    std::size_t p = i;
    while (p < j) {
      if (!is_ascii_alnum(cps[p])) {
        ++p;
        continue;
      }
      std::size_t m = p;
      while (m < j && is_ascii_alnum(cps[m])) ++m;
      if (m + 1 < j && cps[m] == '.' && is_ascii_digit(cps[m + 1])) {
        m += 2;
        while (m < j && is_ascii_digit(cps[m])) ++m;
      }
      if (m < j && cps[m] == '%') ++m;
      if (pending < p) out.push_back({pending, p});
      out.push_back({p, m});
      p = m;
      pending = m;
    }
    if (pending < j) out.push_back({pending, j});
    i = j;
  }
}

// Viterbi over the states B, M, E, S of the Han characters [begin, end).
void Segmenter::cut_hmm(Work& work, std::size_t begin, std::size_t end) const {
  const char32_t* obs = work.cps.data() + begin;
  const std::size_t n = end - begin;
  auto& back = work.back;
  back.resize(n);
  std::array<double, 4> v{};
  const auto& e0 = emit_[obs[0] - kHanFirst];
  for (std::size_t s = 0; s < 4; ++s) v[s] = start_[s] + e0[s];
  for (std::size_t t = 1; t < n; ++t) {
    const auto& em = emit_[obs[t] - kHanFirst];
    std::array<double, 4> next{};
    for (std::uint8_t y = 0; y < 4; ++y) {
      const std::uint8_t a = kPrev[y][0];
      const std::uint8_t b = kPrev[y][1];
      const double pa = v[a] + trans_[a][y] + em[y];
      const double pb = v[b] + trans_[b][y] + em[y];
      const bool take_b = pb > pa || (pb == pa && kLetterRank[b] > kLetterRank[a]);
      next[y] = take_b ? pb : pa;
      back[t][y] = take_b ? b : a;
    }
    v = next;
  }
  auto& path = work.path;
  path.resize(n);
  path[n - 1] = v[kS] >= v[kE] ? kS : kE;
  for (std::size_t t = n - 1; t > 0; --t) path[t - 1] = back[t][path[t]];

  // The path ends in E or S, so every character is part of an emitted token.
  auto& out = work.ranges;
  std::size_t word_begin = 0;
  for (std::size_t i = 0; i < n; ++i) {
    switch (path[i]) {
      case kB:
        word_begin = i;
        break;
      case kE:
        out.push_back({begin + word_begin, begin + i + 1});
        break;
      case kS:
        out.push_back({begin + i, begin + i + 1});
        break;
      default:
        break;
    }
  }
}

std::vector<std::string_view> Segmenter::cut(std::string_view s) const {
  Work& work = thread_work();
  work.load(s);
  cut_ranges(work);
  std::vector<std::string_view> out;
  out.reserve(work.ranges.size());
  for (Range r : work.ranges) out.push_back(work.view(r));
  work.trim();
  return out;
}

std::vector<std::string_view> Segmenter::cut_for_search(std::string_view s) const {
  std::vector<std::string_view> out;
  cut_for_search(s, out);
  return out;
}

void Segmenter::cut_for_search(std::string_view s, std::vector<std::string_view>& out) const {
  out.clear();
  Work& work = thread_work();
  work.load(s);
  cut_ranges(work);
  const Work& text = work;
  const char32_t* cps = text.cps.data();
  for (Range r : text.ranges) {
    const std::size_t len = r.end - r.begin;
    if (len > 2) {
      for (std::size_t i = r.begin; i + 2 <= r.end; ++i) {
        if (is_word(cps + i, 2)) out.push_back(text.view({i, i + 2}));
      }
    }
    if (len > 3) {
      for (std::size_t i = r.begin; i + 3 <= r.end; ++i) {
        if (is_word(cps + i, 3)) out.push_back(text.view({i, i + 3}));
      }
    }
    out.push_back(text.view(r));
  }
  work.trim();
}

const Segmenter& SegmenterCell::get() {
  std::call_once(once_, [this] {
    // The blob compiled in was checked in full by the tests of this build; here only its
    // header, so loading costs next to nothing.
    auto loaded = Segmenter::from_blob(segmenter_blob(), Segmenter::Check::kHeader);
    if (!loaded) {
      log_error("kovrin::app::segmenter", "built-in word segmenter data is damaged",
                {{"error", loaded.error().message}});
      std::abort();
    }
    segmenter_.emplace(std::move(*loaded));
    loads_.fetch_add(1);
  });
  return *segmenter_;
}

SegmenterCell& process_segmenter() {
  static auto* cell = new SegmenterCell();
  return *cell;
}

}  // namespace internal

std::string_view tokenizer_dict_version() noexcept {
  static const std::string text =
      std::string(internal::kSegmenterName) + " " + std::string(internal::segmenter_data_version());
  return text;
}

std::vector<std::string_view> cut_for_search(std::string_view text) {
  return internal::process_segmenter().get().cut_for_search(text);
}

std::string tokenize_for_index(std::string_view text) {
  thread_local std::vector<std::string_view> tokens;
  const internal::Segmenter& segmenter = internal::process_segmenter().get();
  std::string out;
  out.reserve(text.size());
  bool first = true;
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = internal::piece_end(text, start);
    segmenter.cut_for_search(text.substr(start, end - start), tokens);
    for (std::string_view token : tokens) {
      if (!first) out.push_back(' ');
      first = false;
      out.append(token);
    }
    start = end;
  }
  if (tokens.capacity() > (std::size_t{1} << 16)) tokens = {};
  return out;
}

std::string segment_for_search(std::string_view text) { return tokenize_for_index(text); }

void warm_word_segmenter() noexcept { internal::process_segmenter().get(); }

}  // namespace kovrin::app
