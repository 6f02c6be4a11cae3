// Wording of the data errors and the descriptions of found values inside them.
#include <fmt/format.h>
#include <unicode/uchar.h>

#include "base/json/internal.hpp"
#include "base/json/writer.hpp"
#include "base/text.hpp"

namespace kovrin::json {

std::string Error::text() const {
  // Line numbers start at 1, so 0 is free to mean "no position". A column of 0 does not mean that:
  // an error right after a line feed has it.
  if (line == 0) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

namespace internal {
namespace {

// Characters shown as \u{...} inside a quoted text: those that would not print visibly
// (controls, format characters, separators other than the blank, private use, unassigned)
// and combining marks, which would attach to the quote.
bool shown_escaped(char32_t cp) {
  if (cp == ' ') return false;
  switch (u_charType(static_cast<UChar32>(cp))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return true;
    default:
      return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_GRAPHEME_EXTEND);
  }
}

}  // namespace

// Leaves line and column at 0, which is what lets TextReader::fix add the reader's position later.
// The builders below therefore need no access to the text.
Error custom(std::string message) { return Error{std::move(message)}; }

// `unexpected` goes in as it stands and should already read like the output of describe: "integer
// `5`" and "a string" give "invalid type: integer `5`, expected a string".
Error invalid_type(std::string_view unexpected, std::string_view expected) {
  return custom(fmt::format("invalid type: {}, expected {}", unexpected, expected));
}

Error invalid_value(std::string_view unexpected, std::string_view expected) {
  return custom(fmt::format("invalid value: {}, expected {}", unexpected, expected));
}

Error invalid_length(std::size_t length, std::string_view expected) {
  return custom(fmt::format("invalid length {}, expected {}", length, expected));
}

Error missing_field(std::string_view key) { return custom(fmt::format("missing field `{}`", key)); }

Error duplicate_field(std::string_view key) {
  return custom(fmt::format("duplicate field `{}`", key));
}

// The wording depends on the number of names: one gives "expected `a`", two give "expected `a` or
// `b`", three give "expected one of `a`, `b`, `c`". Names keep the order of the span.
Error unknown_variant(std::string_view name, std::span<const std::string_view> expected) {
  if (expected.empty()) {
    return custom(fmt::format("unknown variant `{}`, there are no variants", name));
  }
  std::string list;
  if (expected.size() == 1) {
    list = fmt::format("`{}`", expected[0]);
  } else if (expected.size() == 2) {
    list = fmt::format("`{}` or `{}`", expected[0], expected[1]);
  } else {
    list = "one of ";
    for (std::size_t i = 0; i < expected.size(); ++i) {
      if (i > 0) list.append(", ");
      list.append(fmt::format("`{}`", expected[i]));
    }
  }
  return custom(fmt::format("unknown variant `{}`, expected {}", name, list));
}

std::string elements(std::size_t n) {
  return n == 1 ? std::string("1 element") : fmt::format("{} elements", n);
}

std::string describe_string(std::string_view s) {
  std::string out = "string \"";
  std::size_t i = 0;
  // A pass handles one code point: decode_utf8 moves `i` past it while `start` keeps its first
  // byte. A `continue` in the switch goes on to the next character; only `break` reaches the test
  // below.
  while (i < s.size()) {
    const std::size_t start = i;
    const char32_t cp = decode_utf8(s, i);
    switch (cp) {
      case '\0':
        out.append("\\0");
        continue;
      case '\t':
        out.append("\\t");
        continue;
      case '\r':
        out.append("\\r");
        continue;
      case '\n':
        out.append("\\n");
        continue;
      case '\\':
        out.append("\\\\");
        continue;
      case '"':
        out.append("\\\"");
        continue;
      default:
        break;
    }
    if (shown_escaped(cp)) {
      out.append(fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp)));
    } else {
      out.append(s.substr(start, i - start));
    }
  }
  out.push_back('"');
  return out;
}

std::string describe(const Number& n) {
  switch (n.kind) {
    case Number::Kind::unsigned_integer:
      return fmt::format("integer `{}`", n.u);
    case Number::Kind::integer:
      return fmt::format("integer `{}`", n.i);
    case Number::Kind::floating:
      break;
  }
  return fmt::format("floating point `{}`", format_float(n.f));
}

// Shares its wording with the overload for Number, so a 5 is "integer `5`" whether it was met in
// the text or in a parsed value.
std::string describe(const Value& v) {
  switch (v.kind()) {
    case ValueKind::null:
      return "null";
    case ValueKind::boolean:
      return v.as_bool() ? "boolean `true`" : "boolean `false`";
    case ValueKind::integer:
      return fmt::format("integer `{}`", v.as_int());
    case ValueKind::unsigned_integer:
      return fmt::format("integer `{}`", v.as_uint());
    case ValueKind::floating:
      return fmt::format("floating point `{}`", format_float(v.as_double()));
    case ValueKind::string:
      return describe_string(v.as_string());
    case ValueKind::array:
      return "sequence";
    case ValueKind::object:
      return "map";
  }
  return "map";
}

}  // namespace internal
}  // namespace kovrin::json
