#include "app/index/segmenter.hpp"

#include <zstd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

#include "app/index/segmenter_internal.hpp"
#include "base/log.hpp"
#include "base/text.hpp"

namespace kovrin::app {
namespace internal {
namespace {

// Bump when the cut itself changes, so every index built by the older cut is rebuilt.
constexpr std::string_view kSegmenterName = "kovrin-jieba-search-hmm/1";

constexpr std::uint32_t kBlobFormat = 1;
constexpr std::size_t kMaxPayload = std::size_t{256} << 20;
constexpr double kNotAWord = std::numeric_limits<double>::infinity();
// jieba's stand-in for the log-probability of an unseen emission.
constexpr double kMinFloat = -3.14e100;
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

struct Reader {
  const unsigned char* p;
  const unsigned char* end;
  bool ok = true;

  bool take(std::size_t n, const unsigned char*& at) {
    if (!ok || static_cast<std::size_t>(end - p) < n) {
      ok = false;
      return false;
    }
    at = p;
    p += n;
    return true;
  }
  std::uint64_t varint() {
    std::uint64_t value = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      const unsigned char* at = nullptr;
      if (!take(1, at)) return 0;
      value |= std::uint64_t{*at & 0x7Fu} << shift;
      if ((*at & 0x80u) == 0) return value;
    }
    ok = false;
    return 0;
  }
  template <typename T>
  T fixed() {
    T value{};
    const unsigned char* at = nullptr;
    if (take(sizeof(T), at)) std::memcpy(&value, at, sizeof(T));
    return value;
  }
};

}  // namespace

// A text as code points, with the byte offset of each one (and of the end) in the source.
struct Segmenter::Text {
  std::string_view source;
  std::vector<char32_t> cps;
  std::vector<std::size_t> offsets;

  explicit Text(std::string_view s) : source(s) {
    cps.reserve(s.size());
    offsets.reserve(s.size() + 1);
    std::size_t pos = 0;
    while (pos < s.size()) {
      offsets.push_back(pos);
      cps.push_back(decode_utf8(s, pos));
    }
    offsets.push_back(s.size());
  }
  std::string_view view(Range r) const {
    return source.substr(offsets[r.begin], offsets[r.end] - offsets[r.begin]);
  }
};

std::expected<Segmenter, std::string> Segmenter::from_blob(std::span<const unsigned char> blob) {
  const unsigned long long size = ZSTD_getFrameContentSize(blob.data(), blob.size());
  if (size == ZSTD_CONTENTSIZE_ERROR || size == ZSTD_CONTENTSIZE_UNKNOWN || size > kMaxPayload) {
    return std::unexpected(std::string("not a zstd frame of known size"));
  }
  std::vector<unsigned char> payload(static_cast<std::size_t>(size));
  const std::size_t got = ZSTD_decompress(payload.data(), payload.size(), blob.data(), blob.size());
  if (ZSTD_isError(got)) return std::unexpected(std::string(ZSTD_getErrorName(got)));
  if (got != payload.size()) return std::unexpected(std::string("short zstd frame"));

  Reader in{payload.data(), payload.data() + payload.size()};
  const unsigned char* magic = nullptr;
  if (!in.take(4, magic) || std::memcmp(magic, "KSEG", 4) != 0) {
    return std::unexpected(std::string("bad magic"));
  }
  if (in.fixed<std::uint32_t>() != kBlobFormat)
    return std::unexpected(std::string("unknown format"));
  const auto total = in.fixed<std::uint64_t>();
  const auto nodes = in.fixed<std::uint32_t>();
  // Every node takes at least one byte of child count, code point and frequency.
  if (!in.ok || total == 0 || nodes == 0 || nodes > payload.size()) {
    return std::unexpected(std::string("bad header"));
  }

  Segmenter s;
  s.log_total_ = std::log(static_cast<double>(total));
  s.first_child_.resize(std::size_t{nodes} + 1);
  s.first_child_[0] = 1;
  for (std::uint32_t i = 0; i < nodes; ++i) {
    const std::uint64_t count = in.varint();
    if (!in.ok || count > nodes - s.first_child_[i]) {
      return std::unexpected(std::string("bad trie shape"));
    }
    s.first_child_[i + 1] = s.first_child_[i] + static_cast<std::uint32_t>(count);
  }
  if (s.first_child_[nodes] != nodes) return std::unexpected(std::string("bad trie shape"));

  s.cp_.assign(nodes, 0);
  for (std::uint32_t i = 0; i < nodes; ++i) {
    std::uint64_t cp = 0;
    for (std::uint32_t c = s.first_child_[i]; c < s.first_child_[i + 1]; ++c) {
      const std::uint64_t delta = in.varint();
      cp += delta;
      // Siblings must be strictly ascending for the child search.
      if (!in.ok || cp > 0x10FFFF || (delta == 0 && c != s.first_child_[i])) {
        return std::unexpected(std::string("bad trie code points"));
      }
      s.cp_[c] = static_cast<char32_t>(cp);
    }
  }

  s.weight_.assign(nodes, kNotAWord);
  for (std::uint32_t i = 1; i < nodes; ++i) {
    const std::uint64_t freq = in.varint();
    // The same arithmetic as jieba's log(freq) - log(total), so routes tie exactly as there.
    if (freq > 0) s.weight_[i] = std::log(static_cast<double>(freq)) - s.log_total_;
  }
  if (!in.ok) return std::unexpected(std::string("truncated frequencies"));

  s.root_child_.assign(kRootTableSize, 0);
  for (std::uint32_t c = s.first_child_[0]; c < s.first_child_[1]; ++c) {
    if (s.cp_[c] < kRootTableSize) s.root_child_[s.cp_[c]] = c;
  }

  for (auto& p : s.start_) p = in.fixed<double>();
  for (auto& row : s.trans_) {
    for (auto& p : row) p = in.fixed<double>();
  }
  std::array<double, 4> unseen;
  unseen.fill(kMinFloat);
  s.emit_.assign(kHanLast - kHanFirst + 1, unseen);
  for (std::size_t state = 0; state < 4; ++state) {
    const auto n = in.fixed<std::uint32_t>();
    if (!in.ok || n > payload.size()) return std::unexpected(std::string("bad emission table"));
    std::vector<char32_t> cps(n);
    std::uint64_t cp = 0;
    for (auto& c : cps) {
      cp += in.varint();
      if (cp > 0x10FFFF) return std::unexpected(std::string("bad emission table"));
      c = static_cast<char32_t>(cp);
    }
    for (char32_t c : cps) {
      const double p = in.fixed<double>();
      // The HMM only ever sees Han characters; other entries can never be looked up.
      if (is_han(c)) s.emit_[c - kHanFirst][state] = p;
    }
  }
  if (!in.ok || in.p != in.end) return std::unexpected(std::string("bad HMM tables"));
  return s;
}

std::uint32_t Segmenter::child(std::uint32_t node, char32_t cp) const noexcept {
  if (node == 0 && cp < kRootTableSize) return root_child_[cp];
  const std::uint32_t b = first_child_[node];
  const std::uint32_t e = first_child_[node + 1];
  const auto* first = cp_.data() + b;
  const auto* last = cp_.data() + e;
  const auto* it = (e - b <= 8) ? std::find(first, last, cp) : std::lower_bound(first, last, cp);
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
  return node != 0 && weight_[node] != kNotAWord;
}

void Segmenter::cut_ranges(const Text& text, std::vector<Range>& out) const {
  const auto& cps = text.cps;
  const std::size_t n = cps.size();
  std::size_t i = 0;
  while (i < n) {
    if (is_word_char(cps[i])) {
      std::size_t j = i + 1;
      while (j < n && is_word_char(cps[j])) ++j;
      cut_dag(text, i, j, out);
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
void Segmenter::cut_dag(const Text& text, std::size_t begin, std::size_t end,
                        std::vector<Range>& out) const {
  const char32_t* cps = text.cps.data() + begin;
  const std::size_t n = end - begin;
  std::vector<double> prob(n + 1);
  std::vector<std::size_t> last(n);
  prob[n] = 0;
  for (std::size_t idx = n; idx-- > 0;) {
    double best = 0;
    std::size_t best_last = idx;
    bool found = false;
    std::uint32_t node = 0;
    for (std::size_t i = idx; i < n; ++i) {
      node = child(node, cps[i]);
      if (node == 0) break;
      if (weight_[node] == kNotAWord) continue;
      const double p = weight_[node] + prob[i + 1];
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

  const auto flush = [&](std::size_t a, std::size_t b) {
    if (b - a == 1) {
      out.push_back({begin + a, begin + b});
    } else if (!is_word(cps + a, b - a)) {
      cut_unknown(text, begin + a, begin + b, out);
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
void Segmenter::cut_unknown(const Text& text, std::size_t begin, std::size_t end,
                            std::vector<Range>& out) const {
  const auto& cps = text.cps;
  std::size_t i = begin;
  while (i < end) {
    std::size_t j = i;
    if (is_han(cps[i])) {
      while (j < end && is_han(cps[j])) ++j;
      cut_hmm(text, i, j, out);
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
void Segmenter::cut_hmm(const Text& text, std::size_t begin, std::size_t end,
                        std::vector<Range>& out) const {
  const char32_t* obs = text.cps.data() + begin;
  const std::size_t n = end - begin;
  std::vector<std::array<std::uint8_t, 4>> back(n);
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
  std::vector<std::uint8_t> path(n);
  path[n - 1] = v[kS] >= v[kE] ? kS : kE;
  for (std::size_t t = n - 1; t > 0; --t) path[t - 1] = back[t][path[t]];

  // The path ends in E or S, so every character is part of an emitted token.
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
  const Text text(s);
  std::vector<Range> ranges;
  cut_ranges(text, ranges);
  std::vector<std::string_view> out;
  out.reserve(ranges.size());
  for (Range r : ranges) out.push_back(text.view(r));
  return out;
}

std::vector<std::string_view> Segmenter::cut_for_search(std::string_view s) const {
  const Text text(s);
  std::vector<Range> ranges;
  cut_ranges(text, ranges);
  std::vector<std::string_view> out;
  out.reserve(ranges.size() * 2);
  const char32_t* cps = text.cps.data();
  for (Range r : ranges) {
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
  return out;
}

const Segmenter& SegmenterCell::get() {
  std::call_once(once_, [this] {
    auto loaded = Segmenter::from_blob(segmenter_blob());
    if (!loaded) {
      log_error("kovrin::app::segmenter", "built-in word segmenter data is damaged",
                {{"error", loaded.error()}});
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
  const auto tokens = cut_for_search(text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out.append(tokens[i]);
  }
  return out;
}

std::string segment_for_search(std::string_view text) { return tokenize_for_index(text); }

void warm_word_segmenter() noexcept { internal::process_segmenter().get(); }

}  // namespace kovrin::app
