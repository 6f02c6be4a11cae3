/*
 * Turns JSON text into a Value in one forward pass, without a separate token stage. `parse` runs
 * parse_any, which calls itself for nested arrays and objects, and then `end`, which refuses
 * anything but white space after the value. The steps share the cursor `i_`, from which error
 * positions are computed, and the count of nesting levels left. Failures come back as
 * `std::expected` values, and the first one wins over those met while closing the enclosing
 * brackets. ignore_value walks over a value with a loop instead of recursion and builds nothing.
 */
#include "base/json/reader.hpp"

#include <charconv>
#include <limits>
#include <unordered_map>

#include "base/json/internal.hpp"
#include "base/text.hpp"

namespace kovrin::json {
namespace internal {
namespace {

bool is_digit(int c) noexcept { return c >= '0' && c <= '9'; }

// Gives -1 for a byte that is no hex digit; decode_hex_escape notices it by the sign.
int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decimal magnitude of a number literal whose conversion was out of range: positive means
// it overflowed, otherwise it underflowed to zero.
long long decimal_magnitude(std::string_view lexeme) {
  // The result is the number of digits before the decimal point once the exponent is applied:
  // 1e400 gives 1 + 400 = 401, 1e-400 gives 1 - 400 = -399, and 0.001e5 gives 5 - 2 = 3.
  // lex_number uses only its sign. The syntax was checked before, so nothing is validated here.
  std::size_t i = 0;
  if (i < lexeme.size() && lexeme[i] == '-') ++i;
  long long int_digits = 0;
  bool leading = true;
  for (; i < lexeme.size() && is_digit(lexeme[i]); ++i) {
    if (leading && lexeme[i] == '0') continue;
    leading = false;
    ++int_digits;
  }
  long long frac_zeros = 0;
  if (i < lexeme.size() && lexeme[i] == '.') {
    ++i;
    // Zeros after the point shift the magnitude only when the integer part is 0; in 1.001 they are
    // ordinary digits.
    bool counting = int_digits == 0;
    for (; i < lexeme.size() && is_digit(lexeme[i]); ++i) {
      if (counting && lexeme[i] == '0') {
        ++frac_zeros;
      } else {
        counting = false;
      }
    }
  }
  long long exp = 0;
  if (i < lexeme.size() && (lexeme[i] == 'e' || lexeme[i] == 'E')) {
    ++i;
    bool negative = false;
    if (i < lexeme.size() && (lexeme[i] == '+' || lexeme[i] == '-')) negative = lexeme[i++] == '-';
    for (; i < lexeme.size(); ++i) {
      // Stops growing at a billion or more, so an exponent with thousands of digits cannot
      // overflow `exp`; 9,999,999,999 is the most it can reach.
      if (exp < 1'000'000'000) exp = exp * 10 + (lexeme[i] - '0');
    }
    if (negative) exp = -exp;
  }
  return int_digits > 0 ? int_digits + exp : exp - frac_zeros;
}

}  // namespace

int TextReader::skip_ws() noexcept {
  while (i_ < s_.size()) {
    const char c = s_[i_];
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') break;
    ++i_;
  }
  return peek();
}

Error TextReader::at(std::size_t index, std::string_view message) const {
  Error e{std::string(message), 1, 0};
  for (std::size_t k = 0; k < index; ++k) {
    if (s_[k] == '\n') {
      ++e.line;
      e.column = 0;
    } else {
      ++e.column;
    }
  }
  return e;
}

Error TextReader::error(std::string_view message) const { return at(i_, message); }

Error TextReader::peek_error(std::string_view message) const {
  // Counts the peeked byte in, so a wrong first byte is at column 1 and not 0. At the end of the
  // text there is no such byte, and the clamp keeps `at` from reading past the end.
  return at(std::min(s_.size(), i_ + 1), message);
}

void TextReader::fix(Error& e) const {
  // A position set deeper in the nesting is the exact one. Enclosing levels call this again on the
  // way out and must not overwrite it.
  if (e.has_position()) return;
  const Error positioned = at(i_, "");
  e.line = positioned.line;
  e.column = positioned.column;
}

Status TextReader::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    const int c = next();
    if (c < 0) return std::unexpected(error(kEofWhileParsingValue));
    // The wrong byte is already eaten here, so the column includes it: "nuL" fails at column 3.
    if (c != static_cast<unsigned char>(expected)) {
      return std::unexpected(error(kExpectedSomeIdent));
    }
  }
  return {};
}

std::expected<std::uint16_t, Error> TextReader::decode_hex_escape() {
  // Fewer than four bytes left counts as the end of the input, even if a closing quote is among
  // them, and the cursor moves there so that the error does too. The subtraction is unsigned and
  // relies on `i_` not being beyond the text.
  if (s_.size() - i_ < 4) {
    i_ = s_.size();
    return std::unexpected(error(kEofWhileParsingString));
  }
  int n = 0;
  bool ok = true;
  for (int k = 0; k < 4; ++k) {
    const int h = hex_value(s_[i_ + static_cast<std::size_t>(k)]);
    // A bad digit only clears the flag. The four bytes are eaten as a unit before the error is
    // made, so it points after the last of them, whichever was wrong.
    ok = ok && h >= 0;
    n = (n << 4) | (h & 0xF);
  }
  i_ += 4;
  if (!ok) return std::unexpected(error(kInvalidEscape));
  return static_cast<std::uint16_t>(n);
}

Status TextReader::parse_unicode_escape(std::string& out) {
  auto first = decode_hex_escape();
  if (!first) return std::unexpected(std::move(first.error()));
  const std::uint16_t n = *first;
  if (n >= 0xDC00 && n <= 0xDFFF) return std::unexpected(error(kLoneLeadingSurrogate));
  if (n < 0xD800 || n > 0xDBFF) {
    append_utf8(out, n);
    return {};
  }
  // A leading surrogate must be followed at once by an escaped trailing one.
  for (char expected : {'\\', 'u'}) {
    const int c = peek();
    if (c < 0) return std::unexpected(error(kEofWhileParsingString));
    eat();
    if (c != expected) return std::unexpected(error(kUnexpectedEndOfHexEscape));
  }
  auto second = decode_hex_escape();
  if (!second) return std::unexpected(std::move(second.error()));
  const std::uint16_t n2 = *second;
  if (n2 < 0xDC00 || n2 > 0xDFFF) return std::unexpected(error(kLoneLeadingSurrogate));
  append_utf8(out, ((static_cast<char32_t>(n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
  return {};
}

Status TextReader::parse_escape(std::string& out) {
  const int c = next();
  switch (c) {
    case -1:
      return std::unexpected(error(kEofWhileParsingString));
    case '"':
      out.push_back('"');
      return {};
    case '\\':
      out.push_back('\\');
      return {};
    case '/':
      out.push_back('/');
      return {};
    case 'b':
      out.push_back('\b');
      return {};
    case 'f':
      out.push_back('\f');
      return {};
    case 'n':
      out.push_back('\n');
      return {};
    case 'r':
      out.push_back('\r');
      return {};
    case 't':
      out.push_back('\t');
      return {};
    case 'u':
      return parse_unicode_escape(out);
    default:
      return std::unexpected(error(kInvalidEscape));
  }
}

Status TextReader::parse_string(std::string& out) {
  out.clear();
  // `start` marks the first byte not yet copied. A run without escapes is appended in one piece,
  // at the next backslash or the closing quote, and `start` then moves behind the escape so that
  // its source bytes are left out.
  std::size_t start = i_;
  for (;;) {
    while (i_ < s_.size()) {
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++i_;
    }
    if (i_ == s_.size()) return std::unexpected(error(kEofWhileParsingString));
    const char c = s_[i_];
    if (c == '"') {
      out.append(s_.substr(start, i_ - start));
      ++i_;
      // One check at the end is enough, because quotes, backslashes and control bytes are ASCII
      // and do not occur inside a multi-byte UTF-8 sequence. The error therefore points just after
      // the closing quote, not at the bad bytes.
      if (!is_valid_utf8(out)) return std::unexpected(error(kInvalidUnicodeCodePoint));
      return {};
    }
    if (c == '\\') {
      out.append(s_.substr(start, i_ - start));
      ++i_;
      if (auto r = parse_escape(out); !r) return r;
      start = i_;
      continue;
    }
    // Eats the control byte so that `error` counts it; a raw line feed in a string is thus
    // reported at column 0 of the next line.
    ++i_;
    return std::unexpected(error(kControlCharacter));
  }
}

Status TextReader::ignore_escape() {
  const int c = next();
  switch (c) {
    case -1:
      return std::unexpected(error(kEofWhileParsingString));
    case '"':
    case '\\':
    case '/':
    case 'b':
    case 'f':
    case 'n':
    case 'r':
    case 't':
      return {};
    case 'u': {
      // Only consumed: whether the code units pair up matters to nobody for a skipped value.
      auto r = decode_hex_escape();
      if (!r) return std::unexpected(std::move(r.error()));
      return {};
    }
    default:
      return std::unexpected(error(kInvalidEscape));
  }
}

// Finds the closing quote by the same rules as parse_string, but copies nothing and does not check
// the bytes as UTF-8. Escapes still have to be consumed as such, or the quote in \" would end the
// string early.
Status TextReader::ignore_string() {
  for (;;) {
    while (i_ < s_.size()) {
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++i_;
    }
    if (i_ == s_.size()) return std::unexpected(error(kEofWhileParsingString));
    const char c = s_[i_++];
    if (c == '"') return {};
    if (c == '\\') {
      if (auto r = ignore_escape(); !r) return r;
      continue;
    }
    return std::unexpected(error(kControlCharacter));
  }
}

Status TextReader::lex_number(bool positive, bool ignoring, Number* out) {
  // With a minus sign the lexeme begins one byte back, at the sign the caller ate, so that the
  // conversion to double sees it.
  const std::size_t start = positive ? i_ : i_ - 1;
  const int c = next();
  // Where the input ends inside a number, here and twice below, the building mode says that the
  // input ended and the ignoring mode says that the number is invalid.
  if (c < 0) return std::unexpected(error(ignoring ? kInvalidNumber : kEofWhileParsingValue));
  if (c == '0') {
    // JSON allows no leading zeros: 01 is refused at column 2, the digit after the zero.
    if (is_digit(peek())) return std::unexpected(peek_error(kInvalidNumber));
  } else if (c >= '1' && c <= '9') {
    while (is_digit(peek())) eat();
  } else {
    return std::unexpected(error(kInvalidNumber));
  }
  bool integral = true;
  if (peek() == '.') {
    integral = false;
    eat();
    bool any = false;
    while (is_digit(peek())) {
      eat();
      any = true;
    }
    if (!any) {
      return std::unexpected(
          peek_error(ignoring || peek() >= 0 ? kInvalidNumber : kEofWhileParsingValue));
    }
  }
  if (peek() == 'e' || peek() == 'E') {
    integral = false;
    eat();
    if (peek() == '+' || peek() == '-') eat();
    const int d = next();
    if (!is_digit(d)) {
      return std::unexpected(error(d < 0 && !ignoring ? kEofWhileParsingValue : kInvalidNumber));
    }
    while (is_digit(peek())) eat();
  }
  // Skipping ends here, before any conversion, so the range is not checked: ignore_value passes
  // over 1e999, where parse_any gives "number out of range".
  if (out == nullptr) return {};

  const std::string_view lexeme = s_.substr(start, i_ - start);
  if (integral) {
    const std::string_view digits = positive ? lexeme : lexeme.substr(1);
    std::uint64_t u = 0;
    const auto res = std::from_chars(digits.data(), digits.data() + digits.size(), u);
    // The conversion fails when the digits do not fit 64 bits. 18446744073709551615 stays an
    // integer; 18446744073709551616 goes on to the conversion to double below.
    if (res.ec == std::errc{}) {
      constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
      if (positive) {
        *out = Number{Number::Kind::unsigned_integer, u, 0, 0};
        return {};
      }
      if (u != 0 && u <= kMinMagnitude) {
        // The magnitude 2^63 has no positive std::int64_t that could be negated, so for
        // -9223372036854775808 the minimum is taken directly.
        const std::int64_t i = u == kMinMagnitude ? std::numeric_limits<std::int64_t>::min()
                                                  : -static_cast<std::int64_t>(u);
        *out = Number{Number::Kind::integer, 0, i, 0};
        return {};
      }
      // -0 and negative values beyond 64 bits are floating point.
    }
  }
  double d = 0;
  const auto res = std::from_chars(lexeme.data(), lexeme.data() + lexeme.size(), d);
  if (res.ec == std::errc::result_out_of_range) {
    // from_chars gives the same code for too large and too small and leaves `d` untouched, so the
    // two are told apart here: 1e400 is an error, while -1e-400 becomes -0.0.
    if (decimal_magnitude(lexeme) > 0) return std::unexpected(error(kNumberOutOfRange));
    d = positive ? 0.0 : -0.0;
  }
  *out = Number{Number::Kind::floating, 0, 0, d};
  return {};
}

Status TextReader::parse_number(bool positive, Number& out) {
  return lex_number(positive, false, &out);
}

Status TextReader::parse_object_colon() {
  const int c = skip_ws();
  if (c == ':') {
    eat();
    return {};
  }
  return std::unexpected(peek_error(c >= 0 ? kExpectedColon : kEofWhileParsingObject));
}

Status TextReader::end_seq() {
  const int c = skip_ws();
  if (c == ']') {
    eat();
    return {};
  }
  // Once has_next_element has returned false the bracket is next, so the branches from here on
  // matter to a caller that stops earlier. After one element, `[1,]` gives "trailing comma" and
  // `[1, 2]` gives "trailing characters".
  if (c == ',') {
    eat();
    return std::unexpected(peek_error(skip_ws() == ']' ? kTrailingComma : kTrailingCharacters));
  }
  return std::unexpected(peek_error(c >= 0 ? kTrailingCharacters : kEofWhileParsingList));
}

Status TextReader::end_map() {
  const int c = skip_ws();
  if (c == '}') {
    eat();
    return {};
  }
  // A comma is reported as trailing without a look at what follows it, unlike in end_seq.
  if (c == ',') return std::unexpected(peek_error(kTrailingComma));
  return std::unexpected(peek_error(c >= 0 ? kTrailingCharacters : kEofWhileParsingObject));
}

Status TextReader::end() {
  if (skip_ws() >= 0) return std::unexpected(peek_error(kTrailingCharacters));
  return {};
}

Status TextReader::enter() {
  // The count starts at 128, so the 127th level leaves 1 and the 128th reaches 0 and is refused.
  // parse_any and ignore_value call this before they eat the bracket, so the error points at it. A
  // successful call needs one `leave`, or later siblings would run out of levels. The limit also
  // bounds the recursion of parse_any.
  if (--remaining_depth_ == 0) return std::unexpected(peek_error(kRecursionLimitExceeded));
  return {};
}

std::expected<bool, Error> TextReader::has_next_element(bool& first) {
  const int c = skip_ws();
  if (c < 0) return std::unexpected(peek_error(kEofWhileParsingList));
  if (c == ']') return false;
  // No comma is demanded before the first element. `[,` therefore passes here and fails when
  // parse_any reads the element, with "expected value".
  if (first) {
    first = false;
    return true;
  }
  if (c != ',') return std::unexpected(peek_error(kExpectedListCommaOrEnd));
  eat();
  const int d = skip_ws();
  if (d == ']') return std::unexpected(peek_error(kTrailingComma));
  if (d < 0) return std::unexpected(peek_error(kEofWhileParsingValue));
  return true;
}

std::expected<bool, Error> TextReader::next_key(bool& first, std::string& key) {
  int c = skip_ws();
  if (c == '}') return false;
  // A comma is a separator only after a member. In `{,` it falls to the next branch, which clears
  // `first`, and ends as "key must be a string".
  if (c == ',' && !first) {
    eat();
    c = skip_ws();
  } else if (c >= 0) {
    if (!first) return std::unexpected(peek_error(kExpectedObjectCommaOrEnd));
    first = false;
  } else {
    return std::unexpected(peek_error(kEofWhileParsingObject));
  }
  if (c == '"') {
    eat();
    if (auto r = parse_string(key); !r) return std::unexpected(std::move(r.error()));
    return true;
  }
  if (c == '}') return std::unexpected(peek_error(kTrailingComma));
  return std::unexpected(peek_error(c >= 0 ? kKeyMustBeAString : kEofWhileParsingValue));
}

Error TextReader::peek_invalid_type(std::string_view expected) {
  Error e;
  // Looks at the current byte without skipping white space, so the caller must have done that. A
  // malformed scalar reports its own syntax error instead of the type error.
  const int c = peek();
  switch (c) {
    case 'n':
      eat();
      if (auto r = parse_ident("ull"); !r) return std::move(r.error());
      e = invalid_type("null", expected);
      break;
    case 't':
      eat();
      if (auto r = parse_ident("rue"); !r) return std::move(r.error());
      e = invalid_type("boolean `true`", expected);
      break;
    case 'f':
      eat();
      if (auto r = parse_ident("alse"); !r) return std::move(r.error());
      e = invalid_type("boolean `false`", expected);
      break;
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9': {
      const bool positive = c != '-';
      if (!positive) eat();
      Number n;
      if (auto r = parse_number(positive, n); !r) return std::move(r.error());
      e = invalid_type(describe(n), expected);
      break;
    }
    case '"': {
      eat();
      std::string s;
      if (auto r = parse_string(s); !r) return std::move(r.error());
      e = invalid_type(describe_string(s), expected);
      break;
    }
    case '[':
      e = invalid_type("sequence", expected);
      break;
    case '{':
      e = invalid_type("map", expected);
      break;
    default:
      return peek_error(kExpectedSomeValue);
  }
  // The position follows the cursor: a lone `true` gives column 4, while a lone `[1]`, whose
  // bracket is not eaten, gives column 0.
  fix(e);
  return e;
}

Status TextReader::ignore_value() {
  std::string outer;  // enclosing frames beyond the current one, '[' or '{'
  // The open containers are tracked by hand. `enclosing` is the container of the value about to be
  // skipped, `outer` holds those around it, and `frame` is the one being opened or continued. A
  // flat array thus never touches the string.
  char enclosing = 0;
  for (;;) {
    const int c = skip_ws();
    char frame = 0;
    switch (c) {
      case -1:
        return std::unexpected(peek_error(kEofWhileParsingValue));
      case 'n':
        eat();
        if (auto r = parse_ident("ull"); !r) return r;
        break;
      case 't':
        eat();
        if (auto r = parse_ident("rue"); !r) return r;
        break;
      case 'f':
        eat();
        if (auto r = parse_ident("alse"); !r) return r;
        break;
      case '-':
        eat();
        if (auto r = lex_number(false, true, nullptr); !r) return r;
        break;
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9':
        if (auto r = lex_number(true, true, nullptr); !r) return r;
        break;
      case '"':
        eat();
        if (auto r = ignore_string(); !r) return r;
        break;
      case '[':
      case '{':
        // Skipped values count towards the nesting limit like any other.
        if (auto r = enter(); !r) return r;
        if (enclosing != 0) outer.push_back(enclosing);
        enclosing = 0;
        eat();
        frame = static_cast<char>(c);
        break;
      default:
        return std::unexpected(peek_error(kExpectedSomeValue));
    }
    // A comma is accepted only after a value. A container just opened may close at once or go on
    // to its first value, so `[,` is left for the switch above to refuse.
    bool accept_comma = false;
    if (frame == 0) {
      if (enclosing != 0) {
        frame = enclosing;
        enclosing = 0;
      } else if (!outer.empty()) {
        frame = outer.back();
        outer.pop_back();
      } else {
        return {};
      }
      accept_comma = true;
    }
    for (;;) {
      const int d = skip_ws();
      if (d == ',' && accept_comma) {
        // The comma commits to another value: in `[1,]` the switch above then meets the bracket
        // and gives "expected value", not the "trailing comma" of has_next_element.
        eat();
        break;
      }
      const bool closes = (d == ']' && frame == '[') || (d == '}' && frame == '{');
      if (!closes) {
        if (d < 0) {
          return std::unexpected(
              peek_error(frame == '[' ? kEofWhileParsingList : kEofWhileParsingObject));
        }
        if (accept_comma) {
          return std::unexpected(
              peek_error(frame == '[' ? kExpectedListCommaOrEnd : kExpectedObjectCommaOrEnd));
        }
        break;
      }
      // A closed container is itself a finished value of the one around it. The loop therefore
      // stays here and can close several levels in a row, as for `]]`, giving back one nesting
      // level each time.
      eat();
      leave();
      if (outer.empty()) return {};
      frame = outer.back();
      outer.pop_back();
      accept_comma = true;
    }
    // Reached before the first member and after each comma. With the key and colon consumed here,
    // the next pass finds a plain value, whether it stands in an object or an array.
    if (frame == '{') {
      const int k = skip_ws();
      if (k != '"') {
        return std::unexpected(peek_error(k >= 0 ? kKeyMustBeAString : kEofWhileParsingObject));
      }
      eat();
      if (auto r = ignore_string(); !r) return r;
      if (auto r = parse_object_colon(); !r) return r;
    }
    enclosing = frame;
  }
}

Status TextReader::parse_any(Value& out, Repeats repeats) {
  const int c = skip_ws();
  // Used by arrays and objects, to hold their first error until the nesting level is given back.
  // `out` is assigned only on success.
  Status ret;
  switch (c) {
    case -1:
      return std::unexpected(peek_error(kEofWhileParsingValue));
    case 'n':
      eat();
      if (auto r = parse_ident("ull"); !r) return r;
      out = Value();
      return {};
    case 't':
      eat();
      if (auto r = parse_ident("rue"); !r) return r;
      out = Value(true);
      return {};
    case 'f':
      eat();
      if (auto r = parse_ident("alse"); !r) return r;
      out = Value(false);
      return {};
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9': {
      const bool positive = c != '-';
      if (!positive) eat();
      Number n;
      if (auto r = parse_number(positive, n); !r) return r;
      switch (n.kind) {
        case Number::Kind::unsigned_integer:
          out = Value(n.u);
          break;
        case Number::Kind::integer:
          out = Value(n.i);
          break;
        case Number::Kind::floating:
          out = Value(n.f);
          break;
      }
      return {};
    }
    case '"': {
      eat();
      std::string s;
      if (auto r = parse_string(s); !r) return r;
      out = Value(std::move(s));
      return {};
    }
    case '[': {
      if (auto r = enter(); !r) return r;
      eat();
      Array items;
      bool first = true;
      for (;;) {
        auto more = has_next_element(first);
        if (!more) {
          ret = std::unexpected(std::move(more.error()));
          break;
        }
        if (!*more) break;
        items.emplace_back();
        if (ret = parse_any(items.back(), repeats); !ret) break;
      }
      leave();
      // end_seq runs after a failure too, but its result counts only if the elements were read
      // without error; otherwise a later error would hide the first one.
      if (auto end = end_seq(); ret && !end) ret = end;
      if (ret) out = Value(std::move(items));
      break;
    }
    case '{': {
      if (auto r = enter(); !r) return r;
      eat();
      Object members;
      // Index of keys once an object grows large, so repeated keys stay cheap to find.
      std::unordered_map<std::string, std::size_t> index;
      bool first = true;
      std::string key;
      for (;;) {
        auto more = next_key(first, key);
        if (!more) {
          ret = std::unexpected(std::move(more.error()));
          break;
        }
        if (!*more) break;
        // An earlier member of the same key, looked up at the key, so that a refusal points
        // at the repeat as the record reader's does.
        std::size_t found = members.size();
        if (repeats != Repeats::keep) {
          // Scans while there are at most 16 members. No `break` is needed: outside `keep` the
          // stored keys are unique, so at most one matches.
          if (members.size() <= 16) {
            for (std::size_t k = 0; k < members.size(); ++k) {
              if (members[k].key == key) found = k;
            }
          } else {
            // Empty means not built yet. The first key after the 17th member fills the map from
            // the members so far, and later members are added below. The stored positions stay
            // valid because members are neither removed nor reordered.
            if (index.empty()) {
              for (std::size_t k = 0; k < members.size(); ++k) index.emplace(members[k].key, k);
            }
            if (auto it = index.find(key); it != index.end()) found = it->second;
          }
        }
        if (found < members.size() && repeats == Repeats::refuse) {
          // The error has no position yet; `fix` adds it at the end. For {"a":1,"a":2} the cursor
          // is behind the second key, and end_map stops at the colon without eating it, which
          // gives column 10.
          ret = std::unexpected(duplicate_field(key));
          break;
        }
        if (ret = parse_object_colon(); !ret) break;
        Value v;
        if (ret = parse_any(v, repeats); !ret) break;
        // A repeat takes over the value in place: {"a":1,"b":2,"a":3} gives a = 3, then b = 2.
        if (found < members.size()) {
          members[found].value = std::move(v);
          continue;
        }
        // Must come before the push: the size at this point is the position the new member is
        // about to get.
        if (!index.empty()) index.emplace(key, members.size());
        members.push_back(Member{key, std::move(v)});
      }
      leave();
      if (auto end = end_map(); ret && !end) ret = end;
      if (ret) out = Value(std::move(members));
      break;
    }
    default:
      return std::unexpected(peek_error(kExpectedSomeValue));
  }
  if (!ret) fix(ret.error());
  return ret;
}

}  // namespace internal

std::expected<Value, Error> parse(std::string_view text, RepeatedKey repeated) {
  internal::TextReader r(text);
  Value v;
  // Choices other than `refuse` and `keep_all` mean `replace`.
  const internal::Repeats repeats = repeated == RepeatedKey::refuse ? internal::Repeats::refuse
                                    : repeated == RepeatedKey::keep_all
                                        ? internal::Repeats::keep
                                        : internal::Repeats::replace;
  if (auto s = r.parse_any(v, repeats); !s) return std::unexpected(std::move(s.error()));
  // parse_any stops right behind the value, so without this step "1 2" would pass as 1. It fails
  // with "trailing characters" at column 3.
  if (auto s = r.end(); !s) return std::unexpected(std::move(s.error()));
  return v;
}

}  // namespace kovrin::json
