// Fuzzes the JSON reader with one arbitrary text. What it accepts must write back (compact and
// pretty) to text that reads again as the same value, and writing that value again must give
// the same text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "fuzz/fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kovrin::json;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto value = parse(text);
  if (!value) {
    KOVRIN_FUZZ_CHECK(!value.error().text().empty());
    return 0;
  }
  for (const Layout layout : {Layout::compact, Layout::pretty}) {
    // A number too large for a double reads as infinity, which has no JSON form.
    const auto written = to_text(*value, layout);
    if (!written) continue;
    const auto again = parse(*written);
    KOVRIN_FUZZ_CHECK(again.has_value());
    KOVRIN_FUZZ_CHECK(*again == *value);
    const auto rewritten = to_text(*again, layout);
    KOVRIN_FUZZ_CHECK(rewritten.has_value() && *rewritten == *written);
  }
  return 0;
}
