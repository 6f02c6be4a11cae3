// The JSON writer: compact (no white space) or pretty (a line break and two spaces of
// indentation per level, ": " after a key), appending to a string that the caller owns.
//
//   std::string out;
//   kovrin::json::Writer w(out, kovrin::json::Layout::pretty);
//   w.begin_object();
//   w.key("paper"); w.string("A4");
//   w.key("items"); w.begin_array(); w.end_array();
//   w.end_object();
//   if (auto done = w.finish(); !done) report(done.error().message);
//   // {
//   //   "paper": "A4",
//   //   "items": []
//   // }
//
// Strings are escaped only where JSON requires it: quote, backslash and the control
// characters below U+0020 (as \b \t \n \f \r or \u00xx); everything else, non-ASCII included,
// is written as its UTF-8 bytes. Floating-point numbers are written in the shortest form that
// reads back as the same value, with a fraction part or an exponent always present: 1.0, 0.1,
// -0.0, 0.00001, 1e-7, 1000000000000000.0, 1e16, 1e21, 1.5e300.
//
// A floating-point number that is not finite has no JSON form: writing one records an error
// (the first error is kept) and writes nothing, so the output must be discarded when
// `finish()` fails. Separators between members and elements are written by the writer itself;
// the caller only pairs begin/end calls and puts `key()` before each member value (an end
// without its begin is recorded as an error).
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/error.hpp"
#include "base/json/value.hpp"

namespace kovrin::json {

enum class Layout : std::uint8_t { compact, pretty };

class Writer {
 public:
  explicit Writer(std::string& out, Layout layout = Layout::compact) : out_(out), layout_(layout) {}

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();

  // Starts a member of the current object: the separator, the quoted key and the colon.
  void key(std::string_view k);

  void null();
  void boolean(bool b);
  void integer(std::int64_t i);
  void unsigned_integer(std::uint64_t u);
  // Refuses NaN and the infinities (see above).
  void number(double d);
  // The shortest form for a 32-bit float; refuses NaN and the infinities.
  void number(float f);
  // Invalid UTF-8 in `s` is written as U+FFFD, so the output always reads back.
  void string(std::string_view s);
  void value(const Value& v);

  // Records `message` as the writer's error unless an earlier one is kept.
  void fail(std::string message);

  bool ok() const noexcept { return error_.empty(); }
  // The first error, if any.
  std::expected<void, WriteError> finish() const;

 private:
  void before_value();
  void newline_indent();
  void close(bool object);

  struct Level {
    bool object;
    bool empty;
  };
  std::string& out_;
  Layout layout_;
  std::vector<Level> levels_;
  bool after_key_ = false;
  std::string error_;
};

// Appends the shortest round-trip form of `d` (layout above) to `out`. For values that are
// not finite it appends "NaN", "inf" or "-inf", the form used inside error messages.
void append_float(std::string& out, double d);
void append_float(std::string& out, float f);
std::string format_float(double d);

// Appends `s` as a quoted JSON string (escaping above).
void append_quoted(std::string& out, std::string_view s);

// Writes `v` as a whole document: compact or pretty text, or the writer's error.
std::expected<std::string, WriteError> to_text(const Value& v, Layout layout = Layout::compact);

// Writes `v` with the members of every object, at any depth, in ascending byte order of their
// keys; a key repeated in a value built in code keeps its last value, as a map would.
void write_sorted(Writer& w, const Value& v);
// The compact text of write_sorted, or the writer's error.
std::expected<std::string, WriteError> to_sorted_text(const Value& v);

}  // namespace kovrin::json
