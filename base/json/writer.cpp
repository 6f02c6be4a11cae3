/*
 * Turns values into JSON text appended to the caller's string. The calls that write a value or a
 * key first go through `before_value`, which uses the level stack and `after_key_` to decide on a
 * comma and a line break. Floats pass through `append_shortest`, which finds the digits, and
 * `lay_out`, which places the point or exponent. Errors do not stop the writer: `fail` stores the
 * first one, later calls go on, and `finish` reports it at the end.
 */
#include "base/json/writer.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "base/text.hpp"

namespace kovrin::json {
namespace {

// Lays out shortest digits `digits` (no leading zeros) times 10^(kk - length) the way the
// reader's peers print floats: plain decimals for moderate magnitudes (up to `max_kk`
// integer digits, down to `min_kk` leading zeros after the point), exponent form otherwise.
void lay_out(std::string& out, std::string_view digits, int kk, int max_kk, int min_kk) {
  // `kk` is the position of the decimal point counted from the first digit, and `k` is the number
  // of zeros needed to reach it. Digits "1" with kk 16 give k 15, so 1e15 is written as 1, fifteen
  // zeros and ".0".
  const int length = static_cast<int>(digits.size());
  const int k = kk - length;
  if (k >= 0 && kk <= max_kk) {
    out.append(digits);
    out.append(static_cast<std::size_t>(k), '0');
    out.append(".0");
  } else if (kk > 0 && kk <= max_kk) {
    // The point falls inside the digits: "123456" with kk 3 gives 123.456.
    out.append(digits.substr(0, static_cast<std::size_t>(kk)));
    out.push_back('.');
    out.append(digits.substr(static_cast<std::size_t>(kk)));
  } else if (kk > min_kk && kk <= 0) {
    // Digits "123" with kk -3 give 0.000123. `min_kk` itself is excluded, so with -5 the smallest
    // plain form has four zeros after the point, as in 0.00001.
    out.append("0.");
    out.append(static_cast<std::size_t>(-kk), '0');
    out.append(digits);
  } else {
    // One digit goes before the point, so the exponent is kk - 1: "15" with kk -6 gives 1.5e-7.
    out.push_back(digits[0]);
    if (length > 1) {
      out.push_back('.');
      out.append(digits.substr(1));
    }
    out.push_back('e');
    out.append(std::to_string(kk - 1));
  }
}

template <class F>
void append_shortest(std::string& out, F v, int max_kk, int min_kk) {
  if (std::isnan(v)) {
    out.append("NaN");
    return;
  }
  if (std::isinf(v)) {
    out.append(v < 0 ? "-inf" : "inf");
    return;
  }
  // signbit also sees the sign of -0.0, which `v < 0` would miss. The digits are later taken from
  // fabs(v), so the minus is not written twice.
  if (std::signbit(v)) out.push_back('-');
  if (v == 0) {
    out.append("0.0");
    return;
  }
  // Scientific shortest round-trip form: d[.ddd]e±XX.
  char buf[64];
  // Without a precision, to_chars yields the fewest digits that read back as the same F. Keeping
  // the type F matters: 0.1f gives "1", while the same value widened to double would need many
  // more digits.
  const auto res =
      std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  const std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  int exp10 = 0;
  // from_chars accepts a leading minus but not a plus, so a plus is stepped over.
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp10);
  // Scientific form has one digit before the point, hence the + 1: 1.23e+02 becomes digits "123"
  // with kk 3.
  lay_out(out, digits, exp10 + 1, max_kk, min_kk);
}

const char kHex[] = "0123456789abcdef";

std::string non_finite_message(double d) {
  std::string s = "float must be finite (got ";
  append_float(s, d);
  s.push_back(')');
  return s;
}

}  // namespace

// The limits differ by type: a double turns to exponent form at 1e16 and at 1e-6, a float at 1e13
// and at 1e-7.
void append_float(std::string& out, double d) { append_shortest(out, d, 16, -5); }
void append_float(std::string& out, float f) { append_shortest(out, f, 13, -6); }

std::string format_float(double d) {
  std::string s;
  append_float(s, d);
  return s;
}

void append_quoted(std::string& out, std::string_view s) {
  out.push_back('"');
  std::size_t i = 0;
  std::size_t run = 0;  // start of the bytes not yet copied
  while (i < s.size()) {
    // Unsigned, because with a signed char the bytes from 0x80 up would be negative and fail the
    // range tests below.
    const auto b = static_cast<unsigned char>(s[i]);
    if (b >= 0x80) {
      const std::size_t before = i;
      const char32_t cp = decode_utf8(s, i);
      // `decode_utf8` moves `i` past what it read. A genuine U+FFFD takes three bytes, so a
      // one-byte step with that result marks an invalid byte, which is replaced. Valid sequences
      // stay in the pending run and are copied with it.
      if (cp == 0xFFFD && i - before == 1) {
        out.append(s.substr(run, before - run));
        out.append("\xEF\xBF\xBD");
        run = i;
      }
      continue;
    }
    if (b >= 0x20 && b != '"' && b != '\\') {
      ++i;
      continue;
    }
    out.append(s.substr(run, i - run));
    switch (b) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      default:
        out.append("\\u00");
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0xF]);
    }
    ++i;
    run = i;
  }
  out.append(s.substr(run));
  out.push_back('"');
}

void Writer::newline_indent() {
  out_.push_back('\n');
  out_.append(levels_.size() * 2, ' ');
}

void Writer::before_value() {
  // `key` has already written the separator for this member, so its value needs none. The flag is
  // cleared so that the next key gets its comma.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (levels_.empty()) return;
  Level& top = levels_.back();
  if (!top.empty) out_.push_back(',');
  top.empty = false;
  if (layout_ == Layout::pretty) newline_indent();
}

void Writer::begin_object() {
  // Must run before the push, since the comma and the indentation belong to the enclosing level.
  before_value();
  out_.push_back('{');
  levels_.push_back({true, true});
}

void Writer::end_object() { close(true); }

void Writer::begin_array() {
  before_value();
  out_.push_back('[');
  levels_.push_back({false, true});
}

void Writer::end_array() { close(false); }

void Writer::close(bool object) {
  // A caller's unbalanced calls are its fault, but must not run off the level stack.
  if (levels_.empty() || levels_.back().object != object) {
    fail(object ? "end of an object that was not begun" : "end of an array that was not begun");
    return;
  }
  const bool empty = levels_.back().empty;
  // Popping before the indentation lines the closing bracket up with the line that opened the
  // container. An empty container gets no line break and stays `[]` or `{}`.
  levels_.pop_back();
  if (!empty && layout_ == Layout::pretty) newline_indent();
  out_.push_back(object ? '}' : ']');
}

void Writer::key(std::string_view k) {
  before_value();
  append_quoted(out_, k);
  out_.append(layout_ == Layout::pretty ? ": " : ":");
  after_key_ = true;
}

void Writer::null() {
  before_value();
  out_.append("null");
}

void Writer::boolean(bool b) {
  before_value();
  out_.append(b ? "true" : "false");
}

void Writer::integer(std::int64_t i) {
  before_value();
  out_.append(std::to_string(i));
}

void Writer::unsigned_integer(std::uint64_t u) {
  before_value();
  out_.append(std::to_string(u));
}

void Writer::number(double d) {
  // Tested before `before_value`, so a refused number leaves no stray comma in an array.
  if (!std::isfinite(d)) {
    fail(non_finite_message(d));
    return;
  }
  before_value();
  append_float(out_, d);
}

void Writer::number(float f) {
  if (!std::isfinite(f)) {
    fail(non_finite_message(f));
    return;
  }
  before_value();
  append_float(out_, f);
}

void Writer::string(std::string_view s) {
  before_value();
  append_quoted(out_, s);
}

void Writer::value(const Value& v) {
  switch (v.kind()) {
    case ValueKind::null:
      null();
      return;
    case ValueKind::boolean:
      boolean(v.as_bool());
      return;
    case ValueKind::integer:
      integer(v.as_int());
      return;
    case ValueKind::unsigned_integer:
      unsigned_integer(v.as_uint());
      return;
    case ValueKind::floating:
      number(v.as_double());
      return;
    case ValueKind::string:
      string(v.as_string());
      return;
    case ValueKind::array:
      begin_array();
      for (const Value& e : v.as_array()) value(e);
      end_array();
      return;
    case ValueKind::object:
      begin_object();
      for (const Member& m : v.as_object()) {
        key(m.key);
        value(m.value);
      }
      end_object();
      return;
  }
}

void Writer::fail(std::string message) {
  // An empty `error_` means success, so a message must not be empty to count as an error.
  if (error_.empty()) error_ = std::move(message);
}

std::expected<void, WriteError> Writer::finish() const {
  if (!error_.empty()) return std::unexpected(WriteError{error_});
  return {};
}

std::expected<std::string, WriteError> to_text(const Value& v, Layout layout) {
  std::string out;
  Writer w(out, layout);
  w.value(v);
  if (auto done = w.finish(); !done) return std::unexpected(done.error());
  return out;
}

void write_sorted(Writer& w, const Value& v) {
  switch (v.kind()) {
    case ValueKind::object: {
      // Sorting pointers leaves `v` untouched and copies no subtrees.
      std::vector<const Member*> members;
      members.reserve(v.as_object().size());
      for (const auto& m : v.as_object()) members.push_back(&m);
      // Stability keeps members with equal keys in their original order, which the duplicate test
      // below relies on. std::string compares chars as unsigned bytes, so "B" sorts before "a".
      std::stable_sort(members.begin(), members.end(),
                       [](const Member* a, const Member* b) { return a->key < b->key; });
      w.begin_object();
      for (std::size_t i = 0; i < members.size(); ++i) {
        // Skips a member when the next has the same key, so the last one wins: a:1, a:2 writes
        // a:2.
        if (i + 1 < members.size() && members[i + 1]->key == members[i]->key) continue;
        w.key(members[i]->key);
        write_sorted(w, members[i]->value);
      }
      w.end_object();
      return;
    }
    case ValueKind::array:
      w.begin_array();
      for (const auto& e : v.as_array()) write_sorted(w, e);
      w.end_array();
      return;
    default:
      w.value(v);
  }
}

std::expected<std::string, WriteError> to_sorted_text(const Value& v) {
  std::string out;
  Writer w(out);
  write_sorted(w, v);
  if (auto done = w.finish(); !done) return std::unexpected(done.error());
  return out;
}

}  // namespace kovrin::json
