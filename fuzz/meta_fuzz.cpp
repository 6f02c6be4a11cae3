// Fuzzes the META block reader with one arbitrary question text: the block is read, its values
// are turned back into text, and the body cut away from it; quoting a string and reading it
// back must give the string again.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.hpp"
#include "src/meta_scalar.hpp"

namespace {

using namespace kovrin;

void check_block(std::string_view text) {
  const ParsedMeta meta = parse_meta_block(text);
  if (!meta.header_found) KOVRIN_FUZZ_CHECK(meta.fields.empty() && !meta.closed);
  for (const auto& [key, value] : meta.fields) {
    KOVRIN_FUZZ_CHECK(!meta_scalar_debug(value).empty());
    KOVRIN_FUZZ_CHECK(meta_scalar_text(value).has_value() == !value.is_list());
  }
  for (const LintIssue& issue : meta.issues) KOVRIN_FUZZ_CHECK(!issue.message.empty());

  // The body is what follows the block: a suffix of the text.
  const std::string_view body = strip_meta_block(text);
  KOVRIN_FUZZ_CHECK(body.data() >= text.data() &&
                    body.data() + body.size() == text.data() + text.size());
}

void check_quoting(std::string_view s) {
  // The reader restores the end and header markers written with a zero-width space inside;
  // a string holding that spelling itself is the one that cannot come back.
  if (s.find("\u200B") != std::string_view::npos) return;
  KOVRIN_FUZZ_CHECK(parse_meta_string(quote_meta_string(s)) == s);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_block(text);
  check_quoting(text);
  return 0;
}
