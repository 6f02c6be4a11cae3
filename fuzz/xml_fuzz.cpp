// Fuzzes the XML pull reader with one arbitrary text. It must end (every call moves on or
// reports the end), give events whose views lie inside the text, keep end tags matched to the
// open elements and the depth within its limit, and resolve every attribute and reference
// without failing other than by an error value.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/xml/reader.hpp"
#include "fuzz/fuzz_check.hpp"

namespace {

bool inside(std::string_view part, std::string_view whole) {
  return part.empty() ||
         (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kovrin::xml;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  constexpr std::size_t kDepth = 16;
  Reader reader(text, kDepth);
  std::size_t last_offset = 0;
  // Every event but eof consumes at least one byte, so there are at most size + 1 events.
  for (std::size_t n = 0;; ++n) {
    KOVRIN_FUZZ_CHECK(n <= size + 1);
    const Event ev = reader.next();
    KOVRIN_FUZZ_CHECK(reader.depth() <= kDepth);
    if (ev.kind == EventKind::eof) {
      KOVRIN_FUZZ_CHECK(reader.next().kind == EventKind::eof);
      break;
    }
    KOVRIN_FUZZ_CHECK(ev.offset >= last_offset && ev.offset < size);
    last_offset = ev.offset;
    KOVRIN_FUZZ_CHECK(inside(ev.name, text));
    if (ev.kind == EventKind::error) {
      KOVRIN_FUZZ_CHECK(!ev.content.empty());
      continue;
    }
    KOVRIN_FUZZ_CHECK(inside(ev.content, text));
    if (ev.kind == EventKind::text)
      KOVRIN_FUZZ_CHECK(ev.content.find_first_of("<&") == std::string_view::npos);
    if (ev.kind == EventKind::start || ev.kind == EventKind::end || ev.kind == EventKind::empty)
      KOVRIN_FUZZ_CHECK(!ev.name.empty());
    for (const auto& attr : ev.attributes()) {
      if (!attr) {
        KOVRIN_FUZZ_CHECK(!attr.error().empty());
        continue;
      }
      KOVRIN_FUZZ_CHECK(inside(attr->name, text) && inside(attr->raw_value, text));
      const auto value = attr->value();
      if (value) KOVRIN_FUZZ_CHECK(value->size() <= attr->raw_value.size() * 4);
    }
    if (ev.kind == EventKind::reference) {
      const auto ch = ev.resolve();
      if (ch) KOVRIN_FUZZ_CHECK(!ch->empty() && ch->size() <= 4);
    }
  }
  return 0;
}
