// Test helpers for the JSON forms of records: read a case from JSON text and from the parsed
// value, and compare the outcome ("ok" or the error text) with the expected one.
//
//   check_reads(kRemoteModelJson, {
//       {R"({"id":"m"})", "ok"},
//       {R"({"id":1})", "invalid type: integer `1`, expected a string at line 1 column 7"},
//   });
//
// For the parsed value the expected text is the same without its " at line L column C" suffix
// unless the case names its own (a parsed value carries no repeated key and no position).
#pragma once

#include <gtest/gtest.h>

#include <expected>
#include <initializer_list>
#include <string>
#include <string_view>

#include "base/json/codec.hpp"
#include "base/json/reader.hpp"

namespace kovrin::app::testing {

// The message without a trailing " at line L column C".
inline std::string without_position(std::string_view text) {
  const auto at = text.rfind(" at line ");
  if (at == std::string_view::npos) return std::string(text);
  const auto column = text.find(" column ", at);
  if (column == std::string_view::npos) return std::string(text);
  return std::string(text.substr(0, at));
}

template <class T>
std::string read_text(std::string_view text, const json::Type<T>& type) {
  const auto r = json::from_text(text, type);
  return r ? std::string("ok") : r.error().text();
}

template <class T>
std::string read_value(std::string_view text, const json::Type<T>& type) {
  const auto v = json::parse(text);
  if (!v) return "unparsable: " + v.error().text();
  const auto r = json::from_value(*v, type);
  return r ? std::string("ok") : r.error().text();
}

struct ReadCase {
  std::string input;
  std::string text;        // outcome from JSON text
  std::string value = {};  // outcome from the parsed value; empty: `text` without position
};

template <class T>
void check_reads(const json::Type<T>& type, std::initializer_list<ReadCase> cases) {
  for (const ReadCase& c : cases) {
    EXPECT_EQ(read_text(c.input, type), c.text) << "text: " << c.input;
    const std::string value = c.value.empty() ? without_position(c.text) : c.value;
    EXPECT_EQ(read_value(c.input, type), value) << "value: " << c.input;
  }
}

// The value of a read that must succeed (a failure is reported and gives T{}).
template <class T>
T read_ok(std::expected<T, json::Error> r) {
  EXPECT_TRUE(r.has_value()) << r.error().text();
  return r ? *std::move(r) : T{};
}

// Compact JSON of `v`, or "write error: …".
template <class T>
std::string compact(const T& v, const json::Type<T>& type) {
  const auto r = json::to_text(v, type);
  return r ? *r : "write error: " + r.error().message;
}

// Runs `write` on a compact writer inside an object and gives the text, or "write error: …".
template <class F>
std::string written_in_object(F write, json::Layout layout = json::Layout::compact) {
  std::string out;
  json::Writer w(out, layout);
  w.begin_object();
  write(w);
  w.end_object();
  if (auto done = w.finish(); !done) return "write error: " + done.error().message;
  return out;
}

// Runs `write` on a bare compact writer and gives the text, or "write error: …".
template <class F>
std::string written(F write, json::Layout layout = json::Layout::compact) {
  std::string out;
  json::Writer w(out, layout);
  write(w);
  if (auto done = w.finish(); !done) return "write error: " + done.error().message;
  return out;
}

}  // namespace kovrin::app::testing
