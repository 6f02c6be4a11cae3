#include "app/logging/redact.hpp"

#include <gtest/gtest.h>

#include "base/digest.hpp"
#include "base/json/reader.hpp"
#include "base/json/writer.hpp"

namespace kovrin::app::logging {
namespace {

TEST(RedactLogText, RulesByKey) {
  const std::string qid8 = sha256_hex("q-1").substr(0, 8);
  const struct {
    std::string key, text, want;
  } cases[] = {
      {"token", "", "[REDACTED]"},
      {"Token", "abc", "abc"},
      {"my_api_key", "sk", "[REDACTED]"},
      {"api_key_id", "id-1", "id-1"},
      {"event_nonce", "n", "[REDACTED]"},
      {"__nonce", "n", "[REDACTED]"},
      {"system_prompt", "p", "[REDACTED]"},
      {"refresh_token", "t", "[REDACTED]"},
      {"lib_path", "C:\\Users\\a\\lib\\x.txt", "x.txt"},
      {"lib_path", "C:/Users/a/lib/x.txt", "x.txt"},
      {"lib_path", "lib\\x.txt", "lib\\x.txt"},
      {"lib_path", "C:x.txt", "C:x.txt"},
      {"lib_path", "C:\\", "<path>"},
      {"lib_path", "C:\\a\\..", "<path>"},
      {"lib_path", "C:\\a\\dir\\\\", "dir"},
      {"path", "\\\\server\\share\\docs\\r.pdf", "r.pdf"},
      {"path", "\\\\server\\share", "<path>"},
      {"path", "\\\\?\\C:\\x\\y.kvq", "y.kvq"},
      {"path", "\\\\.\\pipe\\name", "name"},
      // Behind a verbatim or device prefix the drive, UNC share or volume is the root.
      {"path", "\\\\?\\C:\\", "<path>"},
      {"path", "\\\\?\\C:", "<path>"},
      {"path", "\\\\.\\D:\\", "<path>"},
      {"path", "\\\\?\\C:\\..", "<path>"},
      {"path", "\\\\?\\c:/docs/", "docs"},
      {"path", "\\\\?\\UNC\\server\\share", "<path>"},
      {"path", "\\\\?\\UNC\\server\\share\\", "<path>"},
      {"path", "\\\\?\\UNC\\server", "<path>"},
      {"path", "\\\\?\\UNC\\server\\share\\d\\r.pdf", "r.pdf"},
      {"path", "\\\\?\\Volume{1b3b1146-4076-11e1-84aa-806e6f6e6963}\\", "<path>"},
      {"path", "\\\\?\\Volume{1b3b1146-4076-11e1-84aa-806e6f6e6963}\\x.kvq", "x.kvq"},
      // This platform's absolute paths are absolute too.
      {"lib_path", "/home/a/x.txt", "x.txt"},
      {"file_path", "/", "<path>"},
      {"path", "relative/x.txt", "relative/x.txt"},
      // The path rule is tried before the secret rule.
      {"ai_prompt_path", "C:\\p\\prompt.txt", "prompt.txt"},
      {"question_id", "q-1", qid8},
      {"qid", std::string(5000, 'x'), sha256_hex(std::string(5000, 'x')).substr(0, 8)},
      {"email", "", sha256_hex("").substr(0, 8)},
      {"other", "C:\\Users\\a\\x", "C:\\Users\\a\\x"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(redact_log_text(c.key, c.text), c.want) << c.key << " " << c.text;
  EXPECT_EQ(redact_log_text("question_id", "q-1").size(), 8u);
}

std::string redacted(std::string_view key, std::string_view json_text) {
  return json::to_text(redact_value(key, *json::parse(json_text))).value();
}

TEST(RedactValue, WalksArraysAndObjectsAndSortsKeys) {
  const std::string a = sha256_hex("a@x").substr(0, 8), b = sha256_hex("b@x").substr(0, 8);
  EXPECT_EQ(redacted("fields", R"({"email":["a@x","b@x"]})"),
            R"({"email":[")" + a + R"(",")" + b + R"("]})");
  EXPECT_EQ(redacted("fields", R"({"z":1,"b":{"token":"t","y":[true,null,2.5]},"a":"s"})"),
            R"({"a":"s","b":{"token":"[REDACTED]","y":[true,null,2.5]},"z":1})");
  // An array of objects: each member under its own key.
  EXPECT_EQ(redacted("ctx", R"([{"api_key":"sk-1"},{"path":"/home/u/f.txt"}])"),
            R"([{"api_key":"[REDACTED]"},{"path":"f.txt"}])");
  EXPECT_EQ(redacted("token", R"(["a",["b"]])"), R"(["[REDACTED]",["[REDACTED]"]])");
}

TEST(RedactUserPaths, CutsHomePathsUpToTheNextSeparator) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"at C:\\Users\\name\\src\\a.rs:3, then", "at [REDACTED], then"},
      {"/home/a/x.cpp /home/b/y.cpp", "[REDACTED] [REDACTED]"},
      {"/Users/me/app\tnext", "[REDACTED]\tnext"},
      {"c:\\users\\name\\x", "c:\\users\\name\\x"},
      {"in \\home\\x", "in [REDACTED]"},
      {"no path here", "no path here"},
      {"/home/", "[REDACTED]"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_user_paths(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace kovrin::app::logging
