/*
 * Runs image_bytes_of over a table of JSON argument texts and compares each result with the exact
 * bytes expected, or with nullopt for a refusal.
 */
#include "app/shell/shell_images.hpp"

#include <gtest/gtest.h>

#include "base/json/reader.hpp"

namespace kovrin::shell::internal {
namespace {

TEST(ImageBytes, ListsAndTypedArrayObjectsOfBytesAreReadAndAnythingElseRefused) {
  struct Case {
    std::string args;
    std::optional<std::string> bytes;
  };
  // The length 4 is spelled out because the bytes contain a zero: a string built from the bare
  // literal would end after its first two bytes.
  const Case cases[] = {
      {R"({"bytes":[137,80,0,255]})", std::string("\x89P\0\xff", 4)},
      {R"({"bytes":{"0":137,"1":80,"2":0,"3":255}})", std::string("\x89P\0\xff", 4)},
      // The object form is read by index, whatever order its keys come in.
      {R"({"bytes":{"1":80,"0":137}})", std::string("\x89P")},
      {R"({"bytes":[256]})", std::nullopt},
      {R"({"bytes":[-1]})", std::nullopt},
      {R"({"bytes":[1.0]})", std::nullopt},
      {R"({"bytes":["1"]})", std::nullopt},
      {R"({"bytes":[1,null]})", std::nullopt},
      {R"({"bytes":{"0":1,"2":2}})", std::nullopt},  // a gap
      {R"({"bytes":{"0":1,"x":2}})", std::nullopt},  // a key that is no index
      {R"({"bytes":{"0":1,"1":300}})", std::nullopt},
      {R"({"bytes":[]})", std::nullopt},
      {R"({"bytes":{}})", std::nullopt},
      {R"({"bytes":"iVBORw0KGgo="})", std::nullopt},
      {R"({})", std::nullopt},
  };
  for (const Case& c : cases) {
    // The parse result is dereferenced directly, so a new row must hold valid JSON. The text is
    // printed on a mismatch to tell which row failed.
    EXPECT_EQ(image_bytes_of(*json::parse(c.args)), c.bytes) << c.args;
  }
}

}  // namespace
}  // namespace kovrin::shell::internal
