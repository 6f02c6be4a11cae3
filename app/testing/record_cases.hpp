// Test helpers for the JSON forms of records read by hand-written reader functions, beside
// json_cases.hpp (whose read_ok and writing helpers come with this header): run one input
// through a reader of JSON text and, parsed first, through a reader of parsed values, and
// compare each outcome ("ok" or the error's message) with the expected one.
//
//   check_reads<Item>(deserialize_items, nullptr, {
//       {R"([{"id":"m"}])", "ok"},
//       {R"([{"id":1}])", "invalid type: integer `1`, expected a string"},
//   });
//
// Messages are compared without the reader's " at line L column C"; every error from text must
// carry a position. A case may give another message for the parsed value (which can neither
// repeat a key nor run on after the value).
#pragma once

#include <gtest/gtest.h>

#include <expected>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

#include "app/testing/json_cases.hpp"
#include "base/json/error.hpp"
#include "base/json/reader.hpp"
#include "base/json/value.hpp"
#include "base/json/writer.hpp"

namespace kovrin::app::testing {

// "ok", or the error's message without its position.
template <class T>
std::string message_of(const std::expected<T, json::Error>& r) {
  return r ? std::string("ok") : r.error().message;
}

// "ok", or the error's whole text with its position.
template <class T>
std::string text_of(const std::expected<T, json::Error>& r) {
  return r ? std::string("ok") : r.error().text();
}

struct ReaderCase {
  std::string input;
  std::string message;          // "ok" or the error's message
  std::string value_message{};  // for the parsed value, when it differs from `message`
};

template <class T>
using TextReader = std::function<std::expected<T, json::Error>(std::string_view)>;
template <class T>
using ValueReader = std::function<std::expected<T, json::Error>(const json::Value&)>;

// Each case through `from_text`, and through `from_value` when that is given (an input that
// does not parse as JSON is only read as text).
template <class T>
void check_reads(const TextReader<T>& from_text, const ValueReader<T>& from_value,
                 std::initializer_list<ReaderCase> cases) {
  for (const ReaderCase& c : cases) {
    const auto r = from_text(c.input);
    EXPECT_EQ(message_of(r), c.message) << "text: " << c.input;
    if (!r) {
      EXPECT_TRUE(r.error().has_position()) << "text: " << c.input;
    }
    if (!from_value) continue;
    const auto parsed = json::parse(c.input);
    if (!parsed) continue;
    const std::string& want = c.value_message.empty() ? c.message : c.value_message;
    EXPECT_EQ(message_of(from_value(*parsed)), want) << "value: " << c.input;
  }
}

// Like written, for a write that must succeed: a failure is reported where it happens.
template <class F>
std::string written_ok(F write, json::Layout layout = json::Layout::compact) {
  std::string out = written(write, layout);
  EXPECT_FALSE(out.starts_with("write error: ")) << out;
  return out;
}

}  // namespace kovrin::app::testing
